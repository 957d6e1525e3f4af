// A relay database whose rows are not what the store wrote (a damaged disk, a file copied
// in from elsewhere): rows of any ids, hashes, envelopes, sizes and times put straight
// into its tables, then the store opened again over the file and served as peers use it.
// The store may refuse to open or refuse a request, with a text, but it must never crash,
// and what it serves must be what a peer may be sent: items as long as their rows say, in
// ascending order, and a page within its item and byte limits (a first item alone always
// fits).
//
// Input: records (at most 600) of a kind byte and its fields:
//   kind % 3 == 0, an item: a target byte (mod 8, 0 to 4 pick a mailbox, a room or a
//     stranger's id; else an id of target % 40 input bytes), a flag byte (bit 0: no envelope, bit 1:
//     a size of its own, 4 bytes signed, else the envelope's length; bit 2: a hash of its
//     own, else the envelope's hash; bit 3: expired), a u16 envelope length and bytes;
//   kind % 3 == 1, a fetch record: a target byte as above and 4 bytes of signed age;
//   kind % 3 == 2, the salt replaced: a byte of length and that many bytes.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/hash.h"
#include "relay/deposit.h"
#include "relay/fetch.h"
#include "relay/fuzz/relay_fuzz_input.h"
#include "relay/relay_store.h"
#include "wire/envelope.h"
#include "testing/temp_dir.h"

