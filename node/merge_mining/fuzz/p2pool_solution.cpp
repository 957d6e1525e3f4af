// Reads arbitrary merge_mining_submit_solution and merge_mining_get_aux_block parameters
// (JSON text). A refusal is an
// expected outcome; when a solution is read, the proof assembled from it must describe the
// Monero block it came from, and its aux hash must be the aux blob's.
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "consensus/params.h"
#include "node/merge_mining/p2pool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  const std::optional<Json> params = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!params) return 0;
  // The template request's parameters too: any object that reads names a height.
  auto request = mining::read_aux_request(*params, regtest_params().address_prefix);
  if (!request.ok() && request.error().empty()) std::abort();
  auto read = mining::read_solution(*params);
  static mining::P2PoolState state;
  (void)mining::p2pool_aux_blob_is_cached(state, *params);
  if (!read.ok()) {
    if (read.error().empty()) std::abort();
    return 0;
  }
  if (mining::named_hex32_param(*params, "aux_hash").value() != read->aux_blob) std::abort();
  const std::size_t others = read->monero.tx_hashes.size();
  const std::uint32_t count = read->tag.aux_count;
  const std::size_t branch = read->aux_branch.size();
  const MoneroProof proof = mining::assemble_monero_proof(std::move(read).value(), monero_chain_id(regtest_params().magic));
  if (proof.tx_count != others + 1 || proof.aux_count != count || proof.aux_branch.size() != branch) std::abort();
  if (count >= 2 ? proof.aux_slot >= count : proof.aux_slot != 0) std::abort();
  if (proof.header_blob.size() > MAX_MONERO_HEADER || proof.miner_tx.size() > MAX_MINER_TX) std::abort();
  return 0;
}
