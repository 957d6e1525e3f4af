// Drives a relay store with what peers send it: deposits, fetches and removals built from
// arbitrary bytes, with sweeps and clock steps between them. The store may refuse anything,
// but it must never crash, and after every operation its totals must agree with the file.
//
// The input is a list of operations, each one byte of kind and its arguments:
//   0 deposit: target (1 byte), nonce (1 byte), envelope length (2 bytes) and bytes
//   1 fetch:   entries (1 byte: bit k names target k), cursor (1 byte)
//   2 remove:  owner (1 byte), hashes of the last deposits (1 byte count)
//   3 sweep, 4 the clock moves on by a day, 5 status
// Targets: two owners' mailboxes, an unowned mailbox, a chat room, a swap room.
#include <cstdlib>
#include <vector>

#include "relay/deposit.h"
#include "relay/fetch.h"
#include "relay/fuzz/relay_fuzz_input.h"
#include "relay/relay_store.h"
#include "wire/envelope.h"

namespace {

using namespace qmar;

using relay_fuzz::fuzz_limits;
using relay_fuzz::Reader;

std::int64_t file_int(RelayStore& store, const char* sql) {
  MutexLock lock(store.mutex());
  auto st = store.state().db.prepare(sql);
  if (!st.ok() || !st->step().value_or(false)) std::abort();
  return st->column_int(0);
}

void check_totals(RelayStore& store) {
  const std::int64_t items = file_int(store, "SELECT COUNT(*) FROM items");
  const std::int64_t bytes = file_int(store, "SELECT COALESCE(SUM(size), 0) FROM items");
  const std::int64_t records = file_int(store, "SELECT COUNT(*) FROM fetched");
  MutexLock lock(store.mutex());
  const RelayState& s = store.state();
  if (static_cast<std::int64_t>(s.stored_items) != items || static_cast<std::int64_t>(s.stored_bytes) != bytes ||
      static_cast<std::int64_t>(s.fetch_records) != records)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  static const Hash256 handshake = sha256(as_bytes("fuzz handshake"));
  std::uint64_t now = 1'700'000'000;
  auto opened = open_relay_store(":memory:", fuzz_limits(), now);
  if (!opened.ok()) std::abort();
  RelayStore& store = **opened;

  Ed25519Seed seeds[2];
  seeds[0].fill(1);
  seeds[1].fill(2);
  std::vector<OwnerProof> proofs;
  std::vector<Hash256> targets;
  for (const Ed25519Seed& seed : seeds) {
    OwnerProof p;
    p.key = ed25519_public_key(seed);
    p.signature = ed25519_sign(seed, build_relay_open_message(store.salt(), handshake, p.key));
    proofs.push_back(p);
    targets.push_back(derive_relay_id(store.salt(), derive_mailbox_address(p.key)));
  }
  targets.push_back(sha256(as_bytes("nobody's mailbox")));
  targets.push_back(derive_chat_room_id(2, 1));
  targets.push_back(derive_swap_room_id(2, 2));
  std::vector<Hash256> deposited;

  Reader in{data, size};
  for (int ops = 0; ops < 64 && !in.empty(); ++ops) {
    switch (in.byte() % 6) {
      case 0: {
        const Hash256& to = targets[in.byte() % targets.size()];
        const std::uint64_t nonce = in.byte();
        const std::size_t length = (std::size_t{in.byte()} << 8 | in.byte()) % 24'000;
        const ByteSpan envelope = in.take(length);
        const IpAddress sender = IpAddress::v4({10, 0, 0, static_cast<std::uint8_t>(ops)});
        const RelayOutcome o = deposit_envelope(store, sender, to, envelope, nonce, now);
        if (static_cast<std::uint8_t>(o) > 9 || o == RelayOutcome::NoRelay || o == RelayOutcome::StoreFailure)
          std::abort();
        deposited.push_back(hash_envelope(envelope));
        break;
      }
      case 1: {
        const std::uint8_t mask = in.byte();
        std::vector<OwnerProof> entries;
        if (mask & 1) entries.push_back(proofs[0]);
        if (mask & 2) entries.push_back(proofs[1]);
        for (int k = 3; k < 5; ++k) {
          if (mask & (1 << k)) {
            OwnerProof room;
            room.key = targets[k].bytes;
            entries.push_back(room);
          }
        }
        if (mask & 0x80) entries.push_back(OwnerProof{});
        auto page = fetch_mailboxes(store, entries, handshake, in.byte(), now);
        if (!page.ok() || page->items.size() > MAX_PAGE_ITEMS) std::abort();
        for (std::size_t i = 1; i < page->items.size(); ++i)
          if (page->items[i - 1].sequence >= page->items[i].sequence) std::abort();
        break;
      }
      case 2: {
        const OwnerProof& proof = proofs[in.byte() % 2];
        const std::size_t count = std::min<std::size_t>(in.byte(), deposited.size());
        const std::vector<Hash256> hashes(deposited.end() - static_cast<std::ptrdiff_t>(count), deposited.end());
        if (!remove_relay_items(store, proof, handshake, hashes).ok()) std::abort();
        break;
      }
      case 3: {
        MutexLock lock(store.mutex());
        if (!sweep_expired_items(store.state(), now, FetchRecords::Prune, store.limits().fetch_window_secs).ok())
          std::abort();
        break;
      }
      case 4:
        now += 86'400;
        break;
      case 5:
        if (relay_status(store, handshake).stamp_bits > MAX_STAMP_BITS) std::abort();
        break;
    }
    check_totals(store);
  }
  return 0;
}
