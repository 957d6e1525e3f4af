// Start-up of the finality signer for the --finality-seed options: each seed read and its
// key derived, a key given twice refused, each record loaded, then the signer thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "node/args.h"
#include "node/ffg_signer/finality_signer.h"
#include "node/net/node.h"
#include "node/start_error.h"

namespace qmar {

// Nothing to start (no --finality-seed) gives a null list. `say` and `warn` print the
// status and warning lines of start-up.
Result<std::shared_ptr<SignerList>, StartError> start_finality_signers(
    const std::shared_ptr<Node>& node, const Args& args, const std::string& data_folder,
    const std::function<void(const std::string&)>& say, const std::function<void(const std::string&)>& warn);

}  // namespace qmar
