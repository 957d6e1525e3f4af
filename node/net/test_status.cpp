/*
 * Renders a node's peers, slots, seed count and note flag as text, and publishes it by writing a
 * sibling file and renaming that over the target. The seed lock is held only while the seeds are
 * counted, so the lines need not describe one single moment.
 */
#include "node/net/test_status.h"

#include <cstdio>

namespace qmar {

std::string format_test_status(const Node& node) {
  std::string out;
  const std::vector<PeerSnapshot> peers = snapshot_peers(node);
  for (const PeerSnapshot& p : peers) {
    out += "peer " + std::to_string(p.peer_id) + " " + p.address.to_string() + (p.inbound ? " inbound " : " outbound ") +
           std::to_string(p.protocol) + (p.client ? " client\n" : " node\n");
  }
  const SlotCounts slots = node.slot_table->counts();
  out += "slots inbound " + std::to_string(slots.inbound) + " outbound " + std::to_string(slots.outbound) +
         " pending " + std::to_string(slots.pending) + "\n";
  // Counts the same snapshot as the peer lines above, so the two agree.
  out += "peers " + std::to_string(peers.size()) + "\n";
  std::size_t seeds = 0;
  {
    MutexLock lock(node.seed_mutex);
    seeds = node.seed_addresses.size();
  }
  out += "seeds " + std::to_string(seeds) + "\n";
  out += std::string("note pending ") + (node.daily_note.note_pending_today(node.unix_now()) ? "1" : "0") + "\n";
  return out;
}

void write_test_status(const Node& node, const std::string& path) {
  const std::string text = format_test_status(node);
  const std::string fresh = path + ".new";
  std::FILE* f = std::fopen(fresh.c_str(), "wb");
  if (f == nullptr) return;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closing flushes buffered bytes, so a failed close counts like a short write: the rename is
  // skipped and the file at path stays.
  if (std::fclose(f) != 0 || !written) return;
  (void)std::rename(fresh.c_str(), path.c_str());
}

}  // namespace qmar
