/*
 * Checks that a Monero block commits to a block of this chain, with the parsers and tree code this
 * needs. check_monero_proof follows the commitments upward: block hash to aux tree root, that root
 * to the tag in the miner transaction, the transaction's hash to the Monero tree root, and that
 * root into the blob it returns. The blob is neither hashed nor held against a target here.
 * parse_monero_block and monero_miner_tx_branch take a full block apart into pieces a proof
 * carries. The parsers walk forward through the bytes and stop at the first malformed field with a
 * reason.
 */
#include "consensus/monero_proof.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/keccak.h"
#include "common/tags.h"
#include "consensus/merged_mining.h"

namespace qmar {

namespace {

constexpr const char* TRUNCATED = "truncated";

Hash256 keccak_pair(const Hash256& a, const Hash256& b) {
  std::uint8_t buf[64];
  std::memcpy(buf, a.data(), 32);
  std::memcpy(buf + 32, b.data(), 32);
  return keccak256(ByteSpan(buf, 64));
}

}  // namespace

// Must stay in step with encode_monero_proof: a 4-byte count before each byte string and each
// list, 8 bytes for tx_count and 4 each for aux_slot and aux_count. A proof with all parts empty
// takes 32 bytes.
std::size_t monero_proof_size(const MoneroProof& p) {
  return 4 + p.header_blob.size() + 4 + p.miner_tx.size() + 8 + 4 + 32 * p.tx_branch.size() + 4 + 4 + 4 +
         32 * p.aux_branch.size();
}

namespace {

void write_hashes(const std::vector<Hash256>& hashes, Encoder& e) {
  e.write_list(hashes, [](const Hash256& h, Encoder& enc) { enc.write_hash(h); });
}

// Reads a varint at `pos` and advances it.
Result<std::uint64_t, const char*> varint(ByteSpan bytes, std::size_t& pos) {
  auto r = read_monero_varint(bytes, pos);
  if (!r.ok()) return Err{r.error()};
  pos = r->second;
  return r->first;
}

// Advances `pos` over n bytes, refusing to pass the end.
Result<std::size_t, const char*> skip(ByteSpan bytes, std::size_t& pos, std::uint64_t n) {
  // Comparing n with the bytes left, rather than pos + n with the size, keeps a huge n from
  // wrapping. It relies on pos never being past the end.
  if (n > bytes.size() - pos) return Err{TRUNCATED};
  std::size_t start = pos;
  pos += static_cast<std::size_t>(n);
  return start;
}

Result<std::uint8_t, const char*> byte_at(ByteSpan bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return Err{TRUNCATED};
  return bytes[pos++];
}

// The smallest power of two above n (n < 2^63).
std::uint64_t power_above(std::uint64_t n) { return std::bit_floor(n) << 1; }

BlockError monero(const char* reason) { return BlockError::bad_monero_proof(reason); }

}  // namespace

void encode_monero_proof(const MoneroProof& p, Encoder& e) {
  e.write_bytes(p.header_blob);
  e.write_bytes(p.miner_tx);
  e.write_u64(p.tx_count);
  write_hashes(p.tx_branch, e);
  e.write_u32(p.aux_slot);
  e.write_u32(p.aux_count);
  write_hashes(p.aux_branch, e);
}

DecodeResult<MoneroProof> decode_monero_proof(Decoder& d) {
  auto hashes = [](Decoder& dec) { return dec.read_list(MAX_MONERO_BRANCH, [](Decoder& x) { return x.read_hash(); }); };
  MoneroProof p;
  p.header_blob = QMAR_TRY(d.read_bytes(MAX_MONERO_HEADER));
  p.miner_tx = QMAR_TRY(d.read_bytes(MAX_MINER_TX));
  p.tx_count = QMAR_TRY(d.read_u64());
  p.tx_branch = QMAR_TRY(hashes(d));
  p.aux_slot = QMAR_TRY(d.read_u32());
  p.aux_count = QMAR_TRY(d.read_u32());
  p.aux_branch = QMAR_TRY(hashes(d));
  // The extra 1 is the proof tag that precedes the encoding in a block; the size cap covers both.
  std::size_t tagged = 1 + monero_proof_size(p);
  if (tagged > MAX_POW_PROOF_SIZE) return Err{DecodeError::too_long(tagged, MAX_POW_PROOF_SIZE)};
  return p;
}

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last: ac 02
// is 0x2c + (2 << 7) = 300. Returns the value and the position after it.
Result<std::pair<std::uint64_t, std::size_t>, const char*> read_monero_varint(ByteSpan bytes,
                                                                              std::size_t pos) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return Err{TRUNCATED};
    std::uint8_t b = bytes[pos++];
    // A final zero byte adds nothing to the value, so allowing it would give one number several
    // encodings. A lone first zero byte is the value 0.
    if (i > 0 && b == 0) return Err{"a non-minimal varint"};
    if (i == 9) {
      // Only bit 63 is left: the tenth byte may be 0x01 alone.
      if ((b & 0xfe) != 0) return Err{"a varint over 64 bits"};
      return std::pair{v | std::uint64_t{b} << 63, pos};
    }
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return std::pair{v, pos};
  }
  return Err{"a varint over 64 bits"};  // not reached: the tenth byte always returns
}

