/*
 * Turns a failed start into the report a user reads and the exit code the process ends with.
 * run_start calls the node's main and, on failure, has format_start_error lay out the error's
 * message chain before writing it to the given stream. The two namespaces below hold the wording:
 * start_context gives texts to wrap around another error as its outer message, and start_failure
 * gives finished errors with no cause.
 */
#include "node/start_error.h"

namespace qmar {
namespace {

// std::string has no operator+ for a string_view before C++26, so the texts below convert their
// arguments with this first.
std::string s(std::string_view v) { return std::string(v); }

// `text` with every line after the first indented by `indent` spaces.
std::string indent_following_lines(const std::string& text, std::size_t indent) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    // The indent follows the newline at once, so "a\nb" with 4 becomes "a", a newline, four spaces
    // and "b". A newline at the very end gets its spaces too.
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

std::string format_start_error(const StartError& error) {
  const auto& chain = error.chain();
  // An empty chain still gives a report, with nothing after "Error: ".
  std::string out = "Error: " + (chain.empty() ? std::string() : chain[0]);
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    // The first message is the failure itself and the rest are causes. A single cause is printed
    // without a number, two or more are numbered from 0.
    const std::size_t causes = chain.size() - 1;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += "\n";
      if (causes == 1) {
        out += "    " + indent_following_lines(chain[i], 4);
      } else {
        std::string number = std::to_string(i - 1);
        // The number is set right in five columns and ": " adds two, so the text starts at column
        // 7 and its further lines are indented by 7 to match. The size check keeps the unsigned
        // subtraction from wrapping for a number over five digits.
        if (number.size() < 5) out.append(5 - number.size(), ' ');
        out += number + ": " + indent_following_lines(chain[i], 7);
      }
    }
  }
  out += "\n";
  return out;
}

int run_start(const std::function<Status<StartError>()>& node_main, std::FILE* err) {
  std::string report;
  {
    Status<StartError> result = node_main();
    if (result.ok()) return 0;
    // The report is a string of its own, so it outlives the result, which ends with this block.
    report = format_start_error(result.error());
  }
  // What `main` held is released before the report is written.
  std::fwrite(report.data(), 1, report.size(), err);
  // Pushes the report out of a buffered stream before the caller gets the exit code.
  std::fflush(err);
  return EXIT_START_FAILED;
}

namespace start_context {
std::string loading_the_node_key_from(std::string_view path) {
  return "loading the node key from " + s(path);
}
std::string creating_data_directory(std::string_view path) {
  return "creating data directory " + s(path);
}
std::string locking_data_directory(std::string_view path) { return "locking data directory " + s(path); }
std::string reading_the_node_key_in(std::string_view path) {
  return "reading the node key in " + s(path);
}
std::string opening_chat_relay_store(std::string_view path) {
  return "opening chat relay store " + s(path);
}
std::string generating_rpc_token() { return "generating RPC token"; }
std::string writing(std::string_view path) { return "writing " + s(path); }
std::string reading_the_rpc_password_file(std::string_view path) {
  return "reading the RPC password file " + s(path);
}
std::string starting_rpc_server() { return "starting RPC server"; }
std::string starting_the_merge_mining_server() { return "starting the merge-mining server"; }
std::string starting_p2p_listener() { return "starting P2P listener"; }
std::string loading_the_finality_seed(std::string_view path) {
  return "loading the finality seed " + s(path);
}
std::string starting_the_finality_signer(std::string_view record_path) {
  return "starting the finality signer (" + s(record_path) + ")";
}
std::string reading(std::string_view path) { return "reading " + s(path); }
std::string an_address_doesnt_read(std::string_view path) {
  return "an address in " + s(path) + " doesn't read";
}
}  // namespace start_context

namespace start_failure {
StartError unknown_network(std::string_view name) {
  return StartError::message("unknown network `" + s(name) + "`");
}
StartError switch_height_regtest_only() {
  return StartError::message("--regtest-id-switch-height is for regtest only");
}
StartError switch_height_zero() {
  return StartError::message("--regtest-id-switch-height: genesis stays format 4");
}
StartError never_signed_on_mainnet() {
  return StartError::message(
      "--finality-seed-never-signed is for test networks only, never mainnet");
}
// The address is printed as it was given, while the port goes into the loopback address suggested
// instead, so the advice keeps the user's port.
StartError merge_mining_not_loopback(std::string_view address, unsigned port) {
  return StartError::message(
      "--merge-mining-rpc " + s(address) +
      " would serve merge mining to other machines without any token: anyone who can reach it "
      "could fetch templates and submit solutions. Use a loopback address such as 127.0.0.1:" +
      std::to_string(port) +
      " (with an SSH tunnel or a firewall rule if P2Pool runs elsewhere), or add "
      "--merge-mining-insecure to accept that.");
}
StartError no_default_data_folder() {
  return StartError::message(
      "no home or application data folder for this account; give one with --datadir");
}
// Names the file and the rule, and leaves the password itself out of the message.
StartError rpc_password_too_short(std::string_view path) {
  return StartError::message("the RPC password in " + s(path) + " is shorter than 32 characters");
}
StartError rpc_password_not_printable(std::string_view path) {
  return StartError::message("the RPC password in " + s(path) +
                             " must be one line of printable characters without spaces");
}
// Gives the path of the repeated seed, not the key.
StartError finality_seed_repeated(std::string_view path) {
  return StartError::message("--finality-seed " + s(path) + " gives a key given already");
}
}  // namespace start_failure

}  // namespace qmar
