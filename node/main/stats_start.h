// Statistics counting on a seed server (--stats-dir with --country-file, optionally
// --founder-addrs): the country database, the counter over today's day file, the founder
// addresses, installed in the node.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "node/args.h"
#include "node/net/node.h"
#include "node/start_error.h"

namespace qmar {

// Nothing without both --stats-dir and --country-file. Warnings about today's day file, and
// "counting node notes into {}" once the counter is in place, go to `warn` (standard error).
Status<StartError> start_stats_counting(Node& node, const Args& args,
                                        const std::function<void(const std::string&)>& warn);

// The founder-address file read whole as text.
Result<std::string, StartError> read_founder_file(const std::string& path);

}  // namespace qmar
