// Builders of merged-mining and Monero proofs that pass every check, for the proof tests.
#pragma once

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>

#include "common/keccak.h"
#include "consensus/merged_mining.h"
#include "consensus/monero_proof.h"
#include "consensus/params.h"
#include "testing/test_util.h"

namespace qmar::test {

inline Hash256 filled(std::uint8_t b) {
  Hash256 h;
  h.bytes.fill(b);
  return h;
}

inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void append(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

// A legacy-serialized coinbase with one input whose scriptSig is `script` (length < 253)
// and one output.
inline Bytes coinbase_with_script(const Bytes& script) {
  Bytes tx;
  put_u32(tx, 1);                  // version
  tx.push_back(1);                 // one input
  tx.insert(tx.end(), 32, 0);      // previous txid
  put_u32(tx, 0xffffffff);         // previous index
  tx.push_back(static_cast<std::uint8_t>(script.size()));
  append(tx, script);
  put_u32(tx, 0xffffffff);         // sequence
  tx.push_back(1);                 // one output
  for (int i = 0; i < 8; ++i) tx.push_back(i == 0 ? 50 : 0);
  tx.push_back(2);
  tx.push_back(0x51);
  tx.push_back(0x87);
  put_u32(tx, 0);                  // lock time
  return tx;
}

// Builds a proof that passes every check (with the largest target), with hooks to break
// one thing at a time. The parent header's merkle root always follows the coinbase.
struct AuxBuilder {
  Hash256 block_hash = sha256(as_bytes("the block being merged-mined"));
  std::size_t levels = 2;
  std::uint32_t nonce = 7;
  std::optional<std::uint32_t> tree_size;    // default 2^levels
  std::optional<std::uint32_t> chain_index;  // default the expected slot
  std::function<Bytes(const Bytes& marker_root_size_nonce, const Bytes& root)> script =
      [](const Bytes& mm, const Bytes&) {
        Bytes s = {0x03, 0x01, 0x02, 0x03};  // a height push
        append(s, mm);
        s.push_back(0x00);
        return s;
      };
  std::function<void(Bytes& coinbase)> edit_coinbase = [](Bytes&) {};

  static std::uint32_t slot(std::uint32_t nonce, std::size_t levels) {
    std::uint32_t r = nonce * 1103515245u + 12345u;
    r += MERGED_MINING_CHAIN_ID;
    r = r * 1103515245u + 12345u;
    return static_cast<std::uint32_t>(r % (std::uint64_t{1} << levels));
  }

  MergedMiningProof build() const {
    MergedMiningProof p;
    for (std::size_t i = 0; i < levels; ++i) p.chain_branch.push_back(filled(static_cast<std::uint8_t>(0x40 + i)));
    p.chain_index = chain_index.value_or(slot(nonce, levels));
    Hash256 root = chain_merkle_root(block_hash, p.chain_branch, p.chain_index);
    Bytes reversed(root.bytes.rbegin(), root.bytes.rend());
    Bytes mm = {0xfa, 0xbe, 0x6d, 0x6d};
    append(mm, reversed);
    put_u32(mm, tree_size.value_or(std::uint32_t{1} << levels));
    put_u32(mm, nonce);
    p.parent_coinbase = coinbase_with_script(script(mm, reversed));
    edit_coinbase(p.parent_coinbase);
    p.coinbase_branch = {filled(0x77)};
    Hash256 merkle = sha256d(p.parent_coinbase);
    Bytes pair(merkle.bytes.begin(), merkle.bytes.end());
    pair.insert(pair.end(), 32, 0x77);
    merkle = sha256d(pair);
    put_header(p, merkle);
    return p;
  }

  static void put_header(MergedMiningProof& p, const Hash256& merkle) {
    for (std::size_t i = 0; i < 80; ++i) p.parent_header[i] = static_cast<std::uint8_t>(i);
    std::copy(merkle.bytes.begin(), merkle.bytes.end(), p.parent_header.begin() + 36);
  }
};

inline Hash256 K(const Hash256& a, const Hash256& b) {
  Bytes buf(a.bytes.begin(), a.bytes.end());
  buf.insert(buf.end(), b.bytes.begin(), b.bytes.end());
  return keccak256(buf);
}

inline Bytes varint(std::uint64_t v) {
  Bytes b;
  write_monero_varint(b, v);
  return b;
}

// A merge-mining tag field: 3, size, varint v, root.
inline Bytes mm_tag(std::uint64_t v, const Hash256& root) {
  Bytes content = varint(v);
  append(content, root.span());
  Bytes out = {0x03};
  append(out, varint(content.size()));
  append(out, content);
  return out;
}

inline std::uint64_t tag_value(unsigned bits, std::uint64_t count, std::uint64_t nonce) {
  return (bits - 1) | ((count - 1) << 3) | (nonce << (3 + bits));
}

// A Monero miner transaction around a tx_extra.
inline Bytes miner_tx(const Bytes& extra, std::uint8_t ringct = 0) {
  Bytes tx = {0x02, 0x3c, 0x01, 0xff};  // version 2, unlock 60, one generating input
  append(tx, varint(3'000'000));         // its height
  tx.push_back(0x02);                    // two outputs
  append(tx, varint(600'000'000'000));
  tx.push_back(0x03);
  tx.insert(tx.end(), 33, 0x44);  // key and view tag
  append(tx, varint(1));
  tx.push_back(0x02);
  tx.insert(tx.end(), 32, 0x45);
  append(tx, varint(extra.size()));
  append(tx, extra);
  tx.push_back(ringct);
  return tx;
}

// A proof for kBlockHash in an aux tree of three chains (our slot 2 for nonce 5) in a Monero
// block of three transactions.
struct MoneroBuilder {
  Hash256 block_hash = sha256(as_bytes("a RandomX block"));
  Hash256 chain_id = monero_chain_id(regtest_params().magic);
  std::uint32_t aux_count = 3;
  std::uint32_t nonce = 5;
  std::uint32_t slot = 2;
  std::vector<Hash256> other_chains = {filled(0xc0), filled(0xc1)};

  Hash256 aux_root() const {  // leaves: other, other, us
    return K(other_chains[0], K(other_chains[1], block_hash));
  }
  std::vector<Hash256> aux_branch() const { return {other_chains[1], other_chains[0]}; }

  MoneroProof build() const {
    unsigned bits = std::max(1u, static_cast<unsigned>(std::bit_width(aux_count - 1u)));
    Bytes extra = {0x01};
    extra.insert(extra.end(), 32, 0x33);
    append(extra, mm_tag(tag_value(bits, aux_count, nonce), aux_root()));
    MoneroProof p;
    p.header_blob = unhex("10109bd7a4b906");
    p.header_blob.insert(p.header_blob.end(), 32, 0x55);
    append(p.header_blob, unhex("01020304"));
    p.miner_tx = miner_tx(extra);
    p.tx_count = 3;
    p.tx_branch = {K(filled(0xd1), filled(0xd2))};
    p.aux_slot = slot;
    p.aux_count = aux_count;
    p.aux_branch = aux_branch();
    return p;
  }
};

}  // namespace qmar::test
