// Text from files, the command line and HTTP heads must be well-formed UTF-8 before it is
// shown, stored or compared: no overlong forms (which would give one character two
// spellings), no surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace qmar {

bool is_valid_utf8(std::string_view text);

}  // namespace qmar
