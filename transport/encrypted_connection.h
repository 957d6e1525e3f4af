// The encrypted peer transport: the Noise XX handshake over a TCP connection, then a byte
// stream carried in length-prefixed ChaCha20-Poly1305 frames.
//
// Handshake message:  u16 big-endian length L (1 to 128), then the Noise message.
// Transport frame:    u16 big-endian length N (17 to 65,535), then the ciphertext of 1 to
//                     65,519 bytes and its 16-byte tag; the nonce is the direction's
//                     counter, the associated data empty. There is no rekey: a direction
//                     whose counter runs out is used up.
//
// The side that accepted the connection is the responder and shows the node identity
// key; the side that dialled is the initiator with a fresh key for that dial. The
// prologue binds the network magic and the base protocol version, so a peer of another
// network or version fails at message 2.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/crypto.h"
#include "common/result.h"
#include "transport/deadline_socket.h"
#include "transport/frame_workers.h"
#include "transport/noise.h"

namespace qmar {

inline constexpr std::uint32_t NOISE_BASE_PROTOCOL_VERSION = 29;
inline constexpr std::size_t NOISE_PROLOGUE_SIZE = 25;
inline constexpr std::size_t MAX_HANDSHAKE_MESSAGE = 128;
inline constexpr std::size_t MAX_FRAME_PLAINTEXT = 65'519;
inline constexpr std::size_t MAX_FRAME_CIPHERTEXT = MAX_FRAME_PLAINTEXT + noise::TAG_LEN;  // 65,535
// A reader takes what the socket holds in reads of up to this much (two whole frames), so
// a burst of small frames costs one system call rather than three per frame.
inline constexpr std::size_t ENCRYPTED_READ_BUFFER = 2 * (2 + MAX_FRAME_CIPHERTEXT);
// A writer seals frames into one buffer and sends it whole once it holds this much (or the
// bytes end): a burst of small frames, or a long write, costs one send per buffer.
inline constexpr std::size_t ENCRYPTED_WRITE_BUFFER = 4 * (2 + MAX_FRAME_CIPHERTEXT);
// A half with frame workers seals a write, or opens a run of whole frames it holds, over
// several cores once it comes to at least this much plaintext; anything shorter stays on
// the calling thread, which is quicker than waking a worker for it.
inline constexpr std::size_t FAN_OUT_MIN_BYTES = 2 * MAX_FRAME_PLAINTEXT;
// What a reader with frame workers holds of the socket's bytes while a long read lasts
// (24 whole frames): the most one run of frames opened over the workers can take in. It
// takes in no more than it can hand out (see read_encrypted), so the next read's frames
// stay in the socket until that read.
inline constexpr std::size_t FAN_OUT_READ_BUFFER = 24 * (2 + MAX_FRAME_CIPHERTEXT);
// A long write with frame workers is sealed into a ring of this many frames while the
// frames sealed before go out, PIPELINE_SEND_FRAMES in one send (fewer at the ring's end or
// the write's): over loopback a send of a megabyte costs far less a byte than one of a
// quarter, and the other half of the ring is sealed meanwhile. The ring stays with the
// writer until its next write sealed without the workers, short or long.
inline constexpr std::size_t PIPELINE_FRAMES = 32;
inline constexpr std::size_t PIPELINE_SEND_FRAMES = 16;
// A writer waits for a worker to seal this many frames before it sends them (unless the
// write or the ring ends first), and seals frames itself only where no worker does.
inline constexpr std::size_t PIPELINE_MIN_SEND_FRAMES = 8;
// The threads on one long write's or read's frames, their caller included: every lane a
// node's workers have (four at most). Over loopback a long write is held up by its sends
// and a long read by its receives, each a copy on one thread, so the frames must be sealed
// and opened faster than one send's pace: on a processor without AVX-512 (an AMD EPYC with
// AVX2) a full frame's seal takes 31 us, a send of a megabyte about 20 us a frame, and two
// workers sealing barely kept ahead of the writer once their caches were cold. With three
// workers on each end the transport's fastest rounds of 64 frames went from 2.30-2.38 ms to
// 1.97-2.15 (three helpers' builds beside, load 5 to 15); on a busy machine the FanOutGate
// sends the runs the workers do not speed up back to their callers.
inline constexpr unsigned PIPELINE_WRITE_LANES = 4;
inline constexpr unsigned PIPELINE_READ_LANES = 4;

// An X25519 key pair: the node identity key, or a dial's fresh key.
struct StaticKeypair {
  X25519Secret secret{};
  X25519Public public_key{};
  StaticKeypair() = default;
  StaticKeypair(const StaticKeypair&) = default;
  StaticKeypair& operator=(const StaticKeypair&) = default;
  ~StaticKeypair() { secure_wipe(secret.data(), secret.size()); }
};

class HandshakeError {
 public:
  enum class Kind : std::uint8_t { Io, Handshake, Randomness };

