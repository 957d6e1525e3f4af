// peers.dat as read at start: either layout, any bytes. Nothing may crash; a file that
// decodes is placed into a book whose slots and entries agree, and the book saved again
// decodes to the same entries.
#include <cstdlib>

#include "node/addrbook/addr_files.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  auto file = decode_peers_file(ByteSpan(data, size));
  if (!file.ok()) return 0;
  constexpr std::uint64_t now = 1'800'000'000;
  ByteArray<32> key = file->key ? *file->key : ByteArray<32>{};
  for (std::uint16_t rule : {std::uint16_t{0}, std::uint16_t{8333}}) {
    AddrBook book(key, rule);
    for (int pass = 0; pass < 2; ++pass) {
      for (const StoredAddr& s : file->entries) {
        if (s.tried != (pass == 0)) continue;
        AddrEntry e;
        e.source = s.source;
        e.time = s.time;
        e.last_success = s.last_success;
        e.attempts = s.attempts;
        e.tried = s.tried;
        (void)book.restore(s.address, e, now);
      }
    }
    check(book.slots().size() == book.size());
    for (const auto& [a, e] : book.entries()) {
      auto slot = book.slots().find(e.slot);
      check(slot != book.slots().end() && slot->second == a);
      check(e.tried == (e.slot.table == 1));
    }
    auto again = decode_peers_file(encode_peers_file(book));
    check(again.ok() && again->key == key && again->entries.size() == book.size());
    (void)book.sample_addresses(1000, now, 7);
    (void)book.pick_dial_address({}, {}, now, 7, true);
  }
  return 0;
}
