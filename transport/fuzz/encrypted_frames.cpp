// The transport frames a reader takes from the wire, opened one by one or in runs over frame
// workers.
//
// Input: one byte of settings (bit 0: the reader has frame workers; bits 1-2: how it is
// read: 0 into a small room, 1 into a room of eight frames, 2 as one payload, 3 the rest of
// the input goes to the reader as it is, then read into a large room), then records of
// three bytes each: a plaintext size (u16 big-endian, taken modulo 65,520) and a flag byte
// (bit 0: the frame's tag is spoilt; bit 1: its length says less than a tag; a frame of no
// plaintext, only a tag, is refused like a spoilt one). The frames are
// sealed under the reader's key with nonces counting up and handed to the reader at once.
//
// The reader must hand out exactly the plaintext of the frames before the first spoilt one,
// in order, and then fail (or end cleanly when none is spoilt); raw input must not crash it.
#include <cstdlib>
#include <thread>

#include "platform/socket.h"
#include "transport/encrypted_connection.h"
#include "transport/frame_workers.h"
#include "transport/noise.h"

namespace {

using namespace qmar;

void check(bool ok) {
  if (!ok) std::abort();
}

// Made once for the process and never taken down: the fuzzer ends with it still running.
const std::shared_ptr<FrameWorkers>& workers() {
  static const std::shared_ptr<FrameWorkers> w = [] {
    auto made = std::make_shared<FrameWorkers>(4);
    for (int i = 0; i < 3; ++i) std::thread([made] { made->work(); }).detach();
    return made;
  }();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t settings = data[0];
  const bool fan_out = settings & 1;
  const int style = (settings >> 1) & 3;
  ByteSpan rest(data + 1, size - 1);

  auto keys = std::make_shared<noise::TransportKeys>();
  keys->receive = ByteArray<32>{7};
  auto pair = TcpStream::local_pair();
  if (!pair.ok()) return 0;
  EncryptedReader reader(DeadlineSocket::for_reading(std::move(pair->second), std::nullopt), keys);
  if (fan_out) reader.use_workers(workers());
  check(pair->first.shutdown(ShutdownHow::Write).ok());

  Bytes wire, expected;
  bool spoilt = false;
  if (style == 3) {
    wire.assign(rest.begin(), rest.end());
  } else {
    ChaCha20Poly1305 cipher(keys->receive);
    std::uint64_t nonce = 0;
    for (; rest.size() >= 3 && wire.size() < (4u << 20); rest = rest.subspan(3)) {
      const std::size_t n = ((std::size_t{rest[0]} << 8) | rest[1]) % (MAX_FRAME_PLAINTEXT + 1);
      const std::uint8_t flags = rest[2];
      Bytes plaintext(n);
      for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(nonce * 7 + i);
      const std::size_t ct_len = n + noise::TAG_LEN;
      const std::size_t at = wire.size();
      wire.resize(at + 2 + ct_len);
      check(cipher.seal_into(noise::chachapoly_nonce(nonce++), ByteSpan{}, plaintext, wire.data() + at + 2));
      wire[at] = static_cast<std::uint8_t>(ct_len >> 8);
      wire[at + 1] = static_cast<std::uint8_t>(ct_len);
      if (flags & 2) {
        wire[at] = 0;
        wire[at + 1] = static_cast<std::uint8_t>(flags % (noise::TAG_LEN + 1));
      } else if (flags & 1) {
        wire.back() ^= 0x80;
      }
      if ((flags & 3) || n == 0) {
        spoilt = true;
        break;
      }
      expected.insert(expected.end(), plaintext.begin(), plaintext.end());
    }
  }
  reader.receive_for_test(wire);

  Bytes got;
  bool failed = false;
  if (style == 2) {
    auto n = read_payload_encrypted(reader, got, expected.size() + (spoilt ? 1 : 0));
    failed = !n.ok();
  } else {
    Bytes room(style == 0 ? 1'000 : 8 * MAX_FRAME_PLAINTEXT);
    for (;;) {
      auto n = read_encrypted(reader, room);
      if (!n.ok()) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      check(*n <= room.size());
      got.insert(got.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  if (style == 3) {
    // Whatever came out, the reader either failed for good or saw a clean end.
    std::uint8_t one[1];
    if (failed) check(!read_encrypted(reader, one).ok());
    return 0;
  }
  if (style == 2) {
    check(failed == spoilt);
    if (!failed) check(got == expected);
    check(got.size() <= expected.size() && std::equal(got.begin(), got.end(), expected.begin()));
    return 0;
  }
  check(failed == spoilt);
  check(got == expected);
  return 0;
}