void write_monero_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low seven bits and the continuation bit: 300 is written as ac, then 02.
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Records offsets into `bytes` instead of copying. Bytes after `end` are left to the caller:
// parse_monero_block goes on reading there, while check_monero_proof refuses them.
Result<MinerTxLayout, const char*> parse_miner_tx(ByteSpan bytes) {
  MinerTxLayout out;
  std::size_t pos = 0;
  if (QMAR_TRY(varint(bytes, pos)) != 2) return Err{"a miner transaction version other than 2"};
  (void)QMAR_TRY(varint(bytes, pos));  // unlock time
  if (QMAR_TRY(varint(bytes, pos)) != 1) return Err{"a miner transaction without exactly one input"};
  if (QMAR_TRY(byte_at(bytes, pos)) != 0xff) return Err{"a miner transaction's input isn't a generating input"};
  out.height = QMAR_TRY(varint(bytes, pos));
  std::uint64_t outputs = QMAR_TRY(varint(bytes, pos));
  // The count comes straight from the input, but each round consumes bytes or fails, so the loop
  // can't outlast the data.
  for (std::uint64_t i = 0; i < outputs; ++i) {
    (void)QMAR_TRY(varint(bytes, pos));  // amount
    std::uint8_t type = QMAR_TRY(byte_at(bytes, pos));
    if (type == 2) {
      (void)QMAR_TRY(skip(bytes, pos, 32));
    } else if (type == 3) {
      (void)QMAR_TRY(skip(bytes, pos, 33));  // key and view tag
    } else {
      return Err{"an output type not in the format table"};
    }
  }
  std::uint64_t extra_len = QMAR_TRY(varint(bytes, pos));
  out.extra_start = QMAR_TRY(skip(bytes, pos, extra_len));
  out.extra_end = pos;
  // The prefix stops before the RingCT type byte, because monero_miner_tx_hash hashes that byte
  // separately, as the constant 0 demanded here.
  out.prefix_end = pos;
  if (QMAR_TRY(byte_at(bytes, pos)) != 0) return Err{"a miner transaction with a RingCT type other than 0"};
  out.end = pos;
  return out;
}

