// A reader that is assigned over must wipe the plaintext it still holds before that memory
// goes back to the allocator. The test watches the buffer's release through a replaced
// operator delete, which copies out what the block holds at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "transport/encrypted_connection.h"
#include "transport/tests/test_support.h"

namespace {

std::atomic<const void*> g_watched{nullptr};
std::size_t g_watched_size = 0;
unsigned char g_seen[64];
std::atomic<bool> g_seen_release{false};

void note_release(void* p) {
  if (p != nullptr && p == g_watched.load()) {
    std::memcpy(g_seen, p, g_watched_size);
    g_seen_release = true;
    g_watched = nullptr;
  }
}

}  // namespace

void operator delete(void* p) noexcept {
  note_release(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_release(p);
  std::free(p);
}
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

namespace qmar {
namespace {

using namespace test_support;

TEST(EncryptedReaderMove, AssignmentWipesThePlaintextItReplaces) {
  KeyPairs k = in_memory_keys();
  RawPair p = raw_pair();
  EncryptedReader reader(DeadlineSocket::for_reading(std::move(p.far), std::nullopt), k.responder);
  const std::string secret = "a private chat message, in plaintext";
  send_all(p.near, seal_frame(k.initiator->send, 0, as_bytes(secret)));
  // A small destination leaves the rest of the frame in the reader's buffer.
  std::uint8_t first[4];
  ASSERT_EQ(read_encrypted(reader, first).value(), 4u);
  const Bytes& held = reader.plaintext_for_test();
  ASSERT_EQ(held.size(), secret.size());
  ASSERT_LE(held.size(), sizeof g_seen);
  ASSERT_EQ(std::memcmp(held.data(), secret.data(), secret.size()), 0);

  RawPair other_pair = raw_pair();
  EncryptedReader other(DeadlineSocket::for_reading(std::move(other_pair.far), std::nullopt), k.responder);
  g_watched_size = held.size();
  g_seen_release = false;
  g_watched = held.data();
  reader = std::move(other);
  g_watched = nullptr;

  ASSERT_TRUE(g_seen_release.load()) << "the old plaintext buffer was not released";
  for (std::size_t i = 0; i < g_watched_size; ++i) EXPECT_EQ(g_seen[i], 0) << "byte " << i << " left unwiped";
}

}  // namespace
}  // namespace qmar