  HandshakeError() = default;
  static HandshakeError io(IoError e) {
    HandshakeError h(Kind::Io);
    h.io_ = std::move(e);
    return h;
  }
  // `reason` is one of the fixed reasons, e.g. "another network, version or key".
  static HandshakeError handshake(const char* reason) {
    HandshakeError h(Kind::Handshake);
    h.reason_ = reason;
    return h;
  }
  static HandshakeError randomness() { return HandshakeError(Kind::Randomness); }

  Kind kind() const { return kind_; }
  // The I/O error of an Io failure.
  const IoError& io_error() const { return io_; }
  std::string_view reason() const { return reason_; }

  // "connection: {}", "the encrypted handshake failed ({})" or
  // "the system's randomness failed".
  std::string text() const;
  std::string debug() const;

 private:
  explicit HandshakeError(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Io;
  IoError io_;
  const char* reason_ = "";
};

// From 32 bytes of the system's random source.
Result<StaticKeypair, HandshakeError> generate_static_keypair();
StaticKeypair derive_static_keypair(const X25519Secret& secret);

// "QMAR/p2p/noise/v1", the magic as u32 little-endian, the version as u32 little-endian.
ByteArray<NOISE_PROLOGUE_SIZE> build_noise_prologue(std::uint32_t network_magic, std::uint32_t version);

// A handshake state for `protocol_name` (only PROTOCOL_NAME is known: anything else is
// "unknown pattern").
Result<std::unique_ptr<noise::HandshakeState>, HandshakeError> build_noise_handshake(
    std::string_view protocol_name, noise::Role role, const StaticKeypair& local_static,
    ByteSpan prologue);

// Where a half that fans out keeps its extra cipher contexts and buffers.
struct ReaderFanOut;
struct WriterFanOut;

// The reading half. Used by one thread at a time (the session thread).
class EncryptedReader {
 public:
  EncryptedReader(DeadlineSocket socket, std::shared_ptr<const noise::TransportKeys> transport);
  ~EncryptedReader();
  EncryptedReader(EncryptedReader&&) noexcept;
  // The plaintext this reader holds is wiped before the other's takes its place.
  EncryptedReader& operator=(EncryptedReader&& other) noexcept;

  // Opens long runs of whole frames over `workers` from now on (none: on this thread).
  void use_workers(std::shared_ptr<FrameWorkers> workers) { m_workers = std::move(workers); }

  DeadlineSocket& socket() { return m_socket; }
  bool failed() const { return m_failed; }
  std::uint64_t receive_counter() const { return m_counter; }
  // Tests only: start the counter elsewhere (to reach its end without 2^64 frames).
  void set_counter_for_test(std::uint64_t counter) { m_counter = counter; }
  // Tests only: the plaintext buffer of the frame being handed out.
  const Bytes& plaintext_for_test() const { return m_plaintext; }
  // Tests only: the bytes received from the socket and not yet opened.
  std::size_t received_unopened_for_test() const { return m_in_end - m_in_start; }
  // Tests only: the bytes of buffers this reader holds between reads.
  std::size_t held_bytes_for_test() const { return m_inbox.capacity() + m_plaintext.capacity(); }
  // Tests only: takes `wire` as if one receive had brought it (before anything else is
  // buffered), so that a test can hold more whole frames at once than a socket's window.
  void receive_for_test(ByteSpan wire);

 private:
  friend struct ReaderAccess;
  Bytes m_plaintext;
  std::size_t m_position = 0;
  // Bytes received and not yet opened: m_inbox[m_in_start, m_in_end), the start of the next
  // frame first. Allocated at the first read and kept.
  Bytes m_inbox;
  std::size_t m_in_start = 0;
  std::size_t m_in_end = 0;
  DeadlineSocket m_socket;
  std::shared_ptr<const noise::TransportKeys> m_transport;
  ChaCha20Poly1305 m_cipher;  // the receive key, loaded once for every frame
  std::uint64_t m_counter = 0;
  bool m_failed = false;
  std::shared_ptr<FrameWorkers> m_workers;
  std::unique_ptr<ReaderFanOut> m_fan_out;  // made at the first run opened over workers
  // What a receive that did not wait met, for the next receive to report.
  std::optional<IoError> m_deferred_error;
};

// The writing half. Used by one thread at a time (the writer thread once handed over).
class EncryptedWriter {
 public:
  EncryptedWriter(DeadlineSocket socket, std::shared_ptr<const noise::TransportKeys> transport);
  ~EncryptedWriter();
  EncryptedWriter(EncryptedWriter&&) noexcept;
  EncryptedWriter& operator=(EncryptedWriter&&) noexcept;

  // Seals long writes over `workers` from now on (none: on this thread).
  void use_workers(std::shared_ptr<FrameWorkers> workers) { m_workers = std::move(workers); }

  DeadlineSocket& socket() { return m_socket; }
  bool failed() const { return m_failed; }
  std::uint64_t send_counter() const { return m_counter; }
  void set_counter_for_test(std::uint64_t counter) { m_counter = counter; }
  // Tests only: the bytes of buffers this writer holds between writes, a long write's
  // ring included.
  std::size_t held_bytes_for_test() const;

