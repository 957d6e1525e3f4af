/*
 * Opens a signer for each finality seed on the command line and hands them together to one signer
 * thread. A seed's key is derived first, checked against the earlier ones and then used to name
 * its signing record. An error with any seed ends the start before the thread is spawned.
 */
#include "node/main/finality_start.h"

#include <set>
#include <vector>

#include "node/ffg_signer/node_signer_services.h"
#include "node/main/service_settings.h"
#include "wallet-core/finality_seed.h"
#include "wallet-core/signing_record.h"

namespace qmar {

Result<std::shared_ptr<SignerList>, StartError> start_finality_signers(
    const std::shared_ptr<Node>& node, const Args& args, const std::string& data_folder,
    const std::function<void(const std::string&)>& say, const std::function<void(const std::string&)>& warn) {
  if (args.finality_seeds.empty()) return std::shared_ptr<SignerList>();
  const NetworkParams& params = node->params;
  std::vector<SignerEntry> entries;
  std::set<BlsPublicKey> keys;
  bool any_pending = false;
  for (const std::string& seed_path : args.finality_seeds) {
    FinalitySeed seed =
        QMAR_TRY(with_context(read_finality_seed(seed_path, params.network), start_context::loading_the_finality_seed(seed_path)));
    if (seed.warning) warn(*seed.warning);
    const BlsPublicKey key = derive_finality_key(seed.secret_key);
    // Keys are compared rather than paths, so two files with the same seed are caught too, before
    // the same record would be opened a second time.
    if (!keys.insert(key).second) return Err{start_failure::finality_seed_repeated(seed_path)};
    const std::string hex = to_hex(key);
    const std::string record_path = record_path_for(data_folder, hex);
    std::optional<std::string> pending = seed_used_marker_exists(seed_path, args.finality_seed_never_signed);
    // With the option given, no value here means the seed already has its used marker. The signer
    // still starts, but without being treated as never signed.
    if (args.finality_seed_never_signed && !pending) {
      say("finality signer: " + seed_path + " has been used by a node before (" + used_seed_marker_path(seed_path) +
          "): it isn't taken as never signed\n");
    }
    FinalitySigner signer = QMAR_TRY(with_context(open_finality_signer(seed_path, record_path, params),
                                                  start_context::starting_the_finality_signer(record_path)));
    say("finality signer: key " + hex + " (record " + record_path + ")\n");
    SignerEntry entry;
    entry.signer = std::move(signer);
    entry.pending_used_file = pending;
    any_pending = any_pending || pending.has_value();
    entries.push_back(std::move(entry));
  }
  if (any_pending) {
    say("finality signer: seeds given as never signed: a new record's first watch starts without waiting for the "
        "chain to be confirmed\n");
  }
  auto services = std::make_shared<NodeSignerServices>(node);
  // The callback holds its own reference to the node, so the thread registry it calls exists for
  // as long as the callback does.
  std::shared_ptr<Node> keep = node;
  return spawn_finality_signer(
      services, std::move(entries),
      [keep](std::function<void()> body) { return keep->threads.start("finality signer", std::move(body)); }, standard_signer_output());
}

}  // namespace qmar
