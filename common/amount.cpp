/*
 * Turns base units into exact decimal coin text.
 */
#include "common/amount.h"

namespace qmar {

std::string format_amount(Amount a) {
  std::string frac = std::to_string(a % COIN);
  // The remainder has at most 8 digits; 5 pads to 00000005.
  return std::to_string(a / COIN) + "." + std::string(8 - frac.size(), '0') + frac + " QMAR";
}

}  // namespace qmar
