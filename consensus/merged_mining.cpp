/*
 * Reads, writes and checks proofs that a block's work was done on another chain's header. A proof
 * arrives either in this codebase's own encoding or in the auxpow layout that parse_aux_pow reads,
 * and both end in the same struct under the same size limit. check_merged_mining_proof then
 * follows the links: parent coinbase to the parent header's Merkle root, block hash to the chain
 * root, chain root to the coinbase script, and last the parent header's hash to the target.
 * Parsing proves none of these links.
 */
#include "consensus/merged_mining.h"

#include <algorithm>
#include <cstring>

#include "pow-algos/scrypt.h"

namespace qmar {

namespace {

constexpr const char* TRUNCATED = "the parent coinbase is truncated";

void write_hashes(const std::vector<Hash256>& hashes, Encoder& e) {
  e.write_list(hashes, [](const Hash256& h, Encoder& enc) { enc.write_hash(h); });
}

DecodeResult<std::vector<Hash256>> read_hashes(Decoder& d, std::size_t maximum) {
  return d.read_list(maximum, [](Decoder& dec) { return dec.read_hash(); });
}

}  // namespace

// Must match encode_merged_mining_proof field by field, with four bytes for each length or count.
// A proof with an empty coinbase and empty branches takes 132 bytes.
std::size_t merged_mining_proof_size(const MergedMiningProof& p) {
  return 4 + p.parent_coinbase.size() + 32 + 4 + 32 * p.coinbase_branch.size() + 4 + 4 +
         32 * p.chain_branch.size() + 4 + 80;
}

namespace {

Status<DecodeError> check_tagged_size(const MergedMiningProof& p) {
  // The extra byte is the tag that precedes the proof, so the smallest proof counts as 133.
  std::size_t tagged = 1 + merged_mining_proof_size(p);
  if (tagged > MAX_POW_PROOF_SIZE) return Err{DecodeError::too_long(tagged, MAX_POW_PROOF_SIZE)};
  return {};
}

// A CompactSize count of at most `maximum`, then that many 32-byte hashes.
DecodeResult<std::vector<Hash256>> read_compact_hashes(Decoder& d, std::size_t maximum) {
  auto count = read_compact_size(d);
  if (!count.ok()) return Err{DecodeError::invalid_value(count.error())};
  if (*count > maximum) return Err{DecodeError::too_long(*count, maximum)};
  std::vector<Hash256> out;
  // Reserves no more than the remaining bytes could hold, so a count the input doesn't back costs
  // no memory.
  out.reserve(std::min<std::size_t>(*count, d.remaining() / 32));
  for (std::uint64_t i = 0; i < *count; ++i) out.push_back(QMAR_TRY(d.read_hash()));
  return out;
}

Result<std::uint32_t, const char*> coinbase_u32(Decoder& d) {
  auto v = d.read_u32();
  if (!v.ok()) return Err{TRUNCATED};
  return *v;
}

// Skips a CompactSize-prefixed script, returning its extent.
Result<std::pair<std::size_t, std::size_t>, const char*> coinbase_script(Decoder& d) {
  std::uint64_t len = QMAR_TRY(read_compact_size(d));
  // Taken after the length prefix, so the extent covers the script's own bytes only.
  std::size_t start = d.position();
  // Compared as 64 bits before the casts below, so a huge length can't be cut down to a small one.
  if (len > d.remaining()) return Err{TRUNCATED};
  (void)d.read_slice(static_cast<std::size_t>(len));
  return std::pair{start, start + static_cast<std::size_t>(len)};
}

Hash256 sha256d_pair(const Hash256& a, const Hash256& b) {
  std::uint8_t buf[64];
  std::memcpy(buf, a.data(), 32);
  std::memcpy(buf + 32, b.data(), 32);
  return sha256d(ByteSpan(buf, 64));
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

BlockError aux(const char* reason) { return BlockError::bad_aux_pow(reason); }

}  // namespace

void encode_merged_mining_proof(const MergedMiningProof& p, Encoder& e) {
  e.write_bytes(p.parent_coinbase);
  e.write_hash(p.parent_hash);
  write_hashes(p.coinbase_branch, e);
  e.write_u32(p.coinbase_index);
  write_hashes(p.chain_branch, e);
  e.write_u32(p.chain_index);
  e.write_array(p.parent_header);
}

// The field order is that of encode_merged_mining_proof. The parts have limits of their own, but
// together they could still exceed the proof limit, so the total is checked at the end.
DecodeResult<MergedMiningProof> decode_merged_mining_proof(Decoder& d) {
  MergedMiningProof p;
  p.parent_coinbase = QMAR_TRY(d.read_bytes(MAX_PARENT_COINBASE));
  p.parent_hash = QMAR_TRY(d.read_hash());
  p.coinbase_branch = QMAR_TRY(read_hashes(d, MAX_COINBASE_BRANCH));
  p.coinbase_index = QMAR_TRY(d.read_u32());
  p.chain_branch = QMAR_TRY(read_hashes(d, MAX_CHAIN_BRANCH));
  p.chain_index = QMAR_TRY(d.read_u32());
  p.parent_header = QMAR_TRY(d.read_array<80>());
  QMAR_CHECK(check_tagged_size(p));
  return p;
}

DecodeResult<MergedMiningProof> parse_aux_pow(Decoder& d) {
  const std::size_t start = d.position();
  MergedMiningProof p;
  {
    // The coinbase has no length prefix in this layout, so its end is found by parsing it. The
    // parse runs over a copy of the decoder, which leaves d at the coinbase's first byte for the
    // real read.
    Decoder probe = d;
    ByteSpan rest = probe.read_slice(probe.remaining()).value();
    auto coinbase = parse_parent_coinbase(rest);
    if (!coinbase.ok()) return Err{DecodeError::invalid_value(coinbase.error())};
    if (coinbase->consumed > MAX_PARENT_COINBASE)
      return Err{DecodeError::too_long(coinbase->consumed, MAX_PARENT_COINBASE)};
    ByteSpan bytes = QMAR_TRY(d.read_slice(coinbase->consumed));
    p.parent_coinbase.assign(bytes.begin(), bytes.end());
  }
  (void)QMAR_TRY(d.read_hash());  // the parent block hash: not kept
  p.coinbase_branch = QMAR_TRY(read_compact_hashes(d, MAX_COINBASE_BRANCH));
  p.coinbase_index = QMAR_TRY(d.read_u32());
  p.chain_branch = QMAR_TRY(read_compact_hashes(d, MAX_CHAIN_BRANCH));
  p.chain_index = QMAR_TRY(d.read_u32());
  p.parent_header = QMAR_TRY(d.read_array<80>());
  std::size_t consumed = d.position() - start;
  if (consumed > MAX_POW_PROOF_SIZE) return Err{DecodeError::too_long(consumed, MAX_POW_PROOF_SIZE)};
  // The proof must also fit when written in our own encoding, which is longer: with both branch
  // counts in one byte each, 11 bytes more once the tag is included.
  QMAR_CHECK(check_tagged_size(p));
  return p;
}

// Accepts only the shortest form of a number, so each value has one encoding. 252 is the single
// byte 252 and is refused after a 253 prefix; 253 needs that prefix and two more bytes. On an
// error the decoder has already moved past what was read.
Result<std::uint64_t, const char*> read_compact_size(Decoder& d) {
  auto first = d.read_u8();
  if (!first.ok()) return Err{TRUNCATED};
  constexpr const char* NON_CANONICAL = "a non-canonical length in the parent coinbase";
  switch (*first) {
    case 253: {
      auto v = d.read_u16();
      if (!v.ok()) return Err{TRUNCATED};
      if (*v < 253) return Err{NON_CANONICAL};
      return std::uint64_t{*v};
    }
    case 254: {
      auto v = d.read_u32();
      if (!v.ok()) return Err{TRUNCATED};
      if (*v < 0x10000) return Err{NON_CANONICAL};
      return std::uint64_t{*v};
    }
    case 255: {
      auto v = d.read_u64();
      if (!v.ok()) return Err{TRUNCATED};
      if (*v < 0x100000000ull) return Err{NON_CANONICAL};
      return *v;
    }
    default:
      return std::uint64_t{*first};
  }
}

// Walks the transaction to find where it ends and where the first input's script lies. Bytes after
// the lock time are no error here: parse_aux_pow goes on reading from them, while
// check_merged_mining_proof refuses them.
Result<ParentCoinbaseScript, const char*> parse_parent_coinbase(ByteSpan bytes) {
  Decoder d(bytes);
  ParentCoinbaseScript out;
  (void)QMAR_TRY(coinbase_u32(d));  // version
  std::uint64_t inputs = QMAR_TRY(read_compact_size(d));
  if (inputs == 0) return Err{"the parent coinbase has no inputs (or is in segwit serialization)"};
  // The count may be any 64-bit number, but each round must consume at least 41 bytes, so a false
  // count soon ends as truncated.
  for (std::uint64_t i = 0; i < inputs; ++i) {
    if (!d.read_slice(36).ok()) return Err{TRUNCATED};  // outpoint
    auto script = QMAR_TRY(coinbase_script(d));
    if (i == 0) {
      out.script_start = script.first;
      out.script_end = script.second;
    }
    (void)QMAR_TRY(coinbase_u32(d));  // sequence
  }
  std::uint64_t outputs = QMAR_TRY(read_compact_size(d));
  for (std::uint64_t i = 0; i < outputs; ++i) {
    if (!d.read_u64().ok()) return Err{TRUNCATED};  // value
    (void)QMAR_TRY(coinbase_script(d));
  }
  (void)QMAR_TRY(coinbase_u32(d));  // lock time
  out.consumed = d.position();
  return out;
}

// Each bit of index, lowest first, says which side the running hash is on: 0 left, 1 right. With
// index 2 and two branch hashes, the first joins on the right and the second on the left. An empty
// branch returns the leaf.
Hash256 chain_merkle_root(const Hash256& leaf, const std::vector<Hash256>& branch, std::uint32_t index) {
  Hash256 cur = leaf;
  for (const Hash256& h : branch) {
    cur = (index & 1) ? sha256d_pair(h, cur) : sha256d_pair(cur, h);
    index >>= 1;
  }
  return cur;
}

std::size_t count_merge_marker(ByteSpan bytes) {
  std::size_t n = 0;
  // Steps one byte at a time, so overlapping matches count too. The bound is written as a sum
  // because size() - 4 would wrap for a short script.
  for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, MERGE_MARKER, 4) == 0) ++n;
  return n;
}

