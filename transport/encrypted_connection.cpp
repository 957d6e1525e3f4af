#include "transport/encrypted_connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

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

// A reader's cipher contexts beyond its own, one for each further lane, and where it notes
// the run it opens.
struct ReaderFanOut {
  std::vector<ChaCha20Poly1305> lanes;
  struct Frame {
    std::size_t wire;   // the ciphertext's offset in the inbox
    std::size_t length; // the ciphertext's length, tag included
    std::size_t place;  // the plaintext's offset in the destination
  };
  std::vector<Frame> run;
  FanOutGate gate;
};

// Room of at least a given size, its bytes left as they are (a ring is written before it
// is read).
class ScratchRoom {
 public:
  std::uint8_t* at_least(std::size_t n) {
    if (m_size < n) {
      // The old room goes before the new comes, and the size with it: a request that
      // throws leaves no room rather than a size over nothing.
      release();
      m_bytes.reset(new std::uint8_t[n]);
      m_size = n;
    }
    return m_bytes.get();
  }
  std::size_t size() const { return m_size; }
  void release() {
    m_bytes.reset();
    m_size = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> m_bytes;
  std::size_t m_size = 0;
};

// A writer's cipher contexts beyond its own, and the room of its long writes: the ring the
// frames are sealed into and the plaintext of frames that span pieces. The room stays from
// one fanned write to the next (a peer sent long message after long message costs no
// megabytes allocated each) and goes at the next write sealed frame by frame, short or long.
struct WriterFanOut {
  std::vector<ChaCha20Poly1305> lanes;
  FanOutGate gate;
  ScratchRoom ring;
  ScratchRoom join;
};

EncryptedReader::EncryptedReader(DeadlineSocket socket, std::shared_ptr<const noise::TransportKeys> transport)
    : m_socket(std::move(socket)), m_transport(std::move(transport)), m_cipher(m_transport->receive) {}

EncryptedReader::~EncryptedReader() { secure_wipe(m_plaintext.data(), m_plaintext.size()); }

EncryptedReader::EncryptedReader(EncryptedReader&&) noexcept = default;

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
    // other's frames under the wrong key. So do the further lanes' contexts.
    m_cipher = std::move(other.m_cipher);
    m_counter = other.m_counter;
    m_failed = other.m_failed;
    m_workers = std::move(other.m_workers);
    m_fan_out = std::move(other.m_fan_out);
    m_deferred_error = std::move(other.m_deferred_error);
  }
  return *this;
}

void EncryptedReader::receive_for_test(ByteSpan wire) {
  if (wire.empty()) return;
  if (m_inbox.size() - m_in_end < wire.size()) m_inbox.resize(m_in_end + wire.size());
  std::memcpy(m_inbox.data() + m_in_end, wire.data(), wire.size());
  m_in_end += wire.size();
}

EncryptedWriter::EncryptedWriter(DeadlineSocket socket, std::shared_ptr<const noise::TransportKeys> transport)
    : m_socket(std::move(socket)), m_transport(std::move(transport)), m_cipher(m_transport->send) {}

EncryptedWriter::~EncryptedWriter() = default;

EncryptedWriter::EncryptedWriter(EncryptedWriter&&) noexcept = default;
EncryptedWriter& EncryptedWriter::operator=(EncryptedWriter&&) noexcept = default;

std::size_t EncryptedWriter::held_bytes_for_test() const {
  std::size_t held = m_out.capacity() + m_join.capacity();
  if (m_fan_out) held += m_fan_out->ring.size() + m_fan_out->join.size();
  return held;
}

void use_frame_workers(EncryptedConnection& connection, const std::shared_ptr<FrameWorkers>& workers) {
  connection.reader.use_workers(workers);
  connection.writer.use_workers(workers);
}