namespace {

using namespace qmar;

void check(bool ok) {
  if (!ok) std::abort();
}

using relay_fuzz::fuzz_limits;
using relay_fuzz::Reader;


const std::string& store_path() {
  static const std::string path = qmar::test::process_temp_dir() + "/relay.sqlite";
  return path;
}

void remove_store_files() {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((store_path() + suffix).c_str());
}

struct Owners {
  Ed25519Seed seeds[2];
  std::vector<OwnerProof> proofs;
  std::vector<Hash256> targets;
  Owners(const Hash256& salt, const Hash256& handshake) {
    seeds[0].fill(1);
    seeds[1].fill(2);
    for (const Ed25519Seed& seed : seeds) {
      OwnerProof p;
      p.key = ed25519_public_key(seed);
      p.signature = ed25519_sign(seed, build_relay_open_message(salt, handshake, p.key));
      proofs.push_back(p);
      targets.push_back(derive_relay_id(salt, derive_mailbox_address(p.key)));
    }
    targets.push_back(derive_chat_room_id(2, 1));
    targets.push_back(derive_swap_room_id(2, 2));
    targets.push_back(sha256(as_bytes("nobody's mailbox")));
  }
  std::vector<OwnerProof> all_entries() const {
    std::vector<OwnerProof> entries = proofs;
    for (std::size_t k = 2; k < 4; ++k) {
      OwnerProof room;
      room.key = targets[k].bytes;
      entries.push_back(room);
    }
    return entries;
  }
};

Bytes target_id(Reader& in, const Owners& owners) {
  const std::uint8_t t = in.byte();
  if (t % 8 < 5) return Bytes(owners.targets[t % 8].bytes.begin(), owners.targets[t % 8].bytes.end());
  const ByteSpan raw = in.take(t % 40);
  return Bytes(raw.begin(), raw.end());
}

// Each item served is as long as its row's size says, which is what the page was measured
// by; so the page is within its limits.
void check_page(RelayStore& store, const FetchPage& page) {
  check(page.items.size() <= MAX_PAGE_ITEMS);
  std::uint64_t bytes = 0;
  MutexLock lock(store.mutex());
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i > 0) check(page.items[i - 1].sequence < page.items[i].sequence);
    auto st = store.state().db.prepare("SELECT size FROM items WHERE seq = ?1");
    check(st.ok());
    st->bind(1, static_cast<std::int64_t>(page.items[i].sequence));
    check(st->step().value_or(false));
    // A negative size (which no write makes) reads as none.
    check(std::max<std::int64_t>(st->column_int(0), 0) == static_cast<std::int64_t>(page.items[i].envelope.size()));
    bytes += page.items[i].envelope.size();
  }
  check(page.items.size() <= 1 || bytes <= MAX_PAGE_BYTES);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Hash256 handshake = sha256(as_bytes("fuzz handshake"));
  const std::uint64_t now = 1'700'000'000;
  remove_store_files();
  Reader in{data, size};
  {
    auto opened = open_relay_store(store_path(), fuzz_limits(), now);
    check(opened.ok());
    RelayStore& store = **opened;
    const Owners owners(store.salt(), handshake);
    MutexLock lock(store.mutex());
    sqlite::Database& db = store.state().db;
    for (int rows = 0; rows < 600 && !in.empty(); ++rows) {
      switch (in.byte() % 3) {
        case 0: {
          const Bytes id = target_id(in, owners);
          const std::uint8_t flags = in.byte();
          const std::int64_t own_size = (flags & 2) != 0 ? in.i32() : 0;
          const std::size_t length = (std::size_t{in.byte()} << 8 | in.byte());
          const ByteSpan envelope = in.take(length);
          Hash256 hash = hash_envelope(envelope);
          if ((flags & 4) != 0) hash.bytes[0] ^= in.byte();
          const std::int64_t size_column = (flags & 2) != 0 ? own_size : static_cast<std::int64_t>(envelope.size());
          const std::int64_t expires = (flags & 8) != 0 ? static_cast<std::int64_t>(now) - 1 : static_cast<std::int64_t>(now) + 3600;
          const char* sql = (flags & 1) != 0
                                ? "INSERT OR IGNORE INTO items (relay_id, hash, size, received, expires) VALUES (?1, ?2, ?4, ?5, ?6)"
                                : "INSERT OR IGNORE INTO items (relay_id, hash, envelope, size, received, expires) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
          auto st = db.prepare(sql);
          check(st.ok());
          st->bind(1, id).bind(2, hash.span()).bind(4, size_column).bind(5, static_cast<std::int64_t>(now) - 60).bind(6, expires);
          if ((flags & 1) == 0) st->bind(3, envelope);
          (void)st->run();
          break;
        }
        case 1: {
          const Bytes id = target_id(in, owners);
          const std::int64_t at = static_cast<std::int64_t>(now) - in.i32();
          auto st = db.prepare("INSERT OR REPLACE INTO fetched (relay_id, at) VALUES (?1, ?2)");
          check(st.ok());
          st->bind(1, id).bind(2, at);
          (void)st->run();
          break;
        }
        case 2: {
          const ByteSpan salt = in.take(in.byte());
          auto st = db.prepare("UPDATE meta SET value = ?1 WHERE name = 'salt'");
          check(st.ok());
          st->bind(1, salt);
          (void)st->run();
          break;
        }
      }
    }
  }

  auto reopened = open_relay_store(store_path(), fuzz_limits(), now);
  if (!reopened.ok()) {
    check(!reopened.error().text().empty());
    return 0;
  }
  RelayStore& store = **reopened;
  const Owners owners(store.salt(), handshake);
  const std::vector<OwnerProof> entries = owners.all_entries();
  std::uint64_t cursor = 0;
  for (int pages = 0; pages < 4; ++pages) {
    auto page = fetch_mailboxes(store, entries, handshake, cursor, now);
    if (!page.ok()) {
      check(!page.error().text().empty());
      break;
    }
    check_page(store, *page);
    if (page->items.empty()) break;
    cursor = page->items.back().sequence;
  }
  (void)relay_status(store, handshake);
  const RelayOutcome o = deposit_envelope(store, IpAddress::v4({10, 0, 0, 1}), owners.targets[0],
                                          as_bytes("a fresh envelope"), 0, now);
  check(static_cast<std::uint8_t>(o) <= 9);
  (void)remove_relay_items(store, owners.proofs[0], handshake, std::vector<Hash256>{hash_envelope(as_bytes("a fresh envelope"))});
  {
    MutexLock lock(store.mutex());
    for (int sweeps = 0; sweeps < 8; ++sweeps) {
      auto swept = sweep_expired_items(store.state(), now + 2 * 86'400, FetchRecords::Prune,
                                       store.limits().fetch_window_secs);
      if (!swept.ok() || !*swept) break;
    }
  }
  return 0;
}
