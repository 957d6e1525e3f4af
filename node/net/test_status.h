// A test hook until the RPC server exists: the node's peers and connection slots as lines
// of text, rewritten into a file that functional tests read.
//
//   peer ID ADDRESS inbound|outbound PROTOCOL node|client
//   slots inbound N outbound N pending N
//   peers N
#pragma once

#include <string>

#include "node/net/node.h"

namespace qmar {

std::string format_test_status(const Node& node);
// Writes the status next to `path` and renames it into place, so a reader never sees half.
void write_test_status(const Node& node, const std::string& path);

}  // namespace qmar