namespace {

IoError invalid_data(const char* text) { return IoError(IoError::Kind::InvalidData, text); }

constexpr const char* ALREADY_FAILED = "the encrypted connection already failed";
constexpr const char* USED_UP = "connection used up";
constexpr const char* FAILED_TO_DECRYPT = "encrypted frame failed to decrypt";
constexpr const char* FAILED_TO_ENCRYPT = "the frame could not be encrypted";

constexpr std::size_t FRAME_WIRE = 2 + MAX_FRAME_CIPHERTEXT;
// How long a long read watches the socket for the stream's next bytes before it sleeps in
// a receive (or hands out what it has): a few frames' time on the wire.
constexpr std::chrono::microseconds READ_WATCH{50};
// A long read takes the stream in receives of at most this much (four full frames): the
// workers start on the first frames of a run while the caller receives the next, rather
// than wait for one receive of everything the socket holds.
constexpr std::size_t LONG_READ_RECEIVE = 4 * FRAME_WIRE;
// Beyond this many frames a run is left for the next read: a run of tiny frames is not
// worth sharing out, and the note of it stays small.
constexpr std::size_t MAX_RUN_FRAMES = 256;

void note_failure(std::atomic<std::size_t>& first_failed, std::size_t frame) {
  std::size_t seen = first_failed.load(std::memory_order_relaxed);
  while (frame < seen && !first_failed.compare_exchange_weak(seen, frame, std::memory_order_relaxed)) {
  }
}

}  // namespace

