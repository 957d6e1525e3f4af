// Argon2id, the password hash of the helper node's encrypted key file. Only
// crypto_argon2.cpp includes the library.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace qmar {

// Argon2id version 0x13 (RFC 9106) over `password` with `salt`, no secret and no associated
// data, `memory_kib` KiB of memory, `passes` passes and `lanes` lanes (computed on as many
// threads), filling `out`. False when the library refuses the settings (memory below 8 KiB
// per lane, no pass, no lane, an output or salt out of its range) or cannot get the memory;
// `out` is zeroed then. The library wipes its own memory before freeing it.
[[nodiscard]] bool argon2id(ByteSpan password, ByteSpan salt, std::uint32_t memory_kib, std::uint32_t passes,
                            std::uint32_t lanes, std::span<std::uint8_t> out);

}  // namespace qmar
