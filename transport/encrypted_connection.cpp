#include "transport/encrypted_connection.h"

#include <algorithm>
#include <cstring>

#include "common/tags.h"

namespace qmar {

namespace reason {
constexpr const char* UNKNOWN_PATTERN = "unknown pattern";
constexpr const char* NOT_A_HANDSHAKE = "not a Quillmar encrypted handshake";
constexpr const char* NOT_ACCEPTED = "another network, version or key";
constexpr const char* UNEXPECTED_PAYLOAD = "unexpected handshake payload";
constexpr const char* COULD_NOT_WRITE = "could not write";
constexpr const char* NO_PEER_KEY = "no key from the other side";
constexpr const char* NOT_FINISHED = "not finished";
}  // namespace reason

// ---- Errors ----

std::string HandshakeError::text() const {
  switch (kind_) {
    case Kind::Io: return "connection: " + io_.text();
    case Kind::Handshake: return "the encrypted handshake failed (" + std::string(reason_) + ")";
    case Kind::Randomness: return "the system's randomness failed";
  }
  return "the encrypted handshake failed";
}

std::string HandshakeError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + io_.debug() + ")";
    case Kind::Handshake: return "Handshake(\"" + std::string(reason_) + "\")";
    case Kind::Randomness: return "Randomness";
  }
  return "Unknown";
}

// ---- Keys and set-up ----

Result<StaticKeypair, HandshakeError> generate_static_keypair() {
  // The random source aborts the process rather than return weak bytes, so
  // HandshakeError::randomness() has no path here on this platform.
  X25519Secret secret = random_array<32>();
  StaticKeypair kp = derive_static_keypair(secret);
  secure_wipe(secret.data(), secret.size());
  return kp;
}

StaticKeypair derive_static_keypair(const X25519Secret& secret) {
  StaticKeypair kp;
  kp.secret = secret;
  kp.public_key = x25519_public_key(secret);
  return kp;
}

ByteArray<NOISE_PROLOGUE_SIZE> build_noise_prologue(std::uint32_t network_magic, std::uint32_t version) {
  ByteArray<NOISE_PROLOGUE_SIZE> p{};
  const std::string& tag = tags::P2P_NOISE_V1().name();
  std::memcpy(p.data(), tag.data(), 17);
  for (int i = 0; i < 4; ++i) {
    p[17 + i] = static_cast<std::uint8_t>(network_magic >> (8 * i));
    p[21 + i] = static_cast<std::uint8_t>(version >> (8 * i));
  }
  return p;
}

Result<std::unique_ptr<noise::HandshakeState>, HandshakeError> build_noise_handshake(
    std::string_view protocol_name, noise::Role role, const StaticKeypair& local_static,
    ByteSpan prologue) {
  if (protocol_name != noise::PROTOCOL_NAME) return Err{HandshakeError::handshake(reason::UNKNOWN_PATTERN)};
  return std::make_unique<noise::HandshakeState>(role, local_static.secret, local_static.public_key,
                                                 prologue);
}

// ---- Handshake ----

