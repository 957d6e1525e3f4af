// The merge-mining listener's three methods for P2Pool over one merge-mining state, which
// the calls share for as long as the listener lives.
#pragma once

#include "node/rpc/server.h"

namespace qmar::rpc {

MergeMiningCalls p2pool_merge_mining_calls();

}  // namespace qmar::rpc
