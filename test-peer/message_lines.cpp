/*
 * Turns text lines into wire frames in the order read, and gives up at the first line it cannot
 * parse.
 */
#include "test-peer/message_lines.h"

#include <cstdlib>
#include <sstream>

#include "wire/frame.h"

namespace qmar {

std::optional<std::vector<Bytes>> read_message_lines(std::istream& in, std::uint32_t magic, std::string& error) {
  std::vector<Bytes> frames;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string code_text, hex, rest;
    fields >> code_text >> hex >> rest;
    char* end = nullptr;
    const unsigned long code = std::strtoul(code_text.c_str(), &end, 10);
    const std::optional<Bytes> payload = from_hex(hex);
    // `*end` refuses a code with other characters after its digits, such as 12x. The range 1 to
    // 255 also makes the cast to one byte below lossless.
    if (code_text.empty() || *end != '\0' || code == 0 || code > 255 || !payload || !rest.empty()) {
      error = "line " + std::to_string(number) + " is not TYPE_CODE PAYLOAD_HEX";
      return std::nullopt;
    }
    frames.push_back(build_frame(magic, static_cast<std::uint8_t>(code), *payload));
  }
  return frames;
}

}  // namespace qmar