namespace {

Status<HandshakeError> read_handshake_message(DeadlineSocket& socket, noise::HandshakeState& state) {
  std::uint8_t len_bytes[2];
  if (auto r = read_exact_with_deadline(socket, len_bytes); !r) return Err{HandshakeError::io(r.error())};
  std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
  if (len == 0 || len > MAX_HANDSHAKE_MESSAGE) return Err{HandshakeError::handshake(reason::NOT_A_HANDSHAKE)};
  std::uint8_t message[MAX_HANDSHAKE_MESSAGE];
  if (auto r = read_exact_with_deadline(socket, std::span(message, len)); !r)
    return Err{HandshakeError::io(r.error())};
  // Every refusal of the state machine (a tag that fails under another prologue, a key
  // that is a low-order point, a message too short) reads the same to the caller.
  auto payload = state.read_message(ByteSpan(message, len));
  if (!payload) return Err{HandshakeError::handshake(reason::NOT_ACCEPTED)};
  if (!payload->empty()) return Err{HandshakeError::handshake(reason::UNEXPECTED_PAYLOAD)};
  return {};
}

Status<HandshakeError> write_handshake_message(DeadlineSocket& socket, noise::HandshakeState& state) {
  auto message = state.write_message(ByteSpan{});
  if (!message || message->size() > MAX_HANDSHAKE_MESSAGE)
    return Err{HandshakeError::handshake(reason::COULD_NOT_WRITE)};
  // Length and message go out as one buffer.
  std::uint8_t buf[2 + MAX_HANDSHAKE_MESSAGE];
  buf[0] = static_cast<std::uint8_t>(message->size() >> 8);
  buf[1] = static_cast<std::uint8_t>(message->size());
  std::memcpy(buf + 2, message->data(), message->size());
  if (auto r = write_all_with_deadline(socket, ByteSpan(buf, 2 + message->size())); !r)
    return Err{HandshakeError::io(r.error())};
  return {};
}

Result<EncryptedConnection, HandshakeError> finish_handshake(DeadlineSocket read_socket,
                                                             DeadlineSocket send_socket,
                                                             const noise::HandshakeState& state) {
  const auto& rs = state.remote_static();
  if (!rs) return Err{HandshakeError::handshake(reason::NO_PEER_KEY)};
  auto keys = state.split();
  if (!keys) return Err{HandshakeError::handshake(reason::NOT_FINISHED)};
  auto transport = std::make_shared<const noise::TransportKeys>(*keys);
  std::shared_ptr<WriteDeadline> write_deadline = send_socket.write_deadline();
  return EncryptedConnection{EncryptedReader(std::move(read_socket), transport),
                             EncryptedWriter(std::move(send_socket), transport), *rs,
                             state.handshake_hash(), std::move(write_deadline)};
}

// Both handles are owned here: on any failure they close as the function returns, and
// the send form gives up its WriteDeadline share.
Result<EncryptedConnection, HandshakeError> run_handshake(noise::Role role, DeadlineSocket read_socket,
                                                          DeadlineSocket send_socket,
                                                          const StaticKeypair& key,
                                                          std::uint32_t network_magic,
                                                          std::uint32_t version) {
  auto prologue = build_noise_prologue(network_magic, version);
  auto state = QMAR_TRY(build_noise_handshake(noise::PROTOCOL_NAME, role, key, prologue));
  if (role == noise::Role::Responder) {
    QMAR_CHECK(read_handshake_message(read_socket, *state));
    QMAR_CHECK(write_handshake_message(send_socket, *state));
    QMAR_CHECK(read_handshake_message(read_socket, *state));
  } else {
    QMAR_CHECK(write_handshake_message(send_socket, *state));
    QMAR_CHECK(read_handshake_message(read_socket, *state));
    QMAR_CHECK(write_handshake_message(send_socket, *state));
  }
  return finish_handshake(std::move(read_socket), std::move(send_socket), *state);
}

}  // namespace

Result<EncryptedConnection, HandshakeError> respond_handshake(DeadlineSocket read_socket,
                                                              DeadlineSocket send_socket,
                                                              const StaticKeypair& identity,
                                                              std::uint32_t network_magic,
                                                              std::uint32_t version) {
  return run_handshake(noise::Role::Responder, std::move(read_socket), std::move(send_socket),
                       identity, network_magic, version);
}

Result<EncryptedConnection, HandshakeError> initiate_handshake(DeadlineSocket read_socket,
                                                               DeadlineSocket send_socket,
                                                               const StaticKeypair& dial_key,
                                                               std::uint32_t network_magic,
                                                               std::uint32_t version) {
  return run_handshake(noise::Role::Initiator, std::move(read_socket), std::move(send_socket),
                       dial_key, network_magic, version);
}

// ---- Connection set-up ----

