// The optional RPC password, read from --rpc-password-file. RPC callers may present it in
// place of the per-start token in ".cookie", so it must be long and unambiguous to type.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "node/start_error.h"

namespace qmar {

inline constexpr std::size_t RPC_PASSWORD_MIN_CHARS = 32;

// Why a password text is refused; the file's path goes into the message.
enum class RpcPasswordFault : std::uint8_t { too_short, not_printable };

// The password in a file's text: one trailing line feed dropped, then one carriage return;
// at least 32 characters (counted as Unicode scalar values), each printable ASCII other
// than a blank. The text must be valid UTF-8 already.
Result<std::string, RpcPasswordFault> check_rpc_password_text(std::string_view text);

// Reads and checks the file. A read failure, or text that isn't UTF-8, fails in the context
// "reading the RPC password file {}"; a refused password with the fault's own message.
// The buffers that held the file are wiped.
Result<std::string, StartError> read_rpc_password_file(const std::string& path);

}  // namespace qmar
