#include "consensus/block.h"

namespace qmar {

namespace {

constexpr const char* UNSUPPORTED_PROOF = "unsupported proof-of-work proof";

}  // namespace

const MergedMiningProof* PowProof::merged_mining() const {
  auto* p = std::get_if<1>(&v_);
  return p ? p->get() : nullptr;
}

const MoneroProof* PowProof::monero() const {
  auto* p = std::get_if<2>(&v_);
  return p ? p->get() : nullptr;
}

void encode_pow_proof(const PowProof& proof, Encoder& enc) {
  enc.write_u8(static_cast<std::uint8_t>(proof.kind()));
  switch (proof.kind()) {
    case PowProof::Kind::None:
      break;
    case PowProof::Kind::MergedMining:
    case PowProof::Kind::Monero:
      // No PowProof of these kinds can be built before their proof records exist.
      break;
  }
}

DecodeResult<PowProof> decode_pow_proof(Decoder& dec) {
  const std::size_t start = dec.position();
  const std::uint8_t tag = QMAR_TRY(dec.read_u8());
  PowProof proof;
  switch (tag) {
    case 0:
      break;
    default:
      return Err{DecodeError::invalid_value(UNSUPPORTED_PROOF)};
  }
  const std::size_t consumed = dec.position() - start;
  if (consumed > MAX_POW_PROOF_SIZE)
    return Err{DecodeError::too_long(consumed, MAX_POW_PROOF_SIZE)};
  return proof;
}

Hash256 pow_proof_digest(const PowProof& proof) {
  Encoder enc;
  encode_pow_proof(proof, enc);
  return sha256(enc.bytes());
}

void encode_header_with_proof(const HeaderWithProof& value, Encoder& enc) {
  encode_header(value.header, enc);
  encode_pow_proof(value.pow_proof, enc);
}

DecodeResult<HeaderWithProof> decode_header_with_proof(Decoder& dec) {
  HeaderWithProof v;
  v.header = QMAR_TRY(decode_header(dec));
  v.pow_proof = QMAR_TRY(decode_pow_proof(dec));
  return v;
}

Hash256 block_id_of_header_with_proof(const HeaderWithProof& value) {
  return block_id_from_parts(value.header, pow_proof_digest(value.pow_proof));
}

}  // namespace qmar
