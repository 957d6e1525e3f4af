// Parses arbitrary argument lists (NUL-separated words after argument zero). Every input
// ends in a filled record, the help or a usage error; a filled record's addresses print
// and parse back to themselves.
#include <cstdlib>
#include <string>
#include <vector>

#include "node/args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"qmar-node"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (!word.empty()) words.push_back(word);

  qmar::CommandLineOutcome r = qmar::parse_command_line(words);
  if (r.args) {
    if (r.exit_code != 0 || !r.err.empty()) std::abort();
    for (const qmar::SocketAddress& a : r.args->connect) {
      auto again = qmar::parse_option_socket_address(a.to_string());
      if (!again || again->port() != a.port() || again->ip_bytes() != a.ip_bytes()) std::abort();
    }
  } else if (r.exit_code == 0) {
    if (r.out.empty()) std::abort();
  } else if (r.exit_code != 2 || r.err.rfind("error: ", 0) != 0) {
    std::abort();
  }
  return 0;
}
