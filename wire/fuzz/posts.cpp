// Feeds arbitrary envelopes to the room-post and swap-board checks. The first 17 bytes
// choose the check and its arguments:
//   byte 0: bit 0 swap board (else chat room), bits 1-2 network (taken mod 3),
//           bits 3-5 room index (0 to 7, so rooms that do not exist are tried too),
//           bit 6 the minimum-time flag
//   bytes 1-8: now, bytes 9-16: minimum time (u64 little-endian)
// The rest is the envelope. Whatever decodes must encode back to the same bytes, and a
// post the check accepts must be the one decoded.
#include <cstdlib>

#include "wire/post_text.h"
#include "wire/room_post.h"
#include "wire/swap_post.h"

namespace {

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  if (size < 17) return 0;
  const std::uint8_t selector = data[0];
  const bool swap = selector & 1;
  const auto network = static_cast<std::uint8_t>(((selector >> 1) & 3) % 3);
  const auto room = static_cast<std::uint8_t>((selector >> 3) & 7);
  const bool check_min_time = selector & 0x40;
  const std::uint64_t now = read_u64(data + 1);
  const std::uint64_t min_time = read_u64(data + 9);
  const ByteSpan envelope(data + 17, size - 17);

  if (swap) {
    auto decoded = decode_exact(envelope, decode_swap_board_message);
    if (decoded.ok() && encode_swap_board_message(*decoded) != Bytes(envelope.begin(), envelope.end()))
      std::abort();
    auto checked = check_swap_board_message(envelope, network, room, now, check_min_time, min_time);
    if (checked.ok() && !(decoded.ok() && *checked == *decoded)) std::abort();
    if (checked.ok() && checked->network != network) std::abort();
  } else {
    auto decoded = decode_exact(envelope, decode_room_message);
    if (decoded.ok() && encode_room_message(*decoded) != Bytes(envelope.begin(), envelope.end()))
      std::abort();
    auto checked = check_room_message(envelope, network, room, now, check_min_time, min_time);
    if (checked.ok() && !(decoded.ok() && *checked == *decoded)) std::abort();
    if (checked.ok() && checked->kind == ROOM_KIND_TEXT && !check_post_text(as_bytes(checked->text)))
      std::abort();
    // The text rules on their own, over the raw envelope.
    (void)check_post_text(envelope);
  }
  return 0;
}
