// A reader that is assigned over must wipe the plaintext it still holds before that memory
// goes back to the allocator. The test watches the buffer's release through the replaced
// operator delete of allocation_watch.h, which copies out what the block holds at that moment.
#include <gtest/gtest.h>

#include <cstring>

#include "transport/encrypted_connection.h"
#include "transport/tests/allocation_watch.h"
#include "transport/tests/test_support.h"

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
  ASSERT_LE(held.size(), 64u);
  ASSERT_EQ(std::memcmp(held.data(), secret.data(), secret.size()), 0);

  RawPair other_pair = raw_pair();
  EncryptedReader other(DeadlineSocket::for_reading(std::move(other_pair.far), std::nullopt), k.responder);
  const std::size_t size = held.size();
  watch_release(held.data(), size);
  reader = std::move(other);
  stop_watching_release();

  ASSERT_TRUE(watched_block_released()) << "the old plaintext buffer was not released";
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(watched_block_bytes()[i], 0) << "byte " << i << " left unwiped";
}

}  // namespace
}  // namespace qmar