// Walks the fields in order and returns the single merge-mining tag. An unknown field is refused,
// since its length can't be known and the walk couldn't go on.
Result<MergeMiningTag, const char*> parse_tx_extra(ByteSpan extra) {
  std::optional<MergeMiningTag> tag;
  std::size_t pos = 0;
  while (pos < extra.size()) {
    std::uint8_t field = extra[pos++];
    switch (field) {
      case 0: {
        std::size_t rest = extra.size() - pos;
        bool zeros = std::all_of(extra.begin() + static_cast<std::ptrdiff_t>(pos), extra.end(),
                                 [](std::uint8_t b) { return b == 0; });
        // `rest` leaves out the field byte itself, so a padding run is at most 255 bytes with it.
        // Padding takes everything to the end, so the tag has to come before it.
        if (!zeros || rest >= 255) return Err{"tx_extra padding that isn't zeros to the end"};
        pos = extra.size();
        break;
      }
      case 1:
        (void)QMAR_TRY(skip(extra, pos, 32));
        break;
      case 2: {
        std::uint64_t n = QMAR_TRY(varint(extra, pos));
        if (n > 255) return Err{"a tx_extra nonce over 255 bytes"};
        (void)QMAR_TRY(skip(extra, pos, n));
        break;
      }
      case 0xde: {
        std::uint64_t n = QMAR_TRY(varint(extra, pos));
        (void)QMAR_TRY(skip(extra, pos, n));
        break;
      }
      case 3: {
        if (tag) return Err{"two merge-mining tags"};
        std::uint64_t n = QMAR_TRY(varint(extra, pos));
        std::size_t start = QMAR_TRY(skip(extra, pos, n));
        ByteSpan content = extra.subspan(start, static_cast<std::size_t>(n));
        auto v = read_monero_varint(content, 0);
        if (!v.ok()) return Err{v.error()};
        // The content is one varint followed by the 32-byte root, and must fill the declared
        // length exactly.
        std::size_t need = v->second + 32;
        if (content.size() < need) return Err{TRUNCATED};
        if (content.size() > need) return Err{"a merge-mining tag's size doesn't match its contents"};
        std::uint64_t value = v->first;
        // From the lowest bit up, the value holds the count's width less one (3 bits), the count
        // less one (`bits` bits), then the nonce. For 482, the low bits 2 give a width of 3, 60 &
        // 7 = 4 gives a count of 5, and 482 >> 6 gives nonce 7.
        unsigned bits = static_cast<unsigned>(value & 7) + 1;
        std::uint64_t count = ((value >> 3) & ((std::uint64_t{1} << bits) - 1)) + 1;
        // A count of 1 stores 0, whose bit width is 0, yet the field is never narrower than one
        // bit; hence the max.
        unsigned minimal = std::max(1u, static_cast<unsigned>(std::bit_width(count - 1)));
        if (bits != minimal) return Err{"a merge-mining tag's tree size isn't minimally encoded"};
        MergeMiningTag t;
        std::memcpy(t.root.data(), content.data() + v->second, 32);
        t.aux_count = static_cast<std::uint32_t>(count);
        t.nonce = static_cast<std::uint32_t>(value >> (3 + bits));
        tag = t;
        break;
      }
      case 4: {
        std::uint64_t n = QMAR_TRY(varint(extra, pos));
        // From 2^59 on, n * 32 would wrap past 64 bits and could slip through skip as a small
        // length.
        if (n >= (std::uint64_t{1} << 59)) return Err{TRUNCATED};
        (void)QMAR_TRY(skip(extra, pos, n * 32));
        break;
      }
      default:
        return Err{"a tx_extra field not in the format table"};
    }
  }
  if (!tag) return Err{"no merge-mining tag"};
  return *tag;
}

// The slot follows from the chain id, the tag's nonce and the tree size alone, so a prover can't
// pick a position freely. The early return also keeps n = 0 away from the modulo.
std::uint32_t monero_aux_slot(const Hash256& chain_id, std::uint32_t nonce, std::uint32_t n) {
  if (n < 2) return 0;
  std::uint8_t buf[37];
  std::memcpy(buf, chain_id.data(), 32);
  for (int i = 0; i < 4; ++i) buf[32 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  buf[36] = 0x6d;  // 'm'
  Hash256 h = sha256(ByteSpan(buf, 37));
  std::uint32_t x = std::uint32_t(h.bytes[0]) | std::uint32_t(h.bytes[1]) << 8 |
                    std::uint32_t(h.bytes[2]) << 16 | std::uint32_t(h.bytes[3]) << 24;
  return x % n;
}

// The transaction hash is Keccak over three 32-byte parts: the prefix hash, the hash of the RingCT
// type byte, and zeros for the absent prunable part. The zeros come from buf's initializer.
Hash256 monero_miner_tx_hash(ByteSpan miner_tx, std::size_t prefix_end) {
  std::uint8_t buf[96] = {};
  Hash256 prefix = keccak256(miner_tx.first(std::min(prefix_end, miner_tx.size())));
  const std::uint8_t rct_base = 0;
  Hash256 base = keccak256(ByteSpan(&rct_base, 1));
  std::memcpy(buf, prefix.data(), 32);
  std::memcpy(buf + 32, base.data(), 32);
  return keccak256(ByteSpan(buf, 96));
}

// Folds a leaf at index a of n up Monero's tree, where the first e leaves skip the bottom level.
// With n = 5, d is 8 and e is 3: leaves 3 and 4 are paired into node 3 of a level of four. Leaf 4
// therefore needs three siblings and leaf 0 just two. A branch too short or too long gives
// nullopt.
std::optional<Hash256> verify_monero_branch(const Hash256& leaf, const std::vector<Hash256>& branch,
                                            std::uint64_t a, std::uint64_t n) {
  // An empty tree is refused here too, since no index is below n = 0.
  if (a >= n || n > (std::uint64_t{1} << 32)) return std::nullopt;
  if (n == 1) {
    if (!branch.empty()) return std::nullopt;
    return leaf;
  }
  if (n == 2) {
    if (branch.size() != 1) return std::nullopt;
    return (a & 1) ? keccak_pair(branch[0], leaf) : keccak_pair(leaf, branch[0]);
  }
  std::uint64_t d = power_above(n);
  const std::uint64_t e = d - n;
  Hash256 cur = leaf;
  std::size_t i = 0;
  // A leaf in the paired part takes its extra bottom step here, then continues at its node's index
  // in the even level. When n is a power of two, e equals n and this step is never taken.
  if (a >= e) {
    if (branch.empty()) return std::nullopt;
    cur = ((a - e) & 1) ? keccak_pair(branch[0], cur) : keccak_pair(cur, branch[0]);
    a = e + (a - e) / 2;
    i = 1;
  }
  for (; i < branch.size(); ++i) {
    cur = (a & 1) ? keccak_pair(branch[i], cur) : keccak_pair(cur, branch[i]);
    // d is twice the width of the level just hashed, so below 8 that level had two nodes and `cur`
    // is the root. The branch must end exactly here.
    if (d < 8) {
      if (i + 1 == branch.size()) return cur;
      return std::nullopt;
    }
    d >>= 1;
    a >>= 1;
  }
  return std::nullopt;
}

Result<Hash256, const char*> check_monero_tx_branch(const Hash256& leaf, const std::vector<Hash256>& branch,
                                                    std::uint64_t count) {
  if (count < 1 || count > MAX_MONERO_TX_COUNT) return Err{"a transaction count out of range"};
  constexpr const char* WRONG = "a transaction branch the wrong length for the count";
  std::size_t expected = 0;
  if (count == 2) {
    expected = 1;
  } else if (count > 2) {
    std::uint64_t b = std::bit_ceil(count);
    // The miner transaction is leaf 0, which skips the uneven bottom level. Three leaves need 2 -
    // 1 = 1 sibling, five need 3 - 1 = 2, and four, a full tree, need 2 - 1 + 1 = 2.
    expected = static_cast<std::size_t>(std::countr_zero(b)) - 1 + (count == b ? 1 : 0);
  }
  if (branch.size() != expected) return Err{WRONG};
  auto root = verify_monero_branch(leaf, branch, 0, count);
  if (!root) return Err{WRONG};
  return *root;
}

// `count` is the number of leaves in the tree, the miner transaction included, unlike the count
// stored in a block, which covers the other transactions only.
Bytes monero_pow_blob(ByteSpan header, const Hash256& root, std::uint64_t count) {
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), root.bytes.begin(), root.bytes.end());
  write_monero_varint(out, count);
  return out;
}

