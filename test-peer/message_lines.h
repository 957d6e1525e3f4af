// Messages a test writes out itself (signed votes, finality votes, evidence), given as lines
// of "TYPE_CODE PAYLOAD_HEX", so a functional test can hand a node exactly what it made.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace qmar {

// The frames of the lines read from `in` under `magic`; blank lines are skipped. A line
// that is not a type code and hex gives nothing, with `error` saying which.
std::optional<std::vector<Bytes>> read_message_lines(std::istream& in, std::uint32_t magic, std::string& error);

}  // namespace qmar
