// The two RPC listeners: the main one (a token on every request, every method) and the
// merge-mining one (no token, three methods, per-address and shared rate limits). Each has
// an accept thread and one thread per admitted connection, which serves exactly one
// request and closes the connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/socket_address.h"
#include "common/thread_safety.h"
#include "node/net/node.h"
#include "node/rpc/admission.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/http_request.h"
#include "platform/socket.h"

namespace qmar::rpc {

// The merge-mining handlers: a value, or the error text answered with code -1.
struct MergeMiningCalls {
  std::function<Result<Json, std::string>(Node&)> get_chain_id;
  std::function<Result<Json, std::string>(Node&, const Json& params)> get_aux_block;
  std::function<Result<Json, std::string>(Node&, const Json& params, const IpAddress& client, bool local_exempt)>
      submit_solution;
  std::function<bool(Node&, const Json& params)> aux_blob_is_cached;
};

// The main listener's method entry; dispatch_rpc_method unless a test hands in another.
using Dispatcher = std::function<CallResult(const std::shared_ptr<Node>&, std::string_view method, const std::vector<Json>& params)>;

struct RpcServer {
  RpcServer(std::shared_ptr<Node> node, std::optional<std::vector<std::string>> tokens, bool restricted,
            bool local_exempt);

  const std::shared_ptr<Node> node;
  const std::shared_ptr<SlotCounter> connections = std::make_shared<SlotCounter>(0);
  const std::shared_ptr<SlotCounter> reserved_connections = std::make_shared<SlotCounter>(0);
  const std::shared_ptr<SlotCounter> requests = std::make_shared<SlotCounter>(0);
  const std::shared_ptr<AddressCounts> connections_by_address = std::make_shared<AddressCounts>();
  const std::shared_ptr<AddressCounts> requests_by_address = std::make_shared<AddressCounts>();
  const std::optional<std::vector<std::string>> tokens;
  const bool restricted;
  Dispatcher dispatch;
  MergeMiningCalls merge_mining;

  mutable Mutex merge_mining_mutex;
  MergeMiningLimits merge_mining_limits GUARDED_BY(merge_mining_mutex);
};

// Main listener: tokens are the cookie token, then the password when one was given.
IoResult<SocketAddress> start_rpc_server(const std::shared_ptr<Node>& node, const SocketAddress& address,
                                         const std::string& cookie_token, const std::optional<std::string>& password);
IoResult<SocketAddress> start_merge_mining_server(const std::shared_ptr<Node>& node, const SocketAddress& address,
                                                  bool local_exempt);

// Binds, builds the server record and starts the accept thread; the bound address, or the
// error of the bind or of the thread start. `configure` may replace the dispatcher or the
// merge-mining calls before the first connection is accepted.
IoResult<SocketAddress> spawn_rpc_listener(const std::shared_ptr<Node>& node, const SocketAddress& address,
                                           std::optional<std::vector<std::string>> tokens, bool restricted,
                                           bool local_exempt,
                                           const std::function<void(RpcServer&)>& configure = {});

// A connection slot, or an empty one when the listener is full (and, on the main listener, the
// request head already waiting holds no valid token or no reserved slot is free).
RpcSlot admit_rpc_connection(RpcServer& server, TcpStream& stream, const IpAddress& client);
// Answers 503 "too many RPC connections" with one non-blocking send and lets go.
void reject_busy_connection(TcpStream& stream);
// Reads, checks and answers the one request of an admitted connection, then closes it.
void handle_rpc_request(RpcServer& server, const IpAddress& client, RpcSlot connection_slot, TcpStream stream);

}  // namespace qmar::rpc
