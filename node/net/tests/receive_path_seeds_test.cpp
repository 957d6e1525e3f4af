// The receive_path fuzz corpus's seeds: message frames as a peer sends them, cut into
// transport frames the target seals, and the ways a stream goes wrong. To write them after a
// format change: QMAR_WRITE_SEEDS=1 ctest -R Seeds
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/tests/full_size_fixtures.h"
#include "testing/test_util.h"
#include "wire/frame.h"

namespace qmar {
namespace {

constexpr std::uint32_t MAGIC = 0x52524d51;

struct Record {
  std::uint8_t kind;  // 0 sealed, 1 raw, 2 broken tag, 3 unexpected nonce
  Bytes bytes;
};

// Settings 0x0a: protocol 31, the caller's maximum 4,000,000 bytes.
Bytes input(const std::vector<Record>& records, std::uint8_t settings = 0x0a) {
  Bytes out{settings};
  for (const Record& r : records) {
    out.push_back(r.kind);
    out.push_back(static_cast<std::uint8_t>(r.bytes.size()));
    out.push_back(static_cast<std::uint8_t>(r.bytes.size() >> 8));
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  }
  return out;
}

Bytes frame(const Message& m) { return frame_message(m, MAGIC, 31).value(); }

TEST(FuzzSeeds, ReceivePathAsTheTargetReadsIt) {
  const Bytes ping = frame(msg::Ping{7});
  const Bytes pong = frame(msg::Pong{7});
  // A transaction of about 100,000 bytes, in transport frames of at most 65,519 bytes.
  const Bytes tx = frame(msg::Transaction{test::full_size_transaction()});
  std::vector<Record> tx_records;
  for (std::size_t at = 0; at < tx.size(); at += 65'519) {
    std::size_t n = std::min<std::size_t>(65'519, tx.size() - at);
    tx_records.push_back({0, Bytes(tx.begin() + static_cast<std::ptrdiff_t>(at),
                                   tx.begin() + static_cast<std::ptrdiff_t>(at + n))});
  }
  Bytes two = ping;
  two.insert(two.end(), pong.begin(), pong.end());
  Bytes bad_checksum = ping;
  bad_checksum[9] ^= 0xff;

  struct Seed {
    const char* name;
    Bytes bytes;
  };
  const Seed seeds[] = {
      {"ping-then-close", input({{0, ping}})},
      {"two-messages-one-frame", input({{0, two}})},
      {"header-split-across-frames", input({{0, Bytes(ping.begin(), ping.begin() + 5)},
                                           {0, Bytes(ping.begin() + 5, ping.end())}})},
      {"transaction-in-two-frames", input(tx_records)},
      {"bad-checksum-then-ping", input({{0, bad_checksum}, {0, ping}})},
      {"cut-inside-header", input({{0, Bytes(ping.begin(), ping.begin() + 7)}})},
      {"frame-too-short", input({{0, {}}})},
      {"broken-tag", input({{0, ping}, {2, pong}, {0, pong}})},
      {"unexpected-nonce", input({{3, ping}})},
      {"raw-garbage", input({{1, test::unhex("ffff0102030405")}})},
      {"small-caller-maximum", input({{0, Bytes(tx.begin(), tx.begin() + 200)}}, 0x02)},
  };
  for (const Seed& s : seeds) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(test::checked_in_seed(std::string("node/net/fuzz/corpus/receive_path/") + s.name, s.bytes), s.bytes)
        << "out of date: QMAR_WRITE_SEEDS=1 ctest -R Seeds writes it";
  }
}

}  // namespace
}  // namespace qmar
