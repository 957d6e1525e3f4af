// The finality signer's error, one fixed text per variant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmar {

class SignerError {
 public:
  enum class Kind : std::uint8_t { Mainnet, Io, NotASeed, BadRecord, OtherKey, Rng };

  static SignerError mainnet() { return {Kind::Mainnet, "", ""}; }
  // `text` as it stands; built where the failure arises ("{verb} {path}: {error}").
  static SignerError io(std::string text) { return {Kind::Io, std::move(text), ""}; }
  static SignerError io(std::string_view verb, std::string_view path, std::string_view error) {
    return io(std::string(verb) + " " + std::string(path) + ": " + std::string(error));
  }
  static SignerError not_a_seed(std::string seed_path) { return {Kind::NotASeed, std::move(seed_path), ""}; }
  static SignerError bad_record(std::string record_path, std::string reason) {
    return {Kind::BadRecord, std::move(record_path), std::move(reason)};
  }
  static SignerError other_key(std::string record_path) { return {Kind::OtherKey, std::move(record_path), ""}; }
  static SignerError rng() { return {Kind::Rng, "", ""}; }

  SignerError() = default;
  Kind kind() const { return kind_; }
  std::string text() const;
  friend bool operator==(const SignerError&, const SignerError&) = default;

 private:
  SignerError(Kind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_ = Kind::Io;
  std::string a_;  // Io: the text; NotASeed: the seed path; BadRecord, OtherKey: the record path
  std::string b_;  // BadRecord: the reason
};

inline std::string display_signer_error(const SignerError& e) { return e.text(); }

}  // namespace qmar