// Binds the aux slot to the network's magic, so networks with different magic have different ids.
Hash256 monero_chain_id(const ByteArray<4>& magic) { return tagged_hash(tags::MONERO_CHAIN_V1(), magic); }

Result<MoneroBlock, const char*> parse_monero_block(ByteSpan blob) {
  MoneroBlock out;
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) (void)QMAR_TRY(varint(blob, pos));  // major, minor, timestamp
  (void)QMAR_TRY(skip(blob, pos, 36));                             // previous id and nonce
  if (pos > MAX_MONERO_HEADER) return Err{"a Monero header over 256 bytes"};
  out.header_blob.assign(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(pos));
  // The miner transaction carries no total length, so the parser gets all remaining bytes and
  // reports where it ended.
  ByteSpan rest = blob.subspan(pos);
  out.layout = QMAR_TRY(parse_miner_tx(rest));
  if (out.layout.end > MAX_MINER_TX) return Err{"a miner transaction over 100,000 bytes"};
  out.miner_tx.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(out.layout.end));
  pos += out.layout.end;
  std::uint64_t count = QMAR_TRY(varint(blob, pos));
  // The bound is strict because the miner transaction adds one more leaf to this count.
  if (count >= MAX_MONERO_TX_COUNT) return Err{"a transaction count out of range"};
  // Checked before the resize and the copies, so the loop below reads inside the blob and nothing
  // is left over.
  if (blob.size() - pos != count * 32) return Err{"the transaction hashes don't fill the block"};
  out.tx_hashes.resize(static_cast<std::size_t>(count));
  for (auto& h : out.tx_hashes) {
    std::memcpy(h.data(), blob.data() + pos, 32);
    pos += 32;
  }
  return out;
}

// An unpaired last hash would be dropped, so callers must pass an even number of nodes.
std::vector<Hash256> hash_pairs(const std::vector<Hash256>& hashes) {
  std::vector<Hash256> out;
  out.reserve(hashes.size() / 2);
  for (std::size_t i = 0; i + 1 < hashes.size(); i += 2) out.push_back(keccak_pair(hashes[i], hashes[i + 1]));
  return out;
}