struct ReaderAccess {
  // Receives until at least `need` bytes of the current frame are buffered (need <= the
  // buffer's size), moving the frame's start to the front first when it would not fit, and
  // takes in no more than `most` bytes from the frame's start on (when that is more than
  // `need`): a long read takes no more of the stream than it can hand out. Used inside a
  // frame only: every failure, the end of the stream included, is final.
  static Status<IoError> fill_inbox(EncryptedReader& r, std::size_t need,
                                    std::size_t most = std::numeric_limits<std::size_t>::max()) {
    if (r.m_in_end - r.m_in_start >= need) return {};
    if (r.m_inbox.size() - r.m_in_start < need) {
      std::memmove(r.m_inbox.data(), r.m_inbox.data() + r.m_in_start, r.m_in_end - r.m_in_start);
      r.m_in_end -= r.m_in_start;
      r.m_in_start = 0;
    }
    const std::size_t end = r.m_in_start + std::min(std::max(need, most), r.m_inbox.size() - r.m_in_start);
    while (r.m_in_end - r.m_in_start < need) {
      auto n = receive(r, std::span(r.m_inbox.data() + r.m_in_end, end - r.m_in_end));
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

  // One receive into the inbox's free end for the read that is under way: an error a
  // pipelined read met while it took what the socket held is reported here, in its turn.
  static IoResult<std::size_t> receive(EncryptedReader& r, std::span<std::uint8_t> into) {
    if (r.m_deferred_error) {
      IoError e = std::move(*r.m_deferred_error);
      r.m_deferred_error.reset();
      return Err{std::move(e)};
    }
    return read_before_handshake_deadline(r.m_socket, into);
  }

  // Notes the whole frames buffered from `scan` on, after those of the run so far, that fit
  // `cap` with them and whose nonces are not the last; returns where the next frame starts.
  // `closed`: the run can take no frame more, however many come.
  static std::size_t note_more(EncryptedReader& r, ReaderFanOut& f, std::size_t scan, std::size_t cap,
                               std::size_t& total, bool& closed) {
    for (;;) {
      // A run whose room is full can take no frame more, however it goes on.
      if (total == cap || f.run.size() == MAX_RUN_FRAMES || f.run.size() == noise::MAX_NONCE - r.m_counter) break;
      if (r.m_in_end - scan < 2) return scan;
      const std::size_t len = (std::size_t{r.m_inbox[scan]} << 8) | r.m_inbox[scan + 1];
      // A frame too short is refused by the frame-by-frame path when its turn comes.
      if (len <= noise::TAG_LEN) break;
      if (r.m_in_end - scan - 2 < len) return scan;
      const std::size_t plain = len - noise::TAG_LEN;
      if (cap - total < plain) break;
      f.run.push_back({scan + 2, len, total});
      total += plain;
      scan += 2 + len;
    }
    closed = true;
    return scan;
  }

  // Takes what the socket holds now, up to `most` bytes, into the inbox's free end: true
  // when bytes came. The end of the stream, or an error (kept for the next receive), ends
  // the taking.
  static bool take_more(EncryptedReader& r, bool& more, std::size_t most) {
    while (more && r.m_in_end < r.m_inbox.size()) {
      auto n = r.m_socket.stream().recv_now(
          std::span(r.m_inbox.data() + r.m_in_end, std::min(r.m_inbox.size() - r.m_in_end, most)));
      if (n) {
        if (*n == 0) {
          more = false;
          return false;
        }
        r.m_in_end += *n;
        return true;
      }
      if (n.error().kind() == IoError::Kind::Interrupted) continue;
      if (n.error().kind() != IoError::Kind::WouldBlock) {
        r.m_deferred_error = std::move(n).error();
        more = false;
      }
      return false;
    }
    return false;
  }

  // take_more, watching the socket for up to READ_WATCH until bytes come.
  static bool watch_for_more(EncryptedReader& r, bool& more, std::size_t most) {
    const auto until = std::chrono::steady_clock::now() + READ_WATCH;
    while (more && r.m_in_end < r.m_inbox.size()) {
      if (take_more(r, more, most)) return true;
      if (std::chrono::steady_clock::now() >= until) break;
      pause_a_little();
    }
    return false;
  }

  // The bytes on the wire of `plain` bytes of plaintext in full frames: the most of the
  // stream that a read handing out at most that much can use, when its frames are full.
  static std::size_t wire_for(std::size_t plain) {
    return plain + (plain + MAX_FRAME_PLAINTEXT - 1) / MAX_FRAME_PLAINTEXT * (2 + noise::TAG_LEN);
  }

  // The first receive of a long read of at most `cap` bytes, into the empty inbox, of no
  // more than that read can use (and LONG_READ_RECEIVE at most): the socket is watched for
  // a little while first, so that a stream that is flowing costs no sleep and wake-up per
  // read.
  static IoResult<std::size_t> receive_soon(EncryptedReader& r, std::size_t cap) {
    const std::span<std::uint8_t> into(
        r.m_inbox.data(), std::min({r.m_inbox.size(), wire_for(std::min(cap, r.m_inbox.size())), LONG_READ_RECEIVE}));
    const auto until = std::chrono::steady_clock::now() + READ_WATCH;
    for (;;) {
      auto n = r.m_socket.stream().recv_now(into);
      if (n || n.error().kind() != IoError::Kind::WouldBlock) return n;
      if (std::chrono::steady_clock::now() >= until) return receive(r, into);
      pause_a_little();
    }
  }

  // A long read of a reader with frame workers, the frame at m_in_start whole: a run of the
  // whole frames held and of those that come while it is opened, up to `cap` and the inbox's
  // end, when they come to FAN_OUT_MIN_BYTES or more (else nullopt: the frame-by-frame path
  // takes the first). The workers open the frames noted while the caller takes in more from
  // the socket, without waiting for it, and notes them; the caller opens frames too once the
  // socket holds nothing, or once the run can take no frame more. It takes in no more of the
  // stream than the run can hand out: what it took past that would be moved to the inbox's
  // front for the next read (a copy of up to a third of a long stream, on the thread that
  // sets the read's pace), where the socket keeps it for the next read at no cost. The
  // frames before the first that fails to open are handed out (their plaintext size comes
  // back) and the reader stops at that frame, so that the next read opens it again on its
  // own and fails as it would have; nothing after it is left readable.
  template <class Room>
  static std::optional<std::size_t> read_pipelined(EncryptedReader& r, std::size_t cap, Room& room, unsigned lanes) {
    if (!r.m_fan_out) r.m_fan_out = std::make_unique<ReaderFanOut>();
    ReaderFanOut& f = *r.m_fan_out;
    f.run.clear();
    // Workers read the notes while more are added: they never move.
    f.run.reserve(MAX_RUN_FRAMES);
    // The room at the inbox's end is what this run can take in: the frames held move to the
    // front (those taken in at the end of the run before, a few at most).
    if (r.m_in_start > 0) {
      std::memmove(r.m_inbox.data(), r.m_inbox.data() + r.m_in_start, r.m_in_end - r.m_in_start);
      r.m_in_end -= r.m_in_start;
      r.m_in_start = 0;
    }
    std::size_t total = 0;
    bool more = true, closed = false;
    std::size_t scan = note_more(r, f, r.m_in_start, cap, total, closed);
    // What the next receive takes at most: what the run can still use of the stream beyond
    // the bytes here (the frames that take it to `cap` when they are full, and at least the
    // rest of the frame begun at `scan`), LONG_READ_RECEIVE at most.
    const auto wanted = [&]() -> std::size_t {
      const std::size_t here = r.m_in_end - scan;
      std::size_t want = wire_for(std::min(cap - total, r.m_inbox.size()));
      if (here >= 2) want = std::max(want, 2 + ((std::size_t{r.m_inbox[scan]} << 8) | r.m_inbox[scan + 1]));
      want = std::min(want, here + LONG_READ_RECEIVE);
      return want > here ? want - here : 1;
    };
    if (total < FAN_OUT_MIN_BYTES && !closed && take_more(r, more, wanted()))
      scan = note_more(r, f, scan, cap, total, closed);
    if (f.run.size() < 2 || total < FAN_OUT_MIN_BYTES) return std::nullopt;

    while (f.lanes.size() + 1 < lanes) f.lanes.emplace_back(r.m_transport->receive);
    std::uint8_t* dest = nullptr;
    std::size_t room_made = 0;
    std::atomic<std::size_t> limit{0}, done{0}, first_failed{MAX_RUN_FRAMES};
    const std::uint64_t first_nonce = r.m_counter;
    const FrameWorkers::Job open = [&](unsigned lane, std::size_t i) {
      // Past a frame that failed nothing is handed out: no need to open it.
      if (i <= first_failed.load(std::memory_order_relaxed)) {
        ChaCha20Poly1305& cipher = lane == 0 ? r.m_cipher : f.lanes[lane - 1];
        const ReaderFanOut::Frame& frame = f.run[i];
        if (!cipher.open_into(noise::chachapoly_nonce(first_nonce + i), ByteSpan{},
                              ByteSpan(r.m_inbox.data() + frame.wire, frame.length), dest + frame.place))
          note_failure(first_failed, i);
      }
      done.fetch_add(1, std::memory_order_release);
    };
    const bool fanned = f.gate.open();
    FrameWorkers::Run run(*r.m_workers, MAX_RUN_FRAMES, fanned ? lanes : 1, open, &limit);
    // Offers the frames noted to the workers, with room made for them first. Room made
    // again may move what is opened already: the frames out are awaited (helped) first.
    const auto offer = [&] {
      if (total > room_made) {
        for (std::size_t i; done.load(std::memory_order_acquire) < limit.load(std::memory_order_relaxed);)
          if ((i = run.take()) < MAX_RUN_FRAMES) open(0, i);
          else pause_a_little();
        room_made = std::min(cap, std::max(total, 2 * room_made));
        dest = room(room_made);
      }
      limit.store(f.run.size(), std::memory_order_release);
    };
    offer();
    for (;;) {
      // Until the run can take no frame more, what comes is taken in and offered; after
      // that the caller opens frames beside the workers and leaves the rest of the stream
      // for the next read.
      if (more && !closed && take_more(r, more, wanted())) {
        scan = note_more(r, f, scan, cap, total, closed);
        offer();
        continue;
      }
      const std::size_t i = run.take();
      if (i < MAX_RUN_FRAMES) {
        open(0, i);
        continue;
      }
      if (done.load(std::memory_order_acquire) == f.run.size()) {
        // Everything noted is open. A stream that is flowing sends more in a moment: watch
        // for it a little, rather than hand out a short run and sleep in the next read.
        if (!more || closed || !watch_for_more(r, more, wanted())) break;
        scan = note_more(r, f, scan, cap, total, closed);
        offer();
      }
      pause_a_little();  // a worker is opening the last frames
    }
    run.finish();
    if (fanned) f.gate.note(run);
    const std::size_t count = f.run.size();
    const std::size_t good = std::min(first_failed.load(std::memory_order_relaxed), count);
    const std::size_t handed = good == count ? total : f.run[good].place;
    if (good < count) secure_wipe(dest + handed, total - handed);
    r.m_counter += good;
    r.m_in_start = good == count ? f.run.back().wire + f.run.back().length : f.run[good].wire - 2;
    if (r.m_in_start == r.m_in_end) r.m_in_start = r.m_in_end = 0;
    return handed;
  }

  // The next frame (or run of frames, see read_encrypted) of at most `cap` bytes of
  // plaintext, written where room(n) points: n bytes the caller makes room for once the
  // frames are here.
  template <class Room>
  static IoResult<std::size_t> read(EncryptedReader& r, std::size_t cap, Room&& room) {
    if (r.m_failed) return Err{invalid_data(ALREADY_FAILED)};
    if (cap == 0) return std::size_t{0};
    if (r.m_position == r.m_plaintext.size()) {
      FrameWorkers* workers = r.m_workers.get();
      const bool long_read = workers != nullptr && cap >= FAN_OUT_MIN_BYTES && workers->lanes() > 1;
      const std::size_t inbox = long_read ? FAN_OUT_READ_BUFFER : ENCRYPTED_READ_BUFFER;
      // A short read with nothing buffered gives back the room a long read took, so that a
      // connection that once moved a long message holds no more than one that never did.
      if (!long_read && r.m_in_start == r.m_in_end && r.m_inbox.size() > ENCRYPTED_READ_BUFFER) Bytes().swap(r.m_inbox);
      if (r.m_inbox.size() < inbox) r.m_inbox.resize(inbox);
      if (r.m_in_start == r.m_in_end) {
        // Nothing buffered: wait for the next frame with one read of whatever has come, so
        // that a clean close between frames is the end of the stream rather than an error.
        r.m_in_start = r.m_in_end = 0;
        for (;;) {
          auto n = long_read && !r.m_deferred_error ? receive_soon(r, cap) : receive(r, r.m_inbox);
          if (n) {
            if (*n == 0) return std::size_t{0};
            r.m_in_end = *n;
            break;
          }
          const IoError& e = n.error();
          if (e.kind() == IoError::Kind::Interrupted) continue;
          // A system time-out under the handshake deadline is that deadline passing: go
          // round and let the deadline check say so.
          if (e.kind() == IoError::Kind::TimedOut && e.os_code() != 0 && r.m_socket.handshake_deadline())
            continue;
          return Err{n.error()};  // the reader stays usable
        }
      }
      // From here on every error leaves the stream inside a frame: the reader fails.
      r.m_failed = true;
      // A long read whose first receive brought part of a frame takes in the rest of it, and
      // of the frames after it, only as far as the read can hand out (see receive_soon).
      const std::size_t most = long_read ? wire_for(std::min(cap, r.m_inbox.size()))
                                         : std::numeric_limits<std::size_t>::max();
      QMAR_CHECK(fill_inbox(r, 2, most));
      const std::uint8_t* head = r.m_inbox.data() + r.m_in_start;
      std::size_t len = (std::size_t{head[0]} << 8) | head[1];
      if (len <= noise::TAG_LEN) return Err{invalid_data("encrypted frame too short")};
      QMAR_CHECK(fill_inbox(r, 2 + len, most));
      std::size_t plain_len = len - noise::TAG_LEN;
      if (long_read && cap >= plain_len && r.m_counter != noise::MAX_NONCE) {
        if (const std::optional<std::size_t> handed = read_pipelined(r, cap, room, std::min(PIPELINE_READ_LANES, workers->lanes()))) {
          if (*handed == 0) return Err{invalid_data(FAILED_TO_DECRYPT)};
          r.m_failed = false;
          return *handed;
        }
      }
      const ByteSpan ciphertext(r.m_inbox.data() + r.m_in_start + 2, len);
      r.m_in_start += 2 + len;
      if (r.m_in_start == r.m_in_end) r.m_in_start = r.m_in_end = 0;
      if (cap >= plain_len && r.m_counter != noise::MAX_NONCE) {
        // The whole frame fits the caller's room: open it there and skip the copy. A frame
        // whose tag fails leaves those bytes zeroed.
        if (!r.m_cipher.open_into(noise::chachapoly_nonce(r.m_counter), ByteSpan{}, ciphertext, room(plain_len)))
          return Err{invalid_data(FAILED_TO_DECRYPT)};
        ++r.m_counter;
        r.m_failed = false;
        return plain_len;
      }
      secure_wipe(r.m_plaintext.data(), r.m_plaintext.size());
      r.m_plaintext.resize(plain_len);
      r.m_position = r.m_plaintext.size();  // nothing to hand out unless the frame opens
      if (!r.m_cipher.open_into(noise::chachapoly_nonce(r.m_counter), ByteSpan{}, ciphertext,
                                r.m_plaintext.data()))
        return Err{invalid_data(FAILED_TO_DECRYPT)};
      if (r.m_counter == noise::MAX_NONCE) return Err{invalid_data(USED_UP)};
      ++r.m_counter;
      r.m_position = 0;
      r.m_failed = false;
    }
    std::size_t n = std::min(r.m_plaintext.size() - r.m_position, cap);
    std::memcpy(room(n), r.m_plaintext.data() + r.m_position, n);
    r.m_position += n;
    return n;
  }
};

IoResult<std::size_t> read_encrypted(EncryptedReader& r, std::span<std::uint8_t> dest) {
  return ReaderAccess::read(r, dest.size(), [&](std::size_t) { return dest.data(); });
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
    // However large the announced length, the buffer only grows by frames that are here.
    const std::size_t cap = static_cast<std::size_t>(
        std::min<std::uint64_t>(length - appended, std::numeric_limits<std::size_t>::max()));
    const std::size_t old = buffer.size();
    auto n = ReaderAccess::read(reader, cap, [&](std::size_t room) {
      buffer.resize(old + room);
      return buffer.data() + old;
    });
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

struct WriterAccess {
  // Where the next frame's plaintext starts among the pieces.
  struct Cursor {
    std::span<const ByteSpan> pieces;
    std::size_t piece = 0, offset = 0;
    std::size_t left = 0;  // bytes not yet taken

    // The next `chunk` bytes: where they lie when one piece holds them all, else joined
    // into `join`.
    ByteSpan take(std::size_t chunk, std::uint8_t* join) {
      left -= chunk;
      while (pieces[piece].size() == offset) ++piece, offset = 0;
      if (pieces[piece].size() - offset >= chunk) {
        offset += chunk;
        return pieces[piece].subspan(offset - chunk, chunk);  // sealed where it lies
      }
      for (std::size_t got = 0; got < chunk;) {
        while (pieces[piece].size() == offset) ++piece, offset = 0;
        const std::size_t n = std::min(chunk - got, pieces[piece].size() - offset);
        std::memcpy(join + got, pieces[piece].data() + offset, n);
        got += n;
        offset += n;
      }
      return ByteSpan(join, chunk);
    }
    bool spans_pieces(std::size_t chunk) {
      while (pieces[piece].size() == offset) ++piece, offset = 0;
      return pieces[piece].size() - offset < chunk;
    }
  };

  static Status<IoError> write_serial(EncryptedWriter& w, Cursor& cur) {
    // m_out only grows: [0, used) holds the sealed frames not yet sent.
    std::size_t used = 0;
    const auto flush = [&]() -> Status<IoError> {
      Status<IoError> sent = write_all_with_deadline(w.m_socket, ByteSpan(w.m_out.data(), used));
      used = 0;
      return sent;
    };
    while (cur.left > 0) {
      const std::size_t chunk = std::min(cur.left, MAX_FRAME_PLAINTEXT);
      const std::size_t ct_len = chunk + noise::TAG_LEN;
      if (cur.spans_pieces(chunk) && w.m_join.size() < chunk) w.m_join.resize(chunk);
      const ByteSpan plaintext = cur.take(chunk, w.m_join.data());
      if (used > 0 && used + 2 + ct_len > ENCRYPTED_WRITE_BUFFER) QMAR_CHECK(flush());
      if (w.m_out.size() < used + 2 + ct_len) w.m_out.resize(used + 2 + ct_len);
      std::uint8_t* frame = w.m_out.data() + used;
      // A frame that cannot go out still lets the ones sealed before it go, as they would
      // have one by one.
      if (!w.m_cipher.seal_into(noise::chachapoly_nonce(w.m_counter), ByteSpan{}, plaintext, frame + 2)) {
        QMAR_CHECK(flush());
        return Err{invalid_data(FAILED_TO_ENCRYPT)};
      }
      if (w.m_counter == noise::MAX_NONCE) {
        QMAR_CHECK(flush());
        return Err{invalid_data(USED_UP)};
      }
      frame[0] = static_cast<std::uint8_t>(ct_len >> 8);
      frame[1] = static_cast<std::uint8_t>(ct_len);
      ++w.m_counter;
      used += 2 + ct_len;
    }
    return flush();
  }

  // A long write as a pipeline: the frames are sealed into a ring of PIPELINE_FRAMES
  // slots, by the frame workers and by the caller, while the caller sends those sealed in
  // their order, up to PIPELINE_SEND_FRAMES at a time. A slot is planned again (its next
  // frame's plaintext noted, joined when it spans pieces) once the frame before in it has
  // gone, and only then offered to the workers. Waking a worker costs the caller a system
  // call once a write rather than once a buffer, and the workers seal while the caller
  // sends. Frames sealed before one that failed still go out, as they would have one by one.
  static Status<IoError> write_pipelined(EncryptedWriter& w, Cursor& cur, unsigned lanes) {
    if (!w.m_fan_out) w.m_fan_out = std::make_unique<WriterFanOut>();
    WriterFanOut& f = *w.m_fan_out;
    while (f.lanes.size() + 1 < lanes) f.lanes.emplace_back(w.m_transport->send);
    const std::size_t frames = (cur.left + MAX_FRAME_PLAINTEXT - 1) / MAX_FRAME_PLAINTEXT;
    constexpr std::size_t R = PIPELINE_FRAMES;
    struct Slot {
      ByteSpan plaintext;
      std::atomic<std::size_t> sealed{0};  // the frame sealed in it, plus one
    };
    std::array<Slot, R> slots;
    std::uint8_t* const ring = f.ring.at_least(std::min(frames, R) * FRAME_WIRE);
    std::uint8_t* join = nullptr;  // R frames of plaintext, taken when the first frame spans pieces
    std::atomic<std::size_t> limit{0};
    std::atomic<std::size_t> first_failed{frames};
    const std::uint64_t base = w.m_counter;
    const FrameWorkers::Job seal = [&](unsigned lane, std::size_t i) {
      // Past a frame that failed nothing is sent: no need to seal it.
      if (i > first_failed.load(std::memory_order_relaxed)) return;
      Slot& slot = slots[i % R];
      ChaCha20Poly1305& cipher = lane == 0 ? w.m_cipher : f.lanes[lane - 1];
      std::uint8_t* frame = ring + (i % R) * FRAME_WIRE;
      const std::size_t ct_len = slot.plaintext.size() + noise::TAG_LEN;
      if (!cipher.seal_into(noise::chachapoly_nonce(base + i), ByteSpan{}, slot.plaintext, frame + 2)) {
        note_failure(first_failed, i);
        return;
      }
      frame[0] = static_cast<std::uint8_t>(ct_len >> 8);
      frame[1] = static_cast<std::uint8_t>(ct_len);
      slot.sealed.store(i + 1, std::memory_order_release);
    };
    std::size_t planned = 0;
    const auto plan_until = [&](std::size_t end) {
      for (; planned < end; ++planned) {
        const std::size_t chunk = std::min(cur.left, MAX_FRAME_PLAINTEXT);
        std::uint8_t* into = nullptr;
        if (cur.spans_pieces(chunk)) {
          if (join == nullptr) join = f.join.at_least(R * MAX_FRAME_PLAINTEXT);
          into = join + (planned % R) * MAX_FRAME_PLAINTEXT;
        }
        slots[planned % R].plaintext = cur.take(chunk, into);
      }
      limit.store(planned, std::memory_order_release);
    };
    plan_until(std::min(frames, R));
    const bool fanned = f.gate.open();
    FrameWorkers::Run run(*w.m_workers, frames, fanned ? lanes : 1, seal, &limit);

    std::size_t sent = 0;
    Status<IoError> status;
    unsigned idle = 0;
    while (sent < frames) {
      const std::size_t failed = first_failed.load(std::memory_order_acquire);
      // The sealed frames next in order, up to the ring's end.
      std::size_t ready = 0;
      while (ready < PIPELINE_SEND_FRAMES && sent + ready < failed &&
             slots[(sent + ready) % R].sealed.load(std::memory_order_acquire) == sent + ready + 1) {
        ++ready;
        if ((sent + ready) % R == 0) break;
      }
      const bool enough = ready >= PIPELINE_MIN_SEND_FRAMES ||
                          (ready > 0 && ((sent + ready) % R == 0 || sent + ready == failed || sent + ready == frames));
      if (!enough) {
        if (run.taken() <= sent + ready) {
          // Nobody is sealing the next frame (no worker came, or it is behind): seal it here.
          const std::size_t i = run.take();
          if (i < frames) {
            seal(0, i);
            idle = 0;
            continue;
          }
        } else if (sent + ready < failed) {
          // A worker is sealing it: wait for it rather than send a short batch (a send
          // costs more a byte the shorter it is) or seal frames the worker would seal anyway.
          if (++idle > 64) std::this_thread::yield();
          else pause_a_little();
          continue;
        }
      }
      if (ready == 0) {
        if (sent == failed) {
          status = Err{invalid_data(FAILED_TO_ENCRYPT)};
          break;
        }
        // A worker is sealing the next frame.
        if (++idle > 64) std::this_thread::yield();
        else pause_a_little();
        continue;
      }
      idle = 0;
      std::size_t wire = 0;
      for (std::size_t k = 0; k < ready; ++k) wire += 2 + slots[(sent + k) % R].plaintext.size() + noise::TAG_LEN;
      status = write_all_with_deadline(w.m_socket, ByteSpan(ring + (sent % R) * FRAME_WIRE, wire));
      if (!status.ok()) break;
      sent += ready;
      w.m_counter = base + sent;
      plan_until(std::min(frames, sent + R));
    }
    run.finish();
    if (fanned) f.gate.note(run);
    return status;
  }

  static Status<IoError> write(EncryptedWriter& w, std::span<const ByteSpan> pieces) {
    Cursor cur{pieces};
    for (const ByteSpan& p : pieces) cur.left += p.size();
    if (cur.left == 0) return {};
    if (w.m_failed) return Err{invalid_data(ALREADY_FAILED)};
    // A short write gives back the room a long one took, so that a connection that once
    // moved a long message holds no more than one that never did (a short write goes frame
    // by frame, which gives back the fanned writes' room below).
    if (cur.left < FAN_OUT_MIN_BYTES && w.m_out.size() > 2 * FRAME_WIRE) Bytes().swap(w.m_out);
    // Until the last send has gone, the stream may stop inside a frame: the writer fails
    // with any error.
    w.m_failed = true;
    const std::uint64_t frames = (cur.left + MAX_FRAME_PLAINTEXT - 1) / MAX_FRAME_PLAINTEXT;
    const unsigned lanes = w.m_workers && cur.left >= FAN_OUT_MIN_BYTES ? std::min(PIPELINE_WRITE_LANES, w.m_workers->lanes()) : 1;
    // Only a write whose frames all have nonces before the last fans out: the frame-by-frame
    // path says where the counter runs out.
    if (lanes > 1 && cur.left >= FAN_OUT_MIN_BYTES && frames <= noise::MAX_NONCE - w.m_counter) {
      QMAR_CHECK(write_pipelined(w, cur, lanes));
    } else {
      // Any write frame by frame gives back the room of the fanned ones, long ones too: a
      // writer whose workers went to another connection's long write may be fed nothing but
      // long messages, and would hold the ring beside its send buffer until a short write
      // that never comes.
      if (w.m_fan_out) {
        w.m_fan_out->ring.release();
        w.m_fan_out->join.release();
      }
      QMAR_CHECK(write_serial(w, cur));
    }
    w.m_failed = false;
    return {};
  }
};

Status<IoError> write_encrypted_gathered(EncryptedWriter& w, std::span<const ByteSpan> pieces) {
  return WriterAccess::write(w, pieces);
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
