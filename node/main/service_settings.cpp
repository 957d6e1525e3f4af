#include "node/main/service_settings.h"

#include <filesystem>
#include <system_error>

#include "common/arith.h"

namespace qmar {
RelayLimits relay_limits_from(std::uint64_t relay_days, std::uint64_t relay_max_mib,
                              std::uint32_t relay_stamp_bits, Network network) {
  RelayLimits l;
  l.retention_secs = saturating_mul(relay_days, 86'400);
  l.max_total_bytes = saturating_mul(relay_max_mib, 1'048'576);
  l.max_total_items = 4'000'000;
  l.max_mailbox_items = 1'000;
  l.max_mailbox_bytes = 4'194'304;
  l.max_idle_mailbox_bytes = 1'048'576;
  l.fetch_window_secs = 604'800;
  l.baseline_deposits = 1'000;
  l.max_room_items = 5'000;
  l.room_budget_bytes = 8'388'608;
  l.stamp_bits = relay_stamp_bits;
  l.sender_deposits_per_window = 120;
  l.sender_room_posts_per_window = 6;
  l.network = network;
  return l;
}

RelayLimits relay_limits_from(const Args& args, Network network) {
  return relay_limits_from(args.relay_days, args.relay_max_mib, args.relay_stamp_bits, network);
}

Result<Hash256, AddressError> parse_aux_address(std::string_view address_prefix,
                                                std::string_view text) {
  return parse_address(address_prefix, text);
}

Result<AuxPayout, AddressError> aux_payout_from(const Args& args, const NetworkParams& params) {
  AuxPayout payout;
  if (args.aux_address) payout.payout_lock = QMAR_TRY(parse_aux_address(params.address_prefix, *args.aux_address));
  payout.default_scrypt = args.auxpow_algo == "scrypt";
  return payout;
}

std::string used_seed_marker_path(std::string_view seed_path) {
  return std::string(seed_path) + ".used";
}

std::optional<std::string> seed_used_marker_exists(std::string_view seed_path, bool never_signed) {
  if (!never_signed) return std::nullopt;
  std::string marker = used_seed_marker_path(seed_path);
  // Anything at the marker's path (a dangling link too), or a path that can't be looked
  // at, counts as a marker: declaring a seed never signed when it may have signed could
  // make its key sign twice, while the other mistake only costs a wait.
  std::error_code ec;
  if (std::filesystem::symlink_status(marker, ec).type() != std::filesystem::file_type::not_found)
    return std::nullopt;
  return marker;
}

}  // namespace qmar