namespace {

Result<EncryptedConnection, HandshakeError> set_up(noise::Role role, TcpStream stream, const StaticKeypair& key,
                                                   const HandshakeSettings& settings) {
  auto clone = stream.try_clone();
  if (!clone) return Err{HandshakeError::io(clone.error())};
  DeadlineSocket read_form = DeadlineSocket::for_reading(std::move(clone).value(), settings.deadline);
  DeadlineSocket send_form =
      DeadlineSocket::for_sending(std::move(stream), std::make_shared<WriteDeadline>(settings.deadline));
  EncryptedConnection c = QMAR_TRY(run_handshake(role, std::move(read_form), std::move(send_form), key,
                                                 settings.network_magic, settings.version));
  // The handshake is over, and so is its deadline: nothing of it may cut a later read or
  // write short.
  if (auto cleared = clear_handshake_deadline(c.reader.socket()); !cleared) {
    close_deadline_socket(c.writer.socket());
    close_deadline_socket(c.reader.socket());
    return Err{HandshakeError::io(cleared.error())};
  }
  c.write_deadline->set(std::nullopt);
  return c;
}

}  // namespace

Result<EncryptedConnection, HandshakeError> accept_and_handshake(TcpStream stream,
                                                                 const StaticKeypair& identity,
                                                                 const HandshakeSettings& settings) {
  return set_up(noise::Role::Responder, std::move(stream), identity, settings);
}

Result<EncryptedConnection, HandshakeError> dial_and_handshake(TcpStream stream, const StaticKeypair& dial_key,
                                                               const HandshakeSettings& settings) {
  return set_up(noise::Role::Initiator, std::move(stream), dial_key, settings);
}

// ---- Transport ----

EncryptedReader& EncryptedReader::operator=(EncryptedReader&& other) noexcept {
  if (this != &other) {
    secure_wipe(m_plaintext.data(), m_plaintext.size());
    m_plaintext = std::move(other.m_plaintext);
    m_position = other.m_position;
    m_inbox = std::move(other.m_inbox);
    m_in_start = other.m_in_start;
    m_in_end = other.m_in_end;
    m_socket = std::move(other.m_socket);
    m_transport = std::move(other.m_transport);
    // The receive key goes with the transport: a reader that kept its own would open the
    // other's frames under the wrong key.
    m_cipher = std::move(other.m_cipher);
    m_counter = other.m_counter;
    m_failed = other.m_failed;
  }
  return *this;
}

namespace {

IoError invalid_data(const char* text) { return IoError(IoError::Kind::InvalidData, text); }

constexpr const char* ALREADY_FAILED = "the encrypted connection already failed";
constexpr const char* USED_UP = "connection used up";

}  // namespace

// Receives until at least `need` bytes of the current frame are buffered (need <= the
// buffer's size), moving the frame's start to the front first when it would not fit. Used
// inside a frame only: every failure, the end of the stream included, is final.
Status<IoError> fill_inbox(EncryptedReader& r, std::size_t need) {
  if (r.m_in_end - r.m_in_start >= need) return {};
  if (r.m_inbox.size() - r.m_in_start < need) {
    std::memmove(r.m_inbox.data(), r.m_inbox.data() + r.m_in_start, r.m_in_end - r.m_in_start);
    r.m_in_end -= r.m_in_start;
    r.m_in_start = 0;
  }
  while (r.m_in_end - r.m_in_start < need) {
    auto n = read_before_handshake_deadline(
        r.m_socket, std::span(r.m_inbox.data() + r.m_in_end, r.m_inbox.size() - r.m_in_end));
    if (!n) {
      const IoError& e = n.error();
      if (e.kind() == IoError::Kind::Interrupted) continue;
      // As in read_exact_with_deadline: a system time-out under the deadline goes round
      // for the deadline check to report.
      if (e.kind() == IoError::Kind::TimedOut && e.os_code() != 0 && r.m_socket.handshake_deadline())
        continue;
      return Err{n.error()};
    }
    if (*n == 0) return Err{IoError(IoError::Kind::UnexpectedEof, "failed to fill whole buffer")};
    r.m_in_end += *n;
  }
  return {};
}

