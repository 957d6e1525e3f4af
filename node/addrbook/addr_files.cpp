/*
 * Turns the address book and the anchor list into bytes and back, and loads and saves them as
 * files. Loading runs from a size-capped read through a decoder to AddrBook::restore, so the
 * book's own rules decide which stored entries get in. A read ends in one of four outcomes, and
 * both loaders turn each into a usable result instead of passing an error up. Oversized files and
 * damaged peers files are renamed away, while a damaged anchor file is copied, because the live
 * one is emptied after a completed read. Saving encodes the whole content in memory before the
 * atomic replace starts.
 */
#include "node/addrbook/addr_files.h"

#include <algorithm>
#include <cstring>

#include "platform/file.h"
#include "wire/payload_records.h"

namespace qmar {
namespace {

// Opens the current layout: these 4 bytes, then the 32-byte key, so the entry count starts at
// offset 36.
constexpr std::uint8_t MAGIC[4] = {'Q', 'A', 'B', '2'};

// The read order must match encode_addr_entry, since nothing in the bytes labels a field. The flag
// decides just whether the final u64 is present.
DecodeResult<StoredAddr> decode_entry(Decoder& d, bool with_last_success) {
  auto peer = read_peer_address(d);
  if (!peer.ok()) return Err{std::move(peer).error()};
  StoredAddr out;
  out.address = peer->address;
  out.time = peer->time;
  auto source = d.read_bytes(ADDR_SOURCE_MAX);
  if (!source.ok()) return Err{std::move(source).error()};
  out.source = std::move(*source);
  auto tried = d.read_u8();
  if (!tried.ok()) return Err{tried.error()};
  out.tried = *tried != 0;
  auto attempts = d.read_u8();
  if (!attempts.ok()) return Err{attempts.error()};
  out.attempts = *attempts;
  if (with_last_success) {
    auto last = d.read_u64();
    if (!last.ok()) return Err{last.error()};
    out.last_success = *last;
  } else {
    // 0 is the book's mark for "never connected", so it suits an entry that was not tried.
    out.last_success = out.tried ? out.time : 0;
  }
  return out;
}

DecodeResult<std::vector<StoredAddr>> read_entries(Decoder& d, bool with_last_success) {
  auto count = d.read_len(ADDR_BOOK_CAPACITY);
  if (!count.ok()) return Err{count.error()};
  std::vector<StoredAddr> out;
  // Each entry takes at least 32 bytes, so a count the data can't hold is not reserved for.
  out.reserve(std::min<std::size_t>(*count, d.remaining() / 32));
  // The loop runs to the stored count, not to the reserved size. Data that ends early makes
  // decode_entry fail, and the whole list is then dropped rather than returned in part.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto entry = decode_entry(d, with_last_success);
    if (!entry.ok()) return Err{std::move(entry).error()};
    out.push_back(std::move(*entry));
  }
  return out;
}

enum class ReadOutcome { Read, Missing, TooLarge, Failed };

// The whole file when it is at most `max` bytes.
ReadOutcome read_small_file(const std::string& path, std::uint64_t max, Bytes& out, OsError& error) {
  // This check turns away a huge file before it is opened or a buffer is made for it. Missing can
  // come from either call, as the file may vanish between them.
  auto size = file_size(path);
  if (!size.ok()) {
    error = size.error();
    return error.not_found() ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  if (*size > max) return ReadOutcome::TooLarge;
  auto fd = open_for_reading(path);
  if (!fd.ok()) {
    error = fd.error();
    return error.not_found() ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  // One byte more than allowed shows a file that grew since its size was read.
  out.assign(static_cast<std::size_t>(max) + 1, 0);
  auto got = read_up_to(fd->get(), out.data(), out.size());
  if (!got.ok()) {
    error = got.error();
    return ReadOutcome::Failed;
  }
  // With a max of 4,096 the buffer holds 4,097 bytes: getting 4,096 is a full but allowed file,
  // getting 4,097 means it is too large.
  if (*got > max) return ReadOutcome::TooLarge;
  out.resize(*got);
  return ReadOutcome::Read;
}

void set_aside(const std::string& path, const WarningSink& warn, const std::string& why) {
  std::string bad = path + ".bad";
  // The rename is tried even without a warning sink. Its result changes only the message, so the
  // caller starts without the file either way.
  auto moved = rename_file(path, bad);
  if (warn) {
    if (moved.ok()) {
      warn(path + " " + why + "; moved it to " + bad + " and starting without it\n");
    } else {
      warn(path + " " + why + " and could not be moved aside (" + moved.error().text() +
           "); starting without it\n");
    }
  }
}

}  // namespace

void encode_addr_entry(const StoredAddr& entry, Encoder& e) {
  write_peer_address(entry.address, entry.time, e);
  e.write_bytes(entry.source);
  e.write_u8(entry.tried ? 1 : 0);
  e.write_u8(entry.attempts);
  e.write_u64(entry.last_success);
}

DecodeResult<StoredAddr> decode_addr_entry(Decoder& d) { return decode_entry(d, true); }
DecodeResult<StoredAddr> decode_old_addr_entry(Decoder& d) { return decode_entry(d, false); }
DecodeResult<std::vector<StoredAddr>> read_addr_entries(Decoder& d) { return read_entries(d, true); }
DecodeResult<std::vector<StoredAddr>> read_old_addr_entries(Decoder& d) { return read_entries(d, false); }

DecodeResult<PeersFile> decode_peers_file(ByteSpan bytes) {
  PeersFile out;
  // A file with the magic but under 36 bytes lacks a full key and falls through to the older
  // layout. There the same four bytes are taken as the entry count, which in either byte order is
  // over 800 million against a limit of 20,480, so it is reported as damaged.
  if (bytes.size() >= 36 && std::memcmp(bytes.data(), MAGIC, 4) == 0) {
    ByteArray<32> key{};
    std::memcpy(key.data(), bytes.data() + 4, 32);
    out.key = key;
    Decoder d(bytes.subspan(36));
    auto entries = read_addr_entries(d);
    if (!entries.ok()) return Err{std::move(entries).error()};
    out.entries = std::move(*entries);
    return out;
  }
  Decoder d(bytes);
  auto entries = read_old_addr_entries(d);
  if (!entries.ok()) return Err{std::move(entries).error()};
  out.entries = std::move(*entries);
  return out;
}

Bytes encode_peers_file(const AddrBook& book) {
  Encoder e(40 + book.size() * 64);
  e.write_raw(ByteSpan(MAGIC, 4));
  e.write_array(book.key());
  e.write_u32(static_cast<std::uint32_t>(book.size()));
  for (const auto& [address, entry] : book.entries()) {
    // The slot and last_try are not stored. The slot can be worked out again from the key, address
    // and source, and load_addr_book leaves last_try at 0, so a dial wait does not carry over a
    // restart.
    StoredAddr s{address, entry.time, entry.source, entry.tried, entry.attempts, entry.last_success};
    encode_addr_entry(s, e);
  }
  return std::move(e).take();
}

DecodeResult<std::vector<SocketAddress>> decode_addr_list(ByteSpan bytes) {
  Decoder d(bytes);
  auto count = d.read_len(MAX_ANCHORS);
  if (!count.ok()) return Err{count.error()};
  std::vector<SocketAddress> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto peer = read_peer_address(d);
    if (!peer.ok()) return Err{std::move(peer).error()};
    out.push_back(peer->address);
  }
  return out;
}

Bytes encode_addr_list(const std::vector<SocketAddress>& addresses) {
  Encoder e(4 + 26 * addresses.size());
  e.write_u32(static_cast<std::uint32_t>(addresses.size()));
  // The time is written as 0 because decode_addr_list keeps just the address.
  for (const auto& a : addresses) write_peer_address(a, 0, e);
  return std::move(e).take();
}

AddrBook load_addr_book(const std::string& path, std::uint16_t port_rule, std::uint64_t now,
                        const KeySource& fresh_key, const WarningSink& warn) {
  // Made before the read because several exits below return it, and because its key also serves a
  // file in the older layout, which carries none.
  AddrBook empty(fresh_key(), port_rule);
  Bytes bytes;
  OsError error;
  switch (read_small_file(path, PEERS_FILE_MAX_SIZE, bytes, error)) {
    case ReadOutcome::Missing:
      return empty;
    case ReadOutcome::TooLarge:
      set_aside(path, warn, "is larger than 2 MiB");
      return empty;
    case ReadOutcome::Failed:
      if (warn) warn(path + " could not be read (" + error.text() + "); starting with an empty address book\n");
      return empty;
    case ReadOutcome::Read:
      break;
  }
  auto file = decode_peers_file(bytes);
  if (!file.ok()) {
    set_aside(path, warn, "is damaged");
    bool current = bytes.size() >= 36 && std::memcmp(bytes.data(), MAGIC, 4) == 0;
    // A damaged file's key is not trusted: the next book gets yet another one.
    return current ? AddrBook(fresh_key(), port_rule) : empty;
  }
  AddrBook book(file->key ? *file->key : empty.key(), port_rule);
  // Tried entries go first. An address listed both as tried and as new then keeps its tried entry
  // once that is placed, because restore skips an address already in the book.
  for (int pass = 0; pass < 2; ++pass) {
    bool want_tried = pass == 0;
    for (const StoredAddr& s : file->entries) {
      if (s.tried != want_tried) continue;
      AddrEntry e;
      e.source = s.source;
      e.time = s.time;
      e.last_success = s.last_success;
      e.attempts = s.attempts;
      e.tried = s.tried;
      (void)book.restore(s.address, std::move(e), now);
    }
  }
  return book;
}

OsStatus save_addr_book(const AddrBook& book, const std::string& path) {
  return replace_file_atomically(path, encode_peers_file(book));
}

OsStatus write_addr_list(const std::string& path, const std::vector<SocketAddress>& addresses) {
  return replace_file_atomically(path, encode_addr_list(addresses));
}

std::vector<SocketAddress> load_anchors(const std::string& path, const WarningSink& warn) {
  Bytes bytes;
  OsError error;
  switch (read_small_file(path, ANCHORS_FILE_MAX_SIZE, bytes, error)) {
    case ReadOutcome::Missing:
      return {};
    case ReadOutcome::TooLarge:
      set_aside(path, warn, "is larger than 4 KiB");
      return {};
    case ReadOutcome::Failed:
      if (warn) warn(path + " could not be read (" + error.text() + "); starting without anchors\n");
      return {};
    case ReadOutcome::Read:
      break;
  }
  // The decoded list stays in memory, so emptying the file below does not lose the anchors for
  // this start.
  auto list = decode_addr_list(bytes);
  if (!list.ok()) {
    // Kept for a look; the live file is emptied below like any other.
    (void)replace_file_atomically(path + ".bad", bytes);
    if (warn) warn(path + " is damaged; kept a copy as " + path + ".bad and starting without anchors\n");
  }
  (void)write_addr_list(path, {});
  if (!list.ok()) return {};
  return std::move(*list);
}

}  // namespace qmar