namespace {
// The first level of Monero's tree: leaves 0 .. e - 1 kept, the rest hashed in pairs,
// leaving a power of two of nodes.
std::vector<Hash256> first_level(const std::vector<Hash256>& leaves) {
  const std::uint64_t n = leaves.size();
  // With 6 leaves e is 2: two are kept and four become two pairs, leaving 4 nodes. The paired part
  // has n - e = 2n - power_above(n) leaves, which is even.
  const std::uint64_t e = power_above(n) - n;
  std::vector<Hash256> level(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(e));
  std::vector<Hash256> rest(leaves.begin() + static_cast<std::ptrdiff_t>(e), leaves.end());
  auto paired = hash_pairs(rest);
  level.insert(level.end(), paired.begin(), paired.end());
  return level;
}
}  // namespace

std::vector<Hash256> monero_first_leaf_branch(const std::vector<Hash256>& leaves) {
  std::vector<Hash256> branch;
  if (leaves.size() < 2) return branch;
  std::vector<Hash256> level = first_level(leaves);
  while (level.size() > 1) {
    // Leaf 0 stays at node 0 on every level, so its sibling is always node 1. The branch comes out
    // in the order and length check_monero_tx_branch expects.
    branch.push_back(level[1]);
    level = hash_pairs(level);
  }
  return branch;
}

std::vector<Hash256> monero_miner_tx_branch(const MoneroBlock& block) {
  std::vector<Hash256> leaves;
  leaves.reserve(block.tx_hashes.size() + 1);
  // The block carries the miner transaction whole but only hashes of the others, so leaf 0 has to
  // be computed.
  leaves.push_back(monero_miner_tx_hash(block.miner_tx, block.layout.prefix_end));
  leaves.insert(leaves.end(), block.tx_hashes.begin(), block.tx_hashes.end());
  return monero_first_leaf_branch(leaves);
}

Hash256 monero_tree_root(const std::vector<Hash256>& leaves) {
  if (leaves.empty()) return Hash256{};
  if (leaves.size() == 1) return leaves[0];
  std::vector<Hash256> level = first_level(leaves);
  while (level.size() > 1) level = hash_pairs(level);
  return level[0];
}

// Success proves the commitments only; the caller still needs the work of the returned blob.
Result<Bytes, BlockError> check_monero_proof(const MoneroProof& proof, const Hash256& block_hash,
                                             const Hash256& chain_id) {
  // The same limit as in decode_monero_proof: a size equal to the cap is already too big once the
  // tag byte is added.
  if (monero_proof_size(proof) >= MAX_POW_PROOF_SIZE) return Err{monero("the proof is over 101,000 bytes")};
  if (proof.header_blob.size() > MAX_MONERO_HEADER || proof.miner_tx.size() > MAX_MINER_TX ||
      proof.tx_branch.size() > MAX_MONERO_BRANCH || proof.aux_branch.size() > MAX_MONERO_BRANCH)
    return Err{monero("a part of the proof is over its cap")};

  auto layout = parse_miner_tx(proof.miner_tx);
  if (!layout.ok()) return Err{monero(layout.error())};
  // The transaction hash doesn't cover trailing bytes, so they could be varied without breaking
  // the proof.
  if (layout->end != proof.miner_tx.size()) return Err{monero("bytes after the miner transaction")};

  ByteSpan extra = ByteSpan(proof.miner_tx).subspan(layout->extra_start, layout->extra_end - layout->extra_start);
  auto tag = parse_tx_extra(extra);
  if (!tag.ok()) return Err{monero(tag.error())};
  // The count and nonce come from the tag, which the Monero work covers, so the slot computed next
  // is fixed before that work is done.
  if (tag->aux_count != proof.aux_count) return Err{monero("the aux count isn't the tag's")};
  if (monero_aux_slot(chain_id, tag->nonce, proof.aux_count) != proof.aux_slot)
    return Err{monero("the block isn't in QMAR's slot of the aux tree")};

  auto root = verify_monero_branch(block_hash, proof.aux_branch, proof.aux_slot, proof.aux_count);
  if (!root) return Err{monero("an aux branch the wrong length for its slot")};
  if (*root != tag->root) return Err{monero("the tag doesn't commit to this block")};

  // Only index 0 of the transaction tree is accepted, so an ordinary transaction can't stand in
  // for the miner's.
  Hash256 leaf = monero_miner_tx_hash(proof.miner_tx, layout->prefix_end);
  auto tree_root = check_monero_tx_branch(leaf, proof.tx_branch, proof.tx_count);
  if (!tree_root.ok()) return Err{monero(tree_root.error())};
  return monero_pow_blob(proof.header_blob, *tree_root, proof.tx_count);
}

}  // namespace qmar
