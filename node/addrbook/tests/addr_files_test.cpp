/*
 * Checks how address books and anchor lists survive the trip through their files: what is kept,
 * what is dropped and what happens to files that can't be read. Most tests put bytes in a
 * temporary folder, through the save functions or by hand with an Encoder, then load them with a
 * fixed NOW and compare the book, the warnings and the files left behind. Keys and Warnings stand
 * in for the key source and the log, so a test can tell a key read from the file from a fresh one
 * and count the complaints. The last test kills a saving process instead, and checks that the file
 * it leaves is one whole book.
 */
#include "node/addrbook/addr_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <numeric>
#include <thread>

#include "platform/file.h"
#include "testing/temp_dir.h"

namespace qmar {
namespace {

constexpr std::uint16_t PORT = 8333;
constexpr std::uint64_t NOW = 1'800'000'000;

// Fills the key with consecutive bytes, so key_of(100) is 100, 101 and so on up to 131, and two
// different first bytes give keys that differ in every position.
ByteArray<32> key_of(std::uint8_t first) {
  ByteArray<32> k{};
  std::iota(k.begin(), k.end(), first);
  return k;
}

// Hands out keys 100.., 101.., so a test sees which fresh key a book got.
struct Keys {
  std::uint8_t next = 100;
  // The returned function points back at this object, so the Keys must outlive the load that draws
  // from it.
  KeySource source() {
    return [this] { return key_of(next++); };
  }
};

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = PORT) {
  return SocketAddress::ipv4({a, b, c, d}, port);
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}
// A file that can't be opened reads as no bytes, so a missing file shows up as a failed
// comparison.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

AddrBook sample_book(std::size_t count, const ByteArray<32>& key = key_of(1)) {
  AddrBook book(key, PORT);
  for (std::uint32_t i = 0; i < count; ++i) {
    SocketAddress a = v4(static_cast<std::uint8_t>(20 + i / 200), static_cast<std::uint8_t>(i % 200), 1, 1);
    book.insert_addresses({{a, NOW - i}}, v4(static_cast<std::uint8_t>(30 + i % 50), 1, 1, 1), NOW);
    if (i % 3 == 0) book.mark_address_good(a, NOW - 10 * i);
    if (i % 5 == 0) book.record_dial_attempt(a, NOW);
  }
  return book;
}

// With equal sizes, finding each saved address in the loaded book is enough to show that neither
// has an extra one. An ASSERT that fails here ends only this helper, not the test that called it.
void expect_same_entries(const AddrBook& loaded, const AddrBook& saved) {
  ASSERT_EQ(loaded.size(), saved.size());
  for (const auto& [a, e] : saved.entries()) {
    const AddrEntry* got = loaded.find(a);
    ASSERT_NE(got, nullptr) << a.to_string();
    AddrEntry want = e;
    want.last_try = 0;  // not kept in the file
    EXPECT_EQ(*got, want) << a.to_string();
  }
}

struct Warnings {
  std::vector<std::string> lines;
  WarningSink sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

TEST(AddrFiles, CurrentLayoutRoundTripsKeyAndSlots) {
  test::TempDir dir;
  std::string path = dir / "peers.dat";
  AddrBook book = sample_book(300);
  // The book need not keep all 300 addresses; this bound only makes sure the comparison below
  // covers a large one.
  ASSERT_GT(book.size(), 250u);
  ASSERT_TRUE(save_addr_book(book, path).ok());
  EXPECT_FALSE(path_exists(path + ".new"));
  Keys keys;
  Warnings w;
  AddrBook loaded = load_addr_book(path, PORT, NOW, keys.source(), w.sink());
  // Keys would have handed out key_of(100), so equality with key_of(1) shows the key came from the
  // file.
  EXPECT_EQ(loaded.key(), book.key());
  expect_same_entries(loaded, book);
  EXPECT_TRUE(w.lines.empty());
  // Saving the loaded book gives the same bytes.
  EXPECT_EQ(encode_peers_file(loaded), encode_peers_file(book));
}

TEST(AddrFiles, OlderLayoutIsRead) {
  // This layout begins with the entry count, with no magic or key before it, which is why the
  // loaded book is expected to hold the first fresh key. An entry is the address, its source, a
  // tried byte and an attempts byte.
  Encoder e;
  e.write_u32(2);
  write_peer_address(v4(1, 2, 3, 4), NOW - 50, e);
  e.write_bytes(Bytes{4, 9, 9});
  e.write_u8(7);  // any non-zero byte means tried
  e.write_u8(2);
  write_peer_address(v4(5, 6, 7, 8), NOW - 60, e);
  e.write_bytes(Bytes{4, 9, 8});
  e.write_u8(0);
  e.write_u8(1);
  test::TempDir dir;
  std::string path = dir / "peers.dat";
  write_bytes(path, e.bytes());
  Keys keys;
  AddrBook book = load_addr_book(path, PORT, NOW, keys.source(), {});
  EXPECT_EQ(book.key(), key_of(100));
  ASSERT_EQ(book.size(), 2u);
  const AddrEntry* tried = book.find(v4(1, 2, 3, 4));
  EXPECT_TRUE(tried->tried);
  // The layout has no field for the last success, so a tried entry takes its address time instead,
  // and an untried one gets 0.
  EXPECT_EQ(tried->last_success, NOW - 50);
  EXPECT_EQ(tried->attempts, 2);
  EXPECT_EQ(tried->source, (Bytes{4, 9, 9}));
  const AddrEntry* fresh = book.find(v4(5, 6, 7, 8));
  EXPECT_FALSE(fresh->tried);
  EXPECT_EQ(fresh->last_success, 0u);
}

TEST(AddrFiles, DamagedFilesGiveAnEmptyBookAndAreSetAside) {
  Bytes valid = encode_peers_file(sample_book(5));
  Bytes count_too_big = valid;
  // The count follows 4 bytes of magic and 32 of key, hence offset 36, low byte first: 0x01 + 0x50
  // * 256 = 20,481.
  count_too_big[36] = 0x01, count_too_big[37] = 0x50, count_too_big[38] = 0, count_too_big[39] = 0;  // 20,481
  Bytes long_source = encode_peers_file(AddrBook(key_of(1), PORT));
  {
    Encoder e;
    // Reuses the magic and key of an empty book's file, then writes one entry by hand that is well
    // formed except for its 18-byte source.
    e.write_raw(ByteSpan(long_source.data(), 36));
    e.write_u32(1);
    write_peer_address(v4(1, 2, 3, 4), NOW, e);
    e.write_bytes(Bytes(18, 4));
    e.write_u8(0);
    e.write_u8(0);
    e.write_u64(0);
    long_source = std::move(e).take();
  }
  Bytes magic_35(valid.begin(), valid.begin() + 35);
  struct Case {
    const char* name;
    Bytes bytes;
    bool second_key;  // a damaged current-layout file's key is not used either
  };
  const Case cases[] = {
      {"truncated", Bytes(valid.begin(), valid.end() - 3), true},
      {"count 20,481", count_too_big, true},
      {"source of 18 bytes", long_source, true},
      {"QAB2 but 35 bytes", magic_35, false},
      {"older layout cut short", Bytes{1, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    std::string path = dir / "peers.dat";
    write_bytes(path, c.bytes);
    Keys keys;
    Warnings w;
    AddrBook book = load_addr_book(path, PORT, NOW, keys.source(), w.sink());
    EXPECT_EQ(book.size(), 0u) << c.name;
    // The key shows how many the load drew, as Keys starts at 100: 101 means it drew twice and
    // kept the second. The cases holding a complete magic and key expect that; the two without
    // expect the first draw.
    EXPECT_EQ(book.key(), key_of(c.second_key ? 101 : 100)) << c.name;
    ASSERT_EQ(w.lines.size(), 1u) << c.name;
    EXPECT_NE(w.lines[0].find("damaged"), std::string::npos) << c.name;
    EXPECT_FALSE(path_exists(path)) << c.name;
    EXPECT_EQ(read_bytes(path + ".bad"), c.bytes) << c.name;
  }
}

TEST(AddrFiles, MissingFileIsSilentlyEmpty) {
  test::TempDir dir;
  Keys keys;
  Warnings w;
  AddrBook book = load_addr_book(dir / "peers.dat", PORT, NOW, keys.source(), w.sink());
  EXPECT_EQ(book.size(), 0u);
  EXPECT_TRUE(w.lines.empty());
}

TEST(AddrFiles, SizeLimitIsTwoMebibytes) {
  Bytes small = encode_peers_file(sample_book(3));
  // Tests both sides of the limit: a file of exactly the largest size loads, and one byte more is
  // set aside like a damaged one.
  for (std::uint64_t size : {PEERS_FILE_MAX_SIZE, PEERS_FILE_MAX_SIZE + 1}) {
    test::TempDir dir;
    std::string path = dir / "peers.dat";
    Bytes padded = small;
    padded.resize(size, 0xee);  // bytes after the last entry are ignored
    write_bytes(path, padded);
    Keys keys;
    Warnings w;
    AddrBook book = load_addr_book(path, PORT, NOW, keys.source(), w.sink());
    if (size == PEERS_FILE_MAX_SIZE) {
      EXPECT_EQ(book.size(), 3u);
      EXPECT_TRUE(w.lines.empty());
    } else {
      EXPECT_EQ(book.size(), 0u);
      EXPECT_EQ(w.lines.size(), 1u);
      EXPECT_TRUE(path_exists(path + ".bad"));
    }
  }
}

TEST(AddrFiles, PlacementRulesOnLoading) {
  AddrBook empty(key_of(1), PORT);
  // Two tried entries with one tried slot: the first keeps it, the second goes new.
  std::map<AddrSlot, SocketAddress> seen;
  SocketAddress first, second;
  // Tries addresses until two share a tried slot. The map keeps the first address seen for each
  // slot, so a failed emplace yields the earlier one through the iterator. The slots depend on the
  // book's key, so the file below must carry the same key_of(1) for the clash to happen on
  // loading.
  for (std::uint32_t i = 0;; ++i) {
    SocketAddress a = v4(static_cast<std::uint8_t>(20 + i / 250), static_cast<std::uint8_t>(i % 250), 1, 1);
    auto [it, fresh] = seen.emplace(empty.tried_slot(a), a);
    if (!fresh) {
      first = it->second, second = a;
      break;
    }
  }
  PeersFile file;
  std::vector<StoredAddr> entries = {
      {v4(9, 9, 9, 9), NOW + 1000, {4, 9, 9}, false, 0, 0},          // future: now
      {v4(9, 9, 9, 10), NOW - ADDR_MAX_AGE - 1, {4, 9, 9}, false, 0, 0},  // too old
      {v4(9, 9, 9, 9), NOW - 10, {4, 9, 9}, false, 1, 0},            // second occurrence
      {v4(10, 0, 0, 1), NOW, {4, 9, 9}, false, 0, 0},                 // private
      {v4(9, 9, 9, 11, 1), NOW, {4, 9, 9}, false, 0, 0},              // wrong port
      {first, NOW, {4, 1, 1}, true, 0, NOW + 5},
      {second, NOW, {4, 1, 2}, true, 0, NOW},
  };
  Encoder e;
  e.write_raw(as_bytes("QAB2"));
  e.write_array(key_of(1));
  e.write_u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& s : entries) encode_addr_entry(s, e);
  test::TempDir dir;
  std::string path = dir / "peers.dat";
  write_bytes(path, e.bytes());
  Keys keys;
  AddrBook book = load_addr_book(path, PORT, NOW, keys.source(), {});
  EXPECT_EQ(book.size(), 3u);
  EXPECT_EQ(book.find(v4(9, 9, 9, 9))->time, NOW);
  EXPECT_EQ(book.find(v4(9, 9, 9, 9))->attempts, 0);
  EXPECT_EQ(book.find(v4(9, 9, 9, 10)), nullptr);
  EXPECT_TRUE(book.find(first)->tried);
  EXPECT_EQ(book.find(first)->last_success, NOW);
  ASSERT_NE(book.find(second), nullptr);
  EXPECT_FALSE(book.find(second)->tried);
}

TEST(AddrFiles, Ipv4StaysIpv4) {
  AddrBook book(key_of(1), PORT);
  book.insert_addresses({{v4(1, 2, 3, 4), NOW}}, v4(5, 6, 7, 8), NOW);
  // Decodes the file without building a book, so the address family is checked as the decoder
  // returns it.
  auto file = decode_peers_file(encode_peers_file(book));
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->entries.size(), 1u);
  EXPECT_TRUE(file->entries[0].address.is_ipv4());
  EXPECT_EQ(file->entries[0].address, v4(1, 2, 3, 4));
}

TEST(AddrFiles, AnchorsRoundTripAndAreEmptiedOnReading) {
  test::TempDir dir;
  std::string path = dir / "anchors.dat";
  ByteArray<16> six{0x2a, 0x01};
  six[15] = 1;
  std::vector<SocketAddress> anchors = {v4(1, 2, 3, 4), SocketAddress::ipv6(six, 9)};
  ASSERT_TRUE(write_addr_list(path, anchors).ok());
  // A 4-byte count and 26 bytes for each address, IPv4 or IPv6, make 56.
  EXPECT_EQ(read_bytes(path).size(), 4u + 2 * 26);
  EXPECT_EQ(load_anchors(path, {}), anchors);
  // Loading overwrites the list with a zero count, so a second load finds no anchors.
  EXPECT_EQ(read_bytes(path), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(load_anchors(path, {}).empty());
}

TEST(AddrFiles, ThreeAnchorsGiveNoneAndTheFileIsStillEmptied) {
  test::TempDir dir;
  std::string path = dir / "anchors.dat";
  Encoder e;
  e.write_u32(3);
  for (std::uint8_t i = 1; i <= 3; ++i) write_peer_address(v4(1, 2, 3, i), 0, e);
  write_bytes(path, e.bytes());
  Warnings w;
  EXPECT_TRUE(load_anchors(path, w.sink()).empty());
  EXPECT_EQ(read_bytes(path), (Bytes{0, 0, 0, 0}));
  // Two anchors load in the test above, but three make the whole list refused; the original bytes
  // move to the .bad file while the main one is still emptied.
  EXPECT_EQ(read_bytes(path + ".bad"), e.bytes());
  EXPECT_EQ(w.lines.size(), 1u);
}

// A writer killed at any moment of a save leaves the old file or the new one, whole.
TEST(AddrFiles, KillDuringSaveLeavesAWholeFile) {
  test::TempDir dir;
  std::string path = dir / "peers.dat";
  // The two books have different keys, so the key alone tells which save the surviving file came
  // from.
  AddrBook small = sample_book(40, key_of(1));
  AddrBook large = sample_book(2000, key_of(2));
  ASSERT_TRUE(save_addr_book(small, path).ok());
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it can't run on into the rest of the test; only the
      // kill ends it.
      for (int i = 0;; ++i) (void)save_addr_book(i % 2 ? small : large, path);
    }
    // The delay grows from 5 to 82 ms over the twelve rounds, so the kill lands at different
    // points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    Keys keys;
    Warnings w;
    AddrBook loaded = load_addr_book(path, PORT, NOW, keys.source(), w.sink());
    // The message is evaluated only when the check fails, so lines[0] is not touched while the
    // list is empty.
    EXPECT_TRUE(w.lines.empty()) << w.lines[0];
    if (loaded.key() == small.key()) {
      expect_same_entries(loaded, small);
    } else {
      ASSERT_EQ(loaded.key(), large.key());
      expect_same_entries(loaded, large);
    }
  }
}

}  // namespace
}  // namespace qmar
