// A stand-in for P2Pool and a Monero miner, for the functional tests (never for real funds):
//   qmar-monero-grinder --aux-hash H --chain-id C --seed S --diff D --height N
//                       [--aux-count K] [--nonce M] [--txs T] [--miss]
// builds a Monero block at height N whose miner transaction carries a merge-mining tag
// over an aux tree of K chains (this chain's aux hash H in the slot that chain id C and
// tag nonce M give, made-up hashes in the others) and T transactions besides the miner
// transaction, and grinds its nonce until the RandomX hash of its hashing blob under seed
// S meets difficulty D (with --miss: until it misses even difficulty D - 1, see below). It prints one JSON line with the
// block as "blob", the aux branch as "merkle_proof", the seed as "seed_hash" and "aux_slot".
//
// Monero's encodings are written here from their description, apart from the node's own
// readers, so that a test catches a reader that strays from them.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/hash.h"
#include "common/keccak.h"
#include "common/uint256.h"
#include "pow-algos/randomx_engine.h"

namespace qmar {
namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "qmar-monero-grinder: " << why << "\n";
  std::exit(1);
}

std::uint64_t number(const std::string& text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || !end || *end != '\0') fail("not a number: " + text);
  return v;
}

Hash256 hash_arg(const std::string& text) {
  const auto h = parse_hash_hex(text);
  if (!h || text.size() != 64) fail("not 64 hex digits: " + text);
  return *h;
}

void varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v & 0x7f) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void append(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

Hash256 keccak_pair(const Hash256& a, const Hash256& b) {
  Bytes buf(a.bytes.begin(), a.bytes.end());
  append(buf, b.span());
  return keccak256(buf);
}

std::vector<Hash256> pairs(const std::vector<Hash256>& level) {
  std::vector<Hash256> out;
  for (std::size_t i = 0; i + 1 < level.size(); i += 2) out.push_back(keccak_pair(level[i], level[i + 1]));
  return out;
}

// Monero's tree: with p the largest power of two below n (n >= 3), the first 2p - n
// leaves go up as they are and the rest are hashed in pairs, giving p nodes, which are
// then reduced pairwise. Returns the root and the branch of leaf `index`, bottom up.
std::pair<Hash256, std::vector<Hash256>> tree(const std::vector<Hash256>& leaves, std::size_t index) {
  const std::size_t n = leaves.size();
  std::vector<Hash256> branch;
  if (n == 1) return {leaves[0], branch};
  if (n == 2) {
    branch.push_back(leaves[index ^ 1]);
    return {keccak_pair(leaves[0], leaves[1]), branch};
  }
  std::size_t p = 1;
  while (p * 2 < n) p *= 2;
  const std::size_t kept = 2 * p - n;
  std::vector<Hash256> level(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(kept));
  for (std::size_t i = kept; i < n; i += 2) level.push_back(keccak_pair(leaves[i], leaves[i + 1]));
  if (index >= kept) {
    branch.push_back(leaves[kept + ((index - kept) ^ 1)]);
    index = kept + (index - kept) / 2;
  }
  while (level.size() > 1) {
    branch.push_back(level[index ^ 1]);
    index /= 2;
    level = pairs(level);
  }
  return {level[0], branch};
}

std::uint32_t aux_slot(const Hash256& chain_id, std::uint32_t nonce, std::uint32_t count) {
  if (count < 2) return 0;
  Bytes buf(chain_id.bytes.begin(), chain_id.bytes.end());
  for (int i = 0; i < 4; ++i) buf.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  buf.push_back('m');
  const Hash256 h = sha256(buf);
  const std::uint32_t first = static_cast<std::uint32_t>(h.bytes[0]) | (static_cast<std::uint32_t>(h.bytes[1]) << 8) |
                              (static_cast<std::uint32_t>(h.bytes[2]) << 16) |
                              (static_cast<std::uint32_t>(h.bytes[3]) << 24);
  return first % count;
}

Hash256 made_up(const char* what, std::uint64_t i) {
  std::string text = std::string(what) + std::to_string(i);
  return sha256(as_bytes(text));
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> options;
  bool miss = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--miss") {
      miss = true;
      continue;
    }
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) fail("unexpected argument: " + a);
    options[a.substr(2)] = argv[++i];
  }
  for (const char* needed : {"aux-hash", "chain-id", "seed", "diff", "height"})
    if (!options.contains(needed)) fail(std::string("--") + needed + " is required");
  const Hash256 aux_hash = hash_arg(options["aux-hash"]);
  const Hash256 chain_id = hash_arg(options["chain-id"]);
  const Hash256 seed = hash_arg(options["seed"]);
  const std::uint64_t diff = number(options["diff"]);
  const std::uint64_t height = number(options["height"]);
  const std::uint64_t aux_count = options.contains("aux-count") ? number(options["aux-count"]) : 1;
  const std::uint64_t nonce = options.contains("nonce") ? number(options["nonce"]) : 0;
  const std::uint64_t txs = options.contains("txs") ? number(options["txs"]) : 0;
  if (diff == 0 || aux_count == 0 || aux_count > 256 || nonce > UINT32_MAX || txs > 1000) fail("an option out of range");

  // The aux tree and the tag: v holds bits - 1, count - 1 and the nonce.
  const std::uint32_t slot = aux_slot(chain_id, static_cast<std::uint32_t>(nonce), static_cast<std::uint32_t>(aux_count));
  std::vector<Hash256> chains;
  for (std::uint64_t i = 0; i < aux_count; ++i) chains.push_back(i == slot ? aux_hash : made_up("another chain ", i));
  const auto [aux_root, aux_branch] = tree(chains, slot);
  unsigned bits = 1;
  while ((std::uint64_t{1} << bits) < aux_count) ++bits;
  const std::uint64_t v = (bits - 1) | ((aux_count - 1) << 3) | (nonce << (3 + bits));
  Bytes tag_content;
  varint(tag_content, v);
  append(tag_content, aux_root.span());

  Bytes extra = {0x01};
  append(extra, made_up("tx public key", height).span());
  extra.push_back(0x03);
  varint(extra, tag_content.size());
  append(extra, tag_content);

  Bytes miner_tx;
  varint(miner_tx, 2);            // version
  varint(miner_tx, height + 60);  // unlock time
  varint(miner_tx, 1);            // one input: the generating one
  miner_tx.push_back(0xff);
  varint(miner_tx, height);
  varint(miner_tx, 1);  // one output: amount, tagged key with its view tag
  varint(miner_tx, 600'000'000'000);
  miner_tx.push_back(0x03);
  append(miner_tx, made_up("output key", height).span());
  miner_tx.push_back(0x5a);
  varint(miner_tx, extra.size());
  append(miner_tx, extra);
  const Bytes prefix = miner_tx;
  miner_tx.push_back(0x00);  // RingCT type: none

  // The miner transaction's id: over the prefix's hash, the RingCT base's and no prunable part.
  Bytes id_input(32 * 3, 0);
  const Hash256 prefix_hash = keccak256(prefix);
  const std::uint8_t zero = 0;
  const Hash256 base_hash = keccak256(ByteSpan(&zero, 1));
  std::copy(prefix_hash.bytes.begin(), prefix_hash.bytes.end(), id_input.begin());
  std::copy(base_hash.bytes.begin(), base_hash.bytes.end(), id_input.begin() + 32);
  std::vector<Hash256> leaves = {keccak256(id_input)};
  for (std::uint64_t i = 0; i < txs; ++i) leaves.push_back(made_up("transaction ", i));
  const Hash256 tx_root = tree(leaves, 0).first;

  Bytes header;
  varint(header, 16);  // major version
  varint(header, 16);  // minor version
  varint(header, 1'700'000'000 + height);
  append(header, made_up("previous Monero block ", height).span());
  const std::size_t nonce_at = header.size();
  header.insert(header.end(), 4, 0);

  Bytes hashing_blob = header;
  append(hashing_blob, tx_root.span());
  varint(hashing_blob, leaves.size());

  auto vm = create_randomx_vm(seed);
  if (!vm.ok()) fail(vm.error().text());
  // Met when hash * diff < 2^256: then hash < 2^256 / diff <= target + 1.
  // The node's difficulty is rounded up from its target, so a hash may miss D and still
  // meet the target itself. A miss must miss the target: hash * (D - 1) >= 2^256 gives
  // hash >= 2^256 / (D - 1) > target + 1, since D - 1 < 2^256 / (target + 1).
  const U512 limit = U512::pow2(256);
  if (miss && diff < 2) fail("every hash meets difficulty 1; no share can miss it");
  bool found = false;
  for (std::uint64_t n = 0; n <= UINT32_MAX && !found; ++n) {
    for (int i = 0; i < 4; ++i) {
      hashing_blob[nonce_at + i] = static_cast<std::uint8_t>(n >> (8 * i));
      header[nonce_at + i] = hashing_blob[nonce_at + i];
    }
    const Hash256 h = randomx_hash(*vm, hashing_blob);
    const U512 hash(U256::from_le(h.bytes));
    found = miss ? !(hash * U512(diff - 1) < limit) : hash * U512(diff) < limit;
  }
  if (!found) fail("no nonce found");

  Bytes blob = header;
  append(blob, miner_tx);
  varint(blob, txs);
  for (std::size_t i = 1; i < leaves.size(); ++i) append(blob, leaves[i].span());

  std::cout << "{\"aux_slot\":" << slot << ",\"blob\":\"" << to_hex(blob) << "\",\"merkle_proof\":[";
  for (std::size_t i = 0; i < aux_branch.size(); ++i)
    std::cout << (i ? "," : "") << "\"" << format_hash_hex(aux_branch[i]) << "\"";
  std::cout << "],\"seed_hash\":\"" << format_hash_hex(seed) << "\"}\n";
  return 0;
}

}  // namespace
}  // namespace qmar

int main(int argc, char** argv) { return qmar::run(argc, argv); }
