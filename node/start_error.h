// Failures of the node's start: a chain of messages, outermost first, printed as
// "Error: " with the numbered causes, ending the process with exit code 1.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qmar {

class StartError {
 public:
  StartError() = default;

  // A failure raised by start-up itself: one message, no cause.
  static StartError message(std::string text) {
    StartError e;
    e.m_chain.push_back(std::move(text));
    return e;
  }

  // A service's error, passed up with its own text (and its own causes, when it has them).
  template <class E>
  static StartError from(const E& error) {
    if constexpr (std::is_same_v<E, StartError>) {
      return error;
    } else {
      StartError e;
      e.m_chain.push_back(error.text());
      if constexpr (requires { error.causes(); }) {
        for (const auto& cause : error.causes()) e.m_chain.push_back(cause);
      }
      return e;
    }
  }

  // This failure as the cause of a context text.
  StartError within(std::string context) && {
    m_chain.insert(m_chain.begin(), std::move(context));
    return std::move(*this);
  }

  // Outermost message first, then each cause down to the first error raised.
  const std::vector<std::string>& chain() const { return m_chain; }
  std::string text() const { return m_chain.empty() ? std::string() : m_chain.front(); }

 private:
  std::vector<std::string> m_chain;
};

// A failure wrapped in a context text; a success passes through unchanged.
template <class T, class E>
Result<T, StartError> with_context(Result<T, E>&& result, std::string context) {
  if (!result.ok()) return Err{StartError::from(result.error()).within(std::move(context))};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// A service's failure passed up without a context.
template <class T, class E>
Result<T, StartError> without_context(Result<T, E>&& result) {
  if (!result.ok()) return Err{StartError::from(result.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// The report as written to standard error.
std::string format_start_error(const StartError& error);

// Runs the node's `main`: exit code 0 on success; on failure the report on standard error
// (a failure to write it is ignored) and exit code 1.
inline constexpr int EXIT_START_FAILED = 1;
int run_start(const std::function<Status<StartError>()>& node_main, std::FILE* err = stderr);

// The context texts start-up puts around the failures of what it calls.
namespace start_context {
std::string loading_the_node_key_from(std::string_view path);
std::string creating_data_directory(std::string_view path);
std::string locking_data_directory(std::string_view path);
std::string reading_the_node_key_in(std::string_view path);
std::string opening_chat_relay_store(std::string_view path);
std::string generating_rpc_token();
std::string writing(std::string_view path);
std::string reading_the_rpc_password_file(std::string_view path);
std::string starting_rpc_server();
std::string starting_the_merge_mining_server();
std::string starting_p2p_listener();
std::string loading_the_finality_seed(std::string_view path);
std::string starting_the_finality_signer(std::string_view record_path);
std::string reading(std::string_view path);
std::string an_address_doesnt_read(std::string_view path);
}  // namespace start_context

// Failures raised by start-up itself.
namespace start_failure {
StartError unknown_network(std::string_view name);
StartError switch_height_regtest_only();
StartError switch_height_zero();
StartError never_signed_on_mainnet();
StartError merge_mining_not_loopback(std::string_view address, unsigned port);
StartError no_default_data_folder();
StartError rpc_password_too_short(std::string_view path);
StartError rpc_password_not_printable(std::string_view path);
StartError finality_seed_repeated(std::string_view path);
}  // namespace start_failure

}  // namespace qmar
