#include <argon2.h>

#include "common/argon2.h"

namespace qmar {

bool argon2id(ByteSpan password, ByteSpan salt, std::uint32_t memory_kib, std::uint32_t passes, std::uint32_t lanes,
              std::span<std::uint8_t> out) {
  // The library takes non-null pointers even for an empty password.
  static const std::uint8_t empty = 0;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = const_cast<std::uint8_t*>(password.empty() ? &empty : password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.empty() ? &empty : salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = passes;
  ctx.m_cost = memory_kib;
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  // The library keeps the password buffer as it is (it's the caller's to wipe), and wipes
  // its working memory, which holds what the password stretched to.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (out.size() > UINT32_MAX || password.size() > UINT32_MAX || salt.size() > UINT32_MAX ||
      argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    secure_wipe(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace qmar
