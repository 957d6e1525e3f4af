/*
 * Builds a network's first block from its parameter record and derives the block id and finality
 * domain from it. Both lookups first ask whether the record matches the built-in one: if so they
 * read a table that is filled once, otherwise they build and hash the block again. The domain is
 * made from the id, so the id is computed first.
 */
#include "consensus/genesis.h"

#include <array>

#include "consensus/block_commitments.h"
#include "consensus/filter.h"
#include "consensus/stake_root.h"

namespace qmar {

Block build_genesis_block(const NetworkParams& params) {
  Block block;
  Transaction coinbase;
  coinbase.version = 2;
  block.transactions.push_back(coinbase);

  BlockHeader& h = block.header;
  h.version = HEADER_FORMAT_4;
  h.stake_root = stake_root_digest(empty_stake_root());
  h.time = params.genesis_time;
  h.bits = params.genesis_bits;
  h.algo = 0;
  h.nonce = params.genesis_nonce;
  // Both roots are taken from the block itself, so the coinbase must already be in its list.
  h.merkle_root = block_merkle_root(block);
  h.filter_root = filter_root(block, Hash256{});
  return block;
}

namespace {

// A record that differs in one of these five fields must not be given the kept facts, which belong
// to the built-in record.
bool is_built_in(const NetworkParams& params) {
  const NetworkParams& own = params_for(params.network);
  return params.genesis_time == own.genesis_time && params.genesis_bits == own.genesis_bits &&
         params.genesis_nonce == own.genesis_nonce && params.magic == own.magic &&
         params.finality_domain_version == own.finality_domain_version;
}

struct GenesisFacts {
  Hash256 id;
  FfgDomain domain;
};

const GenesisFacts& built_in_facts(Network n) {
  // The first call fills the whole table. The enumerator's value is the index, so the three
  // networks must number 0 to 2.
  static const std::array<GenesisFacts, 3> facts = [] {
    std::array<GenesisFacts, 3> out;
    for (Network net : {Network::mainnet, Network::testnet, Network::regtest}) {
      const NetworkParams& p = params_for(net);
      GenesisFacts& f = out[static_cast<std::size_t>(net)];
      f.id = block_id(build_genesis_block(p));
      f.domain = ffg_domain(p, f.id);
    }
    return out;
  }();
  return facts[static_cast<std::size_t>(n)];
}

}  // namespace

Hash256 genesis_block_id(const NetworkParams& params) {
  if (is_built_in(params)) return built_in_facts(params.network).id;
  return block_id(build_genesis_block(params));
}

FfgDomain genesis_ffg_domain(const NetworkParams& params) {
  if (is_built_in(params)) return built_in_facts(params.network).domain;
  return ffg_domain(params, genesis_block_id(params));
}

}  // namespace qmar