Result<Hash256, BlockError> check_merged_mining_proof(const MergedMiningProof& proof,
                                                      const Hash256& block_hash,
                                                      std::uint32_t chain_id, std::uint8_t algo,
                                                      const U256& target) {
  if (proof.coinbase_index != 0) return Err{aux("the parent coinbase isn't at index 0")};
  if (proof.coinbase_branch.size() > MAX_COINBASE_BRANCH) return Err{aux("the coinbase branch is too long")};

  auto parsed = parse_parent_coinbase(proof.parent_coinbase);
  if (!parsed.ok()) return Err{aux(parsed.error())};
  if (parsed->consumed < proof.parent_coinbase.size()) return Err{aux("bytes after the parent coinbase")};

  Hash256 r = sha256d(proof.parent_coinbase);
  // Index 0 makes the running hash the left one at each level, so no index bits are needed here.
  for (const Hash256& h : proof.coinbase_branch) r = sha256d_pair(r, h);
  // In the 80-byte header the Merkle root follows the 4-byte version and the 32-byte previous
  // hash, hence offset 36.
  if (std::memcmp(r.data(), proof.parent_header.data() + 36, 32) != 0)
    return Err{aux("the coinbase isn't in the parent header's Merkle tree")};

  const std::size_t l = proof.chain_branch.size();
  if (l >= 31) return Err{aux("the chain branch is too long")};
  // Shifted as 64 bits. With no branch the tree has one leaf, and only index 0 passes.
  if (std::uint64_t{proof.chain_index} >= (std::uint64_t{1} << l))
    return Err{aux("the chain index is outside the chain tree")};

  Hash256 root = chain_merkle_root(block_hash, proof.chain_branch, proof.chain_index);
  // The script carries the root in the reverse of the byte order that hashing yields.
  std::reverse(root.bytes.begin(), root.bytes.end());

  ByteSpan script = ByteSpan(proof.parent_coinbase)
                        .subspan(parsed->script_start, parsed->script_end - parsed->script_start);
  // Finds the first occurrence only, and the marker must stand directly before that one.
  auto found = std::search(script.begin(), script.end(), root.bytes.begin(), root.bytes.end());
  if (found == script.end()) return Err{aux("the chain root isn't in the parent coinbase")};
  const std::size_t p = static_cast<std::size_t>(found - script.begin());

  std::size_t markers = count_merge_marker(script);
  if (markers == 0) return Err{aux("the parent coinbase has no merged-mining marker")};
  if (markers > 1) return Err{aux("the merged-mining marker occurs more than once")};
  // The test for p < 4 comes first, because the comparison reads the four bytes before the root.
  if (p < 4 || std::memcmp(script.data() + p - 4, MERGE_MARKER, 4) != 0)
    return Err{aux("the marker isn't immediately before the chain root")};

  // The match lies wholly inside the script, so the subtraction can't go below zero. The two reads
  // that follow need these 8 bytes.
  if (script.size() - (p + 32) < 8) return Err{aux("the tree size and nonce are missing after the chain root")};
  std::uint32_t size = le32(script.data() + p + 32);
  std::uint32_t nonce = le32(script.data() + p + 36);
  if (std::uint64_t{size} != (std::uint64_t{1} << l)) return Err{aux("the tree size doesn't match the chain branch")};

  // The slot follows from the nonce and the chain id, so a miner can't place one chain at several
  // leaves of a tree. The arithmetic wraps at 32 bits by design. With nonce 0, chain id 1 and a
  // branch of three hashes, rand goes from 12345 to 12346, and after the second step its remainder
  // by 8 is 3, the only index accepted.
  std::uint32_t rand = nonce * 1103515245u + 12345u;
  rand += chain_id;
  rand = rand * 1103515245u + 12345u;
  std::uint32_t expected = static_cast<std::uint32_t>(std::uint64_t{rand} % (std::uint64_t{1} << l));
  if (proof.chain_index != expected) return Err{aux("the block isn't in QMAR's slot of the chain tree")};

  Hash256 parent;
  switch (algo) {
    case 0:
      parent = sha256d(proof.parent_header);
      break;
    case 1:
      parent = scrypt_hash(proof.parent_header);
      break;
    default:
      return Err{aux("merged mining is for SHA-256d and Scrypt only")};
  }
  // The hash is read as a little-endian number, and one equal to the target is enough. Its
  // algorithm is the one chosen by algo, so the returned hash is a Scrypt hash for algo 1.
  if (U256::from_le(std::span<const std::uint8_t, 32>(parent.bytes)) > target)
    return Err{BlockError(BlockError::Kind::InsufficientWork)};
  return parent;
}

}  // namespace qmar
