// The table of ways a peer breaks the protocol once its session runs: every message kind
// sent malformed, answers nobody asked for, requests of things the node lacks, and blocks
// that break the rules, each with what the node must do about it: drop the message and go
// on, end the session, or ban the sender. Nothing may make the node fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/socket_address.h"
#include "consensus/block.h"
#include "wire/message.h"

namespace qmar {

enum class Answer : std::uint8_t {
  Dropped,  // the session goes on: a ping sent afterwards is answered
  Closed,   // the node ends the session; the same address may come back at once
  Banned,   // the node ends the session and refuses the address from then on
};
const char* answer_name(Answer answer);

struct MisbehaviourCase {
  std::string name;
  std::vector<Bytes> frames;  // whole message frames, sent in order into the encrypted stream
  Answer expected = Answer::Dropped;
  std::uint64_t ban_seconds = 0;  // for Banned: 600, or 86,400 for failed work
};

// A message of the kind with every field at its default.
Message default_message(MessageKind kind);

// The table. `blocks` are at least two valid blocks on genesis that the node does not hold.
std::vector<MisbehaviourCase> misbehaviour_table(std::uint32_t magic, const std::vector<Block>& blocks);

// Plays one case against the node from `from` (a loopback address of the case's own) and
// reports what the node did.
Answer play_case(const SocketAddress& node, const SocketAddress& from, std::uint32_t magic,
                 const MisbehaviourCase& c);

}  // namespace qmar