IoResult<std::size_t> read_encrypted(EncryptedReader& r, std::span<std::uint8_t> dest) {
  if (r.m_failed) return Err{invalid_data(ALREADY_FAILED)};
  if (dest.empty()) return std::size_t{0};
  if (r.m_position == r.m_plaintext.size()) {
    if (r.m_inbox.empty()) r.m_inbox.resize(ENCRYPTED_READ_BUFFER);
    if (r.m_in_start == r.m_in_end) {
      // Nothing buffered: wait for the next frame with one read of whatever has come, so
      // that a clean close between frames is the end of the stream rather than an error.
      r.m_in_start = r.m_in_end = 0;
      for (;;) {
        auto n = read_before_handshake_deadline(r.m_socket, r.m_inbox);
        if (n) {
          if (*n == 0) return std::size_t{0};
          r.m_in_end = *n;
          break;
        }
        const IoError& e = n.error();
        if (e.kind() == IoError::Kind::Interrupted) continue;
        // A system time-out under the handshake deadline is that deadline passing: go round
        // and let the deadline check say so.
        if (e.kind() == IoError::Kind::TimedOut && e.os_code() != 0 && r.m_socket.handshake_deadline())
          continue;
        return Err{n.error()};  // the reader stays usable
      }
    }
    // From here on every error leaves the stream inside a frame: the reader fails.
    r.m_failed = true;
    QMAR_CHECK(fill_inbox(r, 2));
    const std::uint8_t* head = r.m_inbox.data() + r.m_in_start;
    std::size_t len = (std::size_t{head[0]} << 8) | head[1];
    if (len <= noise::TAG_LEN) return Err{invalid_data("encrypted frame too short")};
    QMAR_CHECK(fill_inbox(r, 2 + len));
    const ByteSpan ciphertext(r.m_inbox.data() + r.m_in_start + 2, len);
    r.m_in_start += 2 + len;
    if (r.m_in_start == r.m_in_end) r.m_in_start = r.m_in_end = 0;
    std::size_t plain_len = len - noise::TAG_LEN;
    if (dest.size() >= plain_len && r.m_counter != noise::MAX_NONCE) {
      // The whole frame fits the caller's buffer: open it there and skip the copy. A frame
      // whose tag fails leaves those bytes zeroed.
      if (!r.m_cipher.open_into(noise::chachapoly_nonce(r.m_counter), ByteSpan{}, ciphertext, dest.data()))
        return Err{invalid_data("encrypted frame failed to decrypt")};
      ++r.m_counter;
      r.m_failed = false;
      return plain_len;
    }
    secure_wipe(r.m_plaintext.data(), r.m_plaintext.size());
    r.m_plaintext.resize(plain_len);
    r.m_position = r.m_plaintext.size();  // nothing to hand out unless the frame opens
    if (!r.m_cipher.open_into(noise::chachapoly_nonce(r.m_counter), ByteSpan{}, ciphertext,
                              r.m_plaintext.data()))
      return Err{invalid_data("encrypted frame failed to decrypt")};
    if (r.m_counter == noise::MAX_NONCE) return Err{invalid_data(USED_UP)};
    ++r.m_counter;
    r.m_position = 0;
    r.m_failed = false;
  }
  std::size_t n = std::min(r.m_plaintext.size() - r.m_position, dest.size());
  std::memcpy(dest.data(), r.m_plaintext.data() + r.m_position, n);
  r.m_position += n;
  return n;
}

Status<IoError> read_exact_encrypted(EncryptedReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    std::size_t n = QMAR_TRY(read_encrypted(reader, buffer.subspan(done)));
    if (n == 0) return Err{IoError(IoError::Kind::UnexpectedEof, "failed to fill whole buffer")};
    done += n;
  }
  return {};
}

