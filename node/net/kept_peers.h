// The kept peers of --connect: a thread that redials each one that is not connected, with a
// pause that doubles up to ten minutes, and says on standard error when one connects, is
// lost or is dialled again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/socket_address.h"
#include "node/net/address_keys.h"
#include "node/net/node.h"

namespace qmar {

// The longest pause between two dials of a kept peer that can't be reached.
inline constexpr std::uint64_t KEPT_PEER_MAX_DELAY = 600;

struct KeptPeer {
  bool connected = false;
  std::uint64_t since = 0;
  std::uint64_t delay = 10;
  std::uint64_t next_try = 0;
};
using KeptPeers = std::map<SocketAddress, KeptPeer, SocketAddressLess>;

// Puts the address in the dialling set and starts a dial thread; false when it was already
// being dialled or the thread could not start (the address then leaves the set again).
bool dial_peer(const std::shared_ptr<Node>& node, const SocketAddress& address);

// One round at the clock's time: the lines it writes go to the node's log.
void kept_peers_round(const std::shared_ptr<Node>& node, KeptPeers& kept);

// Nothing for an empty list; else fills the kept-peer set and starts the "kept-peers" thread.
Status<IoError> start_kept_peers(const std::shared_ptr<Node>& node, const std::vector<SocketAddress>& addresses);

}  // namespace qmar
