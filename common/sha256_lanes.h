// SHA-256 of many independent short messages side by side, on the processor's SHA
// instructions. A block's 64 rounds are one chain of dependent instructions, so hashing one
// message at a time (the library's init, update and final) leaves the SHA unit waiting on
// each round's result; two blocks interleaved keep it busy. The digests are SHA-256's, bit
// for bit. Callers hash through these only while sha256_lanes_on() holds and keep their
// one-at-a-time form (the library's hashes) for every other processor and thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qmar {

// The eight words of a SHA-256 state, A first.
using Sha256State = std::array<std::uint32_t, 8>;

inline constexpr Sha256State SHA256_INITIAL_STATE = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// True when the processor has SHA instructions and no PortableHashingOnThisThread lives on
// the calling thread.
bool sha256_lanes_on();

// While one lives, sha256_lanes_on() is false on the calling thread, as on a processor
// without SHA instructions: so that one machine's tests run both forms of every caller.
class PortableHashingOnThisThread {
 public:
  PortableHashingOnThisThread();
  ~PortableHashingOnThisThread();
  PortableHashingOnThisThread(const PortableHashingOnThisThread&) = delete;
  PortableHashingOnThisThread& operator=(const PortableHashingOnThisThread&) = delete;

 private:
  bool m_before;
};

// Everything below needs sha256_lanes_on().

// The state after `from` takes one 64-byte block (the midstate of a message that so far is
// whole blocks).
Sha256State sha256_state_after(const Sha256State& from, const std::uint8_t* block);

// The 32-byte digests of two messages whose state before their last block is `from` and
// whose last blocks (padding and length in them) are in0 and in1; and of one.
void sha256_last_block_pair(const Sha256State& from, const std::uint8_t* in0, const std::uint8_t* in1,
                            std::uint8_t* out0, std::uint8_t* out1);
void sha256_last_block(const Sha256State& from, const std::uint8_t* in, std::uint8_t* out);

// For i < n, to out + 32 i: SHA-256 of a message of `blocks_before` whole blocks, whose
// state after them is `from`, then the 64 bytes at in + 64 i. `out` may be `in`: each
// digest lands on bytes already read (the way a merkle level is replaced by the next).
void sha256_after_64s(const Sha256State& from, std::uint64_t blocks_before, const std::uint8_t* in,
                      std::uint8_t* out, std::size_t n);

// The same for messages of 32 bytes at in + 32 i; `out` may be `in`.
void sha256_after_32s(const Sha256State& from, std::uint64_t blocks_before, const std::uint8_t* in,
                      std::uint8_t* out, std::size_t n);

}  // namespace qmar