 private:
  friend struct WriterAccess;
  Bytes m_out;   // sealed frames waiting for one send, kept between writes
  Bytes m_join;  // the plaintext of a frame made of several pieces
  DeadlineSocket m_socket;
  std::shared_ptr<const noise::TransportKeys> m_transport;
  ChaCha20Poly1305 m_cipher;  // the send key, loaded once for every frame
  std::uint64_t m_counter = 0;
  bool m_failed = false;
  std::shared_ptr<FrameWorkers> m_workers;
  std::unique_ptr<WriterFanOut> m_fan_out;  // made at the first write sealed over workers
};

struct EncryptedConnection {
  EncryptedReader reader;
  EncryptedWriter writer;
  // The other side's authenticated static key.
  X25519Public peer_static_key{};
  // The Noise handshake hash: the connection's 32-byte session value.
  noise::HashValue handshake_hash{};
  // The writer's WriteDeadline, for the connection's writer thread to move before each
  // frame.
  std::shared_ptr<WriteDeadline> write_deadline;
};

// Both halves seal and open long runs of frames over `workers`.
void use_frame_workers(EncryptedConnection& connection, const std::shared_ptr<FrameWorkers>& workers);

// The accepting side, with the node identity key. (The key pair rather than the bare
// secret: its public half is computed once at start, not again per connection.)
Result<EncryptedConnection, HandshakeError> respond_handshake(DeadlineSocket read_socket,
                                                              DeadlineSocket send_socket,
                                                              const StaticKeypair& identity,
                                                              std::uint32_t network_magic,
                                                              std::uint32_t version);
// The dialling side, with the dial's fresh key pair.
Result<EncryptedConnection, HandshakeError> initiate_handshake(DeadlineSocket read_socket,
                                                               DeadlineSocket send_socket,
                                                               const StaticKeypair& dial_key,
                                                               std::uint32_t network_magic,
                                                               std::uint32_t version);

// ---- Connection set-up ----

// What both ends of a connection's set-up need.
struct HandshakeSettings {
  std::uint32_t network_magic = 0;
  std::uint32_t version = NOISE_BASE_PROTOCOL_VERSION;
  // Bounds every read and write of the handshake; it ends when the handshake ends.
  MonotonicTime deadline{};
};

// The whole set-up of an accepted connection: a second handle on the stream, the read form
// under the deadline, the send form under a new WriteDeadline holding it, the handshake as
// responder with the node identity key, and then the end of the deadline. The connection
// comes back with reads that wait without limit and a WriteDeadline that holds none, so
// nothing of the handshake's bound is left behind; a caller that bounds what follows (the
// hello exchange) sets that bound itself (set_read_deadline, write_deadline->set). On any
// failure both handles are closed before the error is returned.
Result<EncryptedConnection, HandshakeError> accept_and_handshake(TcpStream stream,
                                                                 const StaticKeypair& identity,
                                                                 const HandshakeSettings& settings);
// The same for a dialled connection (`stream` just connected), as initiator with a key made
// for this dial alone (generate_static_keypair).
Result<EncryptedConnection, HandshakeError> dial_and_handshake(TcpStream stream, const StaticKeypair& dial_key,
                                                               const HandshakeSettings& settings);

// Up to dest.size() bytes of the stream; 0 when the peer closed it cleanly between frames
// (or dest is empty). A time-out while waiting for a frame leaves the reader usable; any
// error inside a frame makes it fail for good. One read hands out at most one frame, or,
// for a reader with frame workers, a run of the whole frames it holds, and of those that
// arrive while the run is opened, when they come to FAN_OUT_MIN_BYTES or more and fit `dest`
// (such a read receives no more of the stream than fits `dest`, when its frames are full);
// a frame of such a run that fails to open ends the run before it (those before it are
// handed out, and the next read fails on it).
IoResult<std::size_t> read_encrypted(EncryptedReader& reader, std::span<std::uint8_t> dest);
// Fills `buffer`; the end of the stream first is an UnexpectedEof error.
Status<IoError> read_exact_encrypted(EncryptedReader& reader, std::span<std::uint8_t> buffer);
// Appends up to `length` bytes to `buffer`, growing it only as data arrives (by the frames
// already received); returns the number appended (fewer than `length` when the stream
// ended).
IoResult<std::uint64_t> read_payload_encrypted(EncryptedReader& reader, Bytes& buffer,
                                               std::uint64_t length);
// Sends all of `bytes` as frames of at most 65,519 plaintext bytes; nothing for no bytes.
Status<IoError> write_encrypted(EncryptedWriter& writer, ByteSpan bytes);
// Sends the pieces one after another as one stream, exactly as write_encrypted of their
// concatenation would: each frame but the last holds 65,519 bytes, whichever pieces they
// come from. The frames are sealed into one buffer and sent with one send per
// ENCRYPTED_WRITE_BUFFER bytes, under the socket's WriteDeadline as it stands. A writer
// with frame workers seals a write of FAN_OUT_MIN_BYTES or more with them, the next frames
// while those before are sent; the bytes sent are the same.
Status<IoError> write_encrypted_gathered(EncryptedWriter& writer, std::span<const ByteSpan> pieces);

// Eight groups of eight lower-case hex digits separated by single blanks.
std::string format_node_key(const X25519Public& key);

}  // namespace qmar