IoResult<std::uint64_t> read_payload_encrypted(EncryptedReader& reader, Bytes& buffer,
                                               std::uint64_t length) {
  std::uint64_t appended = 0;
  while (appended < length) {
    // One read hands out at most a frame.
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - appended, MAX_FRAME_PLAINTEXT));
    // Grow only as data arrives, however large the announced length: room for a whole frame
    // (which then opens straight into `buffer` rather than into the reader's own buffer and
    // a copy) once the buffer holds at least that much, a little room before.
    const std::size_t room = buffer.size() >= step ? step : 32;
    if (buffer.capacity() - buffer.size() < room)
      buffer.reserve(std::max(buffer.capacity() * 2, buffer.size() + room));
    std::size_t old = buffer.size();
    // Only this read's share is zeroed first, not all the spare room each time.
    std::size_t want = std::min(buffer.capacity() - old, step);
    buffer.resize(old + want);
    auto n = read_encrypted(reader, std::span(buffer.data() + old, want));
    if (!n) {
      buffer.resize(old);
      if (n.error().kind() == IoError::Kind::Interrupted) continue;
      return Err{n.error()};
    }
    buffer.resize(old + *n);
    if (*n == 0) break;
    appended += *n;
  }
  return appended;
}

Status<IoError> write_encrypted(EncryptedWriter& w, ByteSpan bytes) {
  return write_encrypted_gathered(w, std::span<const ByteSpan>(&bytes, 1));
}

Status<IoError> write_encrypted_gathered(EncryptedWriter& w, std::span<const ByteSpan> pieces) {
  std::size_t left = 0;
  for (const ByteSpan& p : pieces) left += p.size();
  if (left == 0) return {};
  if (w.m_failed) return Err{invalid_data(ALREADY_FAILED)};
  // Until the last send has gone, the stream may stop inside a frame: the writer fails
  // with any error.
  w.m_failed = true;
  // m_out only grows: [0, used) holds the sealed frames not yet sent.
  std::size_t used = 0;
  const auto flush = [&]() -> Status<IoError> {
    Status<IoError> sent = write_all_with_deadline(w.m_socket, ByteSpan(w.m_out.data(), used));
    used = 0;
    return sent;
  };
  std::size_t piece = 0, offset = 0;  // where the next frame's plaintext starts
  while (left > 0) {
    const std::size_t chunk = std::min(left, MAX_FRAME_PLAINTEXT);
    const std::size_t ct_len = chunk + noise::TAG_LEN;
    while (pieces[piece].size() == offset) ++piece, offset = 0;
    ByteSpan plaintext;
    if (pieces[piece].size() - offset >= chunk) {
      plaintext = pieces[piece].subspan(offset, chunk);  // sealed where it lies
      offset += chunk;
    } else {
      // The frame spans pieces: join its plaintext first.
      if (w.m_join.size() < chunk) w.m_join.resize(chunk);
      for (std::size_t got = 0; got < chunk;) {
        while (pieces[piece].size() == offset) ++piece, offset = 0;
        const std::size_t take = std::min(chunk - got, pieces[piece].size() - offset);
        std::memcpy(w.m_join.data() + got, pieces[piece].data() + offset, take);
        got += take;
        offset += take;
      }
      plaintext = ByteSpan(w.m_join.data(), chunk);
    }
    if (used > 0 && used + 2 + ct_len > ENCRYPTED_WRITE_BUFFER) QMAR_CHECK(flush());
    if (w.m_out.size() < used + 2 + ct_len) w.m_out.resize(used + 2 + ct_len);
    std::uint8_t* frame = w.m_out.data() + used;
    // A frame that cannot go out still lets the ones sealed before it go, as they would
    // have one by one.
    if (!w.m_cipher.seal_into(noise::chachapoly_nonce(w.m_counter), ByteSpan{}, plaintext, frame + 2)) {
      QMAR_CHECK(flush());
      return Err{invalid_data("the frame could not be encrypted")};
    }
    if (w.m_counter == noise::MAX_NONCE) {
      QMAR_CHECK(flush());
      return Err{invalid_data(USED_UP)};
    }
    frame[0] = static_cast<std::uint8_t>(ct_len >> 8);
    frame[1] = static_cast<std::uint8_t>(ct_len);
    ++w.m_counter;
    used += 2 + ct_len;
    left -= chunk;
  }
  QMAR_CHECK(flush());
  w.m_failed = false;
  return {};
}

std::string format_node_key(const X25519Public& key) {
  std::string hex = to_hex(key);
  std::string out;
  out.reserve(71);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i > 0) out.push_back(' ');
    out.append(hex, i * 8, 8);
  }
  return out;
}

}  // namespace qmar
