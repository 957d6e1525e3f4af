// The receive path after the handshake, as a session reads a peer: transport frames off the
// stream, decrypted, and message frames (header, payload, checksum, decoding) out of the
// plaintext, over an in-memory connection whose other end writes what the input describes.
//
// Input: one byte of settings (bits 0-1: the peer's protocol, 29 + value mod 3; bits 2-3:
// the caller's maximum, 64, 65,536 or 4,000,000 bytes), then records of one byte of kind,
// a u16 little-endian length and that many bytes:
//   kind 0 (and 4 and up): a transport frame sealed as the peer would, around the bytes
//                          (cut to 65,519; none gives a frame too short to open);
//   kind 1: the bytes as they are, straight onto the wire;
//   kind 2: a sealed frame whose tag is broken;
//   kind 3: a sealed frame under a nonce the reader does not expect.
// Nothing may crash. A reader that failed inside a transport frame refuses every later
// read; a clean close is reported as one, and only while the reader is sound; every frame
// header read decodes to what it encodes.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/crypto.h"
#include "node/net/frame_io.h"
#include "platform/socket.h"
#include "transport/encrypted_connection.h"

namespace {

using namespace qmar;

constexpr std::uint32_t MAGIC = 0x52524d51;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint8_t take(const std::uint8_t*& p, std::size_t& left) {
  if (left == 0) return 0;
  --left;
  return *p++;
}

void append_sealed(Bytes& wire, const noise::Key& key, std::uint64_t nonce, ByteSpan plaintext, bool break_tag) {
  Bytes ct = chacha20poly1305_seal(key, noise::chachapoly_nonce(nonce), {}, plaintext);
  if (break_tag) ct.back() ^= 0x01;
  wire.push_back(static_cast<std::uint8_t>(ct.size() >> 8));
  wire.push_back(static_cast<std::uint8_t>(ct.size()));
  wire.insert(wire.end(), ct.begin(), ct.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t settings = data[0];
  const std::uint32_t protocol = 29 + (settings & 3) % 3;
  static constexpr std::uint64_t MAXIMA[] = {64, 65'536, 4'000'000, 4'000'000};
  const std::uint64_t caller_maximum = MAXIMA[(settings >> 2) & 3];

  noise::Key key;
  key.fill(0x5a);
  Bytes wire;
  std::uint64_t nonce = 0;
  const std::uint8_t* p = data + 1;
  std::size_t left = size - 1;
  while (left > 0) {
    const std::uint8_t kind = take(p, left);
    std::size_t len = take(p, left);
    len |= std::size_t{take(p, left)} << 8;
    len = std::min(len, left);
    ByteSpan bytes(p, len);
    p += len;
    left -= len;
    switch (kind) {
      case 1:
        wire.insert(wire.end(), bytes.begin(), bytes.end());
        break;
      case 2:
        append_sealed(wire, key, nonce++, bytes.first(std::min(bytes.size(), MAX_FRAME_PLAINTEXT)), true);
        break;
      case 3:
        append_sealed(wire, key, nonce + 1, bytes.first(std::min(bytes.size(), MAX_FRAME_PLAINTEXT)), false);
        break;
      default:
        append_sealed(wire, key, nonce++, bytes.first(std::min(bytes.size(), MAX_FRAME_PLAINTEXT)), false);
        break;
    }
  }

  auto pair = TcpStream::local_pair();
  check(pair.ok());
  TcpStream near = std::move(pair->first);
  TcpStream far = std::move(pair->second);
  TcpStream stopper = far.try_clone().value();
  std::thread peer([&near, &wire] {
    ByteSpan rest(wire);
    while (!rest.empty()) {
      auto n = near.send(rest);
      if (!n.ok()) break;  // the reader gave up and closed its end
      rest = rest.subspan(*n);
    }
    near.close();
  });

  auto keys = std::make_shared<const noise::TransportKeys>(noise::Key{}, key);
  EncryptedReader reader(DeadlineSocket::for_reading(std::move(far), std::nullopt), keys);
  for (int i = 0; i < 64; ++i) {
    const bool was_failed = reader.failed();
    auto m = read_frame(reader, MAGIC, caller_maximum, protocol);
    if (m.ok()) {
      check(!was_failed);
      continue;
    }
    const FrameError& e = m.error();
    (void)e.debug();
    if (was_failed) {
      check(e.kind() == FrameError::Kind::Io && e.io_error().kind() == IoError::Kind::InvalidData);
      break;
    }
    if (e.kind() == FrameError::Kind::Closed) {
      check(!reader.failed());
      auto again = read_frame(reader, MAGIC, caller_maximum, protocol);
      check(!again.ok() && again.error().kind() == FrameError::Kind::Closed);
      break;
    }
    if (e.kind() == FrameError::Kind::Io && !reader.failed()) break;  // the stream ended inside a message
  }
  // End the peer's writes whatever the reader left unread.
  (void)stopper.shutdown(ShutdownHow::Both);
  peer.join();

  // The frame header decoder on its own, over the first bytes of the input.
  if (size >= 1 + FrameHeader::SIZE) {
    ByteArray<FrameHeader::SIZE> raw;
    std::copy(data + 1, data + 1 + FrameHeader::SIZE, raw.begin());
    FrameHeader h = FrameHeader::decode(raw);
    check(h.encode() == raw);
  }
  return 0;
}
