// Bringing TCP connections into existence: the listeners with their accept threads, and
// outbound dials. Each connection holds a slot reservation and runs on a session thread.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
#include "common/socket_address.h"
#include "node/net/node.h"
#include "platform/io_error.h"
#include "platform/socket.h"

namespace qmar {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT = std::chrono::seconds(10);

// Binds, starts the accept thread and returns the bound address (the real port for port 0).
// An IPv6 listener on a real IPv6 address records its port in ipv6_port.
IoResult<SocketAddress> listen_on(const std::shared_ptr<Node>& node, const SocketAddress& address);
// An IPv6-only listener, so that it can share its port number with an IPv4 listener;
// "not an IPv6 address" for an IPv4 or IPv4-mapped address.
IoResult<SocketAddress> listen_on_ipv6(const std::shared_ptr<Node>& node, const SocketAddress& address);
// The failure text starts with "failed to spawn thread" when the thread cannot be created.
Status<IoError> spawn_accept_loop(const std::shared_ptr<Node>& node, TcpListener listener);
void p2p_accept_thread(std::shared_ptr<Node> node, TcpListener listener);

// Ok once the TCP connection exists and its session thread runs: "that peer is banned",
// "connection limit reached", the connect error, or the failure to start the session thread.
// `settled`, when given, runs once: when the session registers its peer or ends without
// one, or before the call returns when no session was started.
Status<IoError> connect_peer(const std::shared_ptr<Node>& node, const SocketAddress& target,
                             std::function<void()> settled = {});

// A dial for the discovery and kept-peers code. The address stays in the dialling set until
// its session registers the peer or ends: through the handshake and the hello (up to 10 s)
// the connection is in neither the peers map nor anywhere else the discovery thread looks,
// and without the entry its group would not be kept from a second outbound slot, nor the
// connection counted toward the outbound target.
void dial_thread(std::shared_ptr<Node> node, SocketAddress target);

}  // namespace qmar
