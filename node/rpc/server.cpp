#include "node/rpc/server.h"

#include <chrono>
#include <exception>
#include <iterator>
#include <thread>

#include "node/rpc/http_io.h"
#include "node/rpc/merge_mining_methods.h"

namespace qmar::rpc {
namespace {

constexpr const char* BUSY_MESSAGE = "too many RPC connections; try again shortly";

RequestRefusal refusal(std::string message, std::int32_t code, std::uint16_t status) {
  return RequestRefusal{std::move(message), code, status};
}

// Looks for a complete head with a valid token among the bytes already waiting, without
// taking any of them out of the stream: two peeks, the second after 2 ms.
bool waiting_head_has_token(const RpcServer& server, TcpStream& stream) {
  std::uint8_t buffer[8192];
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    IoResult<std::size_t> n = stream.recv_now(buffer, /*peek=*/true);
    if (!n || *n < 4) continue;
    const ByteSpan seen(buffer, *n);
    const std::optional<std::size_t> at = find_blank_line(seen);
    if (!at) continue;
    Result<HttpRequestHead, RequestRefusal> head = parse_http_request(seen.first(*at), seen.subspan(*at + 4));
    if (!head) return false;
    return check_rpc_token(*head, *server.tokens);
  }
  return false;
}

void run_rpc_connection(std::shared_ptr<RpcServer> server, IpAddress client, RpcSlot slot, TcpStream stream) {
  // A stop ends the reading of a request still coming in, and leaves the writing: the
  // call that asked for the stop still gets its answer.
  std::optional<CutAtStop> cut = server->node->stop_cuts->hold(stream, ShutdownHow::Read);
  handle_rpc_request(*server, client, std::move(slot), std::move(stream));
}

void run_rpc_accept_loop(std::shared_ptr<RpcServer> server, std::shared_ptr<TcpListener> listener) {
  Node& node = *server->node;
  while (!node.is_stopping()) {
    IoResult<Accepted> accepted = listener->accept();
    if (!accepted) {
      // Nothing waiting: wait at most 5 ms for the next connection (so the stop flag is
      // seen within 5 ms), but take it the moment it comes rather than after a fixed sleep.
      if (accepted.error().kind() == IoError::Kind::WouldBlock)
        listener->wait_for_connection(std::chrono::milliseconds(5));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    TcpStream stream = std::move(accepted->stream);
    const IpAddress client = canonical_ip(accepted->peer);
    RpcSlot slot = admit_rpc_connection(*server, stream, client);
    if (!slot.held()) {
      reject_busy_connection(stream);
      continue;
    }
    IoResult<TcpStream> duplicate = stream.try_clone();
    // The body owns the stream and the slot; a thread that never starts drops both with it.
    auto owned = std::make_shared<std::tuple<RpcSlot, TcpStream>>(std::move(slot), std::move(stream));
    Status<IoError> started = node.threads.start("RPC connection", [server, client, owned]() mutable {
      run_rpc_connection(server, client, std::move(std::get<0>(*owned)), std::move(std::get<1>(*owned)));
    });
    if (!started && duplicate) reject_busy_connection(*duplicate);
  }
}

// The merge-mining listener's routing, after the request slot is held.
std::pair<std::uint16_t, Json> route_merge_mining(RpcServer& server, const IpAddress& client, const Bytes& body) {
  bool local_exempt;
  {
    MutexLock lock(server.merge_mining_mutex);
    local_exempt = server.merge_mining_limits.local_exempt;
  }
  Result<Json, std::string> request = parse_request_body(body);
  if (!request) return {400, error_envelope(CODE_PARSE_ERROR, request.error())};
  Json id = nullptr;
  Json params = nullptr;
  const Json* method = nullptr;
  if (request->is_object()) {
    if (auto it = request->find("id"); it != request->end()) id = *it;
    // Moved out, not copied: the parsed request is thrown away after the call, and a body
    // of many small values takes far more memory parsed than its bytes.
    if (auto it = request->find("params"); it != request->end()) params = std::move(*it);
    if (auto it = request->find("method"); it != request->end()) method = &*it;
  }
  std::optional<MergeMiningMethod> which;
  if (method && method->is_string()) {
    const std::string& m = method->get_ref<const std::string&>();
    if (m == "merge_mining_submit_solution") which = MergeMiningMethod::SubmitSolution;
    if (m == "merge_mining_get_aux_block") which = MergeMiningMethod::GetAuxBlock;
    if (m == "merge_mining_get_chain_id") which = MergeMiningMethod::GetChainId;
  }
  if (!which) return {200, error_response(id, "unknown method")};
  Node& node = *server.node;
  if (*which == MergeMiningMethod::SubmitSolution && !server.merge_mining.aux_blob_is_cached(node, params))
    return {200, error_response(id, "unknown or expired aux block")};

  const auto rate_limited = [&id] {
    Json e = Json::object();
    e["error"] = Json{{"code", CODE_RATE_LIMITED}, {"message", "too many calls: slow down"}};
    e["id"] = id;
    e["jsonrpc"] = "2.0";
    return std::pair<std::uint16_t, Json>{429, std::move(e)};
  };
  {
    MutexLock lock(server.merge_mining_mutex);
    MergeMiningLimits& limits = server.merge_mining_limits;
    const MonotonicTime now = node.clock.monotonic();
    const bool exempt = limits.local_exempt && is_loopback_address(client);
    const auto index = static_cast<std::size_t>(*which);
    AddressRateLimits& mine = address_rate_limits(limits, client, now);
    if (!take_rate_token(mine.buckets[index], now)) return rate_limited();
    if (!exempt && !take_rate_token(limits.shared[index], now)) return rate_limited();
  }

  Result<Json, std::string> answer = std::string();
  switch (*which) {
    case MergeMiningMethod::GetChainId: answer = server.merge_mining.get_chain_id(node); break;
    case MergeMiningMethod::GetAuxBlock: answer = server.merge_mining.get_aux_block(node, params); break;
    case MergeMiningMethod::SubmitSolution:
      answer = server.merge_mining.submit_solution(node, params, canonical_ip(client), local_exempt);
      break;
  }
  if (!answer) return {200, error_response(id, answer.error())};
  Json ok = Json::object();
  ok["id"] = id;
  ok["jsonrpc"] = "2.0";
  ok["result"] = std::move(*answer);
  return {200, std::move(ok)};
}

std::pair<std::uint16_t, Json> route_main(RpcServer& server, const Bytes& body) {
  Result<Json, std::string> request = parse_request_body(body);
  if (!request) return {400, error_envelope(CODE_PARSE_ERROR, request.error())};
  const Json* method = nullptr;
  Params params;
  if (request->is_object()) {
    if (auto it = request->find("method"); it != request->end() && it->is_string()) method = &*it;
    if (auto it = request->find("params"); it != request->end() && it->is_array())
      params.assign(std::make_move_iterator(it->begin()), std::make_move_iterator(it->end()));  // as above
  }
  if (!method) return {400, error_envelope(CODE_INVALID_REQUEST, "missing method")};
  CallResult result = server.dispatch(server.node, method->get_ref<const std::string&>(), params);
  if (!result) return {400, error_envelope(result.error().code, result.error().message)};
  Json ok = Json::object();
  ok["error"] = nullptr;
  ok["result"] = std::move(*result);
  return {200, std::move(ok)};
}

}  // namespace

RpcServer::RpcServer(std::shared_ptr<Node> node_, std::optional<std::vector<std::string>> tokens_, bool restricted_,
                     bool local_exempt)
    : node(std::move(node_)),
      tokens(std::move(tokens_)),
      restricted(restricted_),
      dispatch(dispatch_rpc_method),
      merge_mining(restricted_ ? p2pool_merge_mining_calls() : MergeMiningCalls{}),
      merge_mining_limits(local_exempt, node->clock.monotonic()) {}

IoResult<SocketAddress> spawn_rpc_listener(const std::shared_ptr<Node>& node, const SocketAddress& address,
                                           std::optional<std::vector<std::string>> tokens, bool restricted,
                                           bool local_exempt, const std::function<void(RpcServer&)>& configure) {
  ListenOptions options;
  options.backlog = 128;
  // An IPv4-mapped address (::ffff:127.0.0.1) can only be bound by a socket that also
  // takes IPv4; every other IPv6 address is bound IPv6-only.
  options.ipv6_only = !(!address.is_ipv4() && canonical_ip(address).family == IpAddress::Family::V4);
  auto listener = std::make_shared<TcpListener>(QMAR_TRY(TcpListener::bind(address, options)));
  const SocketAddress bound = QMAR_TRY(listener->local_address());
  auto server = std::make_shared<RpcServer>(node, std::move(tokens), restricted, local_exempt);
  if (configure) configure(*server);
  Status<IoError> started = node->threads.start("RPC accept", [server, listener] { run_rpc_accept_loop(server, listener); });
  if (!started) return Err{spawn_failure(started.error())};
  return bound;
}

IoResult<SocketAddress> start_rpc_server(const std::shared_ptr<Node>& node, const SocketAddress& address,
                                         const std::string& cookie_token, const std::optional<std::string>& password) {
  std::vector<std::string> tokens{cookie_token};
  if (password) tokens.push_back(*password);
  return spawn_rpc_listener(node, address, std::move(tokens), /*restricted=*/false, /*local_exempt=*/false);
}

IoResult<SocketAddress> start_merge_mining_server(const std::shared_ptr<Node>& node, const SocketAddress& address,
                                                  bool local_exempt) {
  return spawn_rpc_listener(node, address, std::nullopt, /*restricted=*/true, local_exempt);
}

RpcSlot admit_rpc_connection(RpcServer& server, TcpStream& stream, const IpAddress& client) {
  if (server.restricted) {
    AddressSlot address_slot = acquire_address_slot(server.connections_by_address, client, CONNECTIONS_PER_ADDRESS);
    if (!address_slot.held()) return RpcSlot();
    if (!try_take_count(*server.connections, CONNECTION_LIMIT)) return RpcSlot();  // the address slot goes back
    return RpcSlot(server.connections, std::move(address_slot));
  }
  if (try_take_count(*server.connections, CONNECTION_LIMIT))
    return RpcSlot(server.connections, AddressSlot());
  if (!server.tokens || !waiting_head_has_token(server, stream)) return RpcSlot();
  if (!try_take_count(*server.reserved_connections, RESERVED_CONNECTION_LIMIT)) return RpcSlot();
  return RpcSlot(server.reserved_connections, AddressSlot());
}

void reject_busy_connection(TcpStream& stream) {
  const std::string bytes = http_response_bytes(503, write_json(error_envelope(CODE_SERVER, BUSY_MESSAGE)));
  (void)stream.send_now(as_bytes(bytes));
  (void)stream.shutdown(ShutdownHow::Write);
  std::uint8_t sink[4096];
  for (int i = 0; i < 16; ++i) {
    IoResult<std::size_t> n = stream.recv_now(sink);
    if (!n || *n == 0) break;
  }
}

void handle_rpc_request(RpcServer& server, const IpAddress& client, RpcSlot connection_slot, TcpStream stream) {
  Node& node = *server.node;
  const Clock& clock = node.clock;
  RpcSlot request_slot;
  bool answered = false;
  const auto answer = [&](std::uint16_t status, const Json& value) {
    answered = true;
    connection_slot.release();
    // The request is over once its answer is out: a client that calls again at once on a
    // new connection must not find its own finished call still counted. The slot goes back
    // before the send that completes the answer, since the client may call again the
    // moment it has read it, before this thread runs again.
    const bool written = write_http_response(stream, clock, status, value, [&] { request_slot.release(); },
                                             [&node] { return node.is_stopping(); });
    if (written) drain_after_response(stream, clock);
    stream.close();
  };
  const auto refuse = [&](const RequestRefusal& r) { answer(r.status, error_envelope(r.code, r.message)); };
  // A request that throws (memory the system won't give, for its body, its parsing or its
  // call) fails that request alone: its caller is told unless an answer is already under
  // way, and the connection closes as after any answer, rather than the whole node ending
  // under every other caller and peer.
  try {
    const ByteSource head_source = stream_source(stream, clock, clock.monotonic() + std::chrono::seconds(1));
    Result<RawHead, RequestRefusal> raw = read_head(head_source);
    if (!raw) return refuse(raw.error());
    Result<HttpRequestHead, RequestRefusal> parsed = parse_http_request(raw->head, raw->body_prefix);
    if (!parsed) return refuse(parsed.error());
    const HttpRequestHead& head = *parsed;
    if (head.method != "POST") return refuse(refusal("use POST", CODE_INVALID_REQUEST, 405));
    if (server.tokens) {
      if (!check_rpc_token(head, *server.tokens))
        return refuse(refusal("missing or wrong RPC token", CODE_SERVER, 401));
    } else if (head.has_origin || !head.json_content_type) {
      return refuse(refusal("web pages may not call this server; send Content-Type: application/json",
                            CODE_INVALID_REQUEST, 403));
    }
    if (!head.content_length) return refuse(refusal("Content-Length is required", CODE_INVALID_REQUEST, 411));
    const std::uint64_t limit = server.restricted ? MERGE_MINING_BODY_LIMIT : MAIN_BODY_LIMIT;
    if (*head.content_length > limit) return refuse(refusal("request body too large", CODE_INVALID_REQUEST, 413));

    AddressSlot address_slot;
    if (server.restricted) {
      address_slot = acquire_address_slot(server.requests_by_address, client, REQUESTS_PER_ADDRESS);
      if (!address_slot.held())
        return refuse(refusal("too many connections from this address; try again shortly", CODE_SERVER, 503));
    }
    if (!try_take_count(*server.requests, REQUEST_LIMIT)) {
      address_slot.release();
      return refuse(refusal(BUSY_MESSAGE, CODE_SERVER, 503));
    }
    request_slot = RpcSlot(server.requests, std::move(address_slot));
    connection_slot.release();

    if (head.expect_continue && *head.content_length > 0 && head.body_prefix.empty()) {
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      bool ok = static_cast<bool>(stream.set_write_timeout(std::chrono::seconds(30)));
      std::size_t sent = 0;
      while (ok && sent < CONTINUE.size()) {
        IoResult<std::size_t> n = stream.send(as_bytes(CONTINUE.substr(sent)));
        ok = n && *n > 0;
        if (ok) sent += *n;
      }
      if (!ok) {
        request_slot.release();
        return refuse(refusal("request too slow", CODE_INVALID_REQUEST, 408));
      }
    }

    const auto body_time = server.restricted ? std::chrono::seconds(2) : std::chrono::seconds(30);
    Result<Bytes, RequestRefusal> body = read_body_until(stream_source(stream, clock, clock.monotonic() + body_time),
                                                         head.body_prefix, *head.content_length);
    if (!body) {
      request_slot.release();
      return refuse(body.error());
    }
    if (node.is_stopping()) return refuse(refusal("the node is stopping", CODE_SERVER, 503));

    const auto [status, value] =
        server.restricted ? route_merge_mining(server, client, *body) : route_main(server, *body);
    answer(status, value);
  } catch (const std::exception& e) {
    node.log(std::string("RPC: a request failed inside the node: ") + e.what() +
             (answered ? "; its answer was cut\n" : "; answered with an internal error\n"));
    if (!answered) answer(500, error_envelope(CODE_SERVER, std::string("internal error: ") + e.what()));
  }
}

}  // namespace qmar::rpc
