// The command line's record for a list of words, as the program would parse it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/args.h"

namespace qmar::test {

inline Args parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "qmar-node");
  CommandLineOutcome r = parse_command_line(words);
  EXPECT_TRUE(r.args.has_value()) << r.err;
  return r.args ? *r.args : Args{};
}

}  // namespace qmar::test
