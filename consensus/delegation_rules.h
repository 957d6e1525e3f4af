// Applying a transaction's delegation and service-node records to the delegation state,
// the amount totals the minimum self-stake and the concentration cap are checked against
// (with a change log that undoes a failed transaction), and the resolution of the key that
// signs a stake's block votes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "consensus/delegation_records.h"
#include "consensus/errors.h"
#include "consensus/params.h"
#include "consensus/stake.h"

namespace qmar {

// The delegation state as the rules read and write it: delegation entries by stake,
// service-node records and tombs by node key, and the registry counters. The chain
// implements it over its delegation index with the pending changes of a tip switch.
class DelegationView {
 public:
  virtual ~DelegationView() = default;
  virtual std::optional<DelegationEntry> get_delegation_entry(const OutPoint& stake) const = 0;
  virtual void put_delegation_entry(const OutPoint& stake, const DelegationEntry& entry) = 0;
  virtual std::optional<HelperNodeRecord> get_helper_node(const PublicKey33& node_key) const = 0;
  virtual void put_helper_node(const PublicKey33& node_key, const HelperNodeRecord& record) = 0;
  // The last seq of a retired node's key, if it has a tomb.
  virtual std::optional<std::uint32_t> get_helper_node_tomb(const PublicKey33& node_key) const = 0;
  virtual RegistryMeta registry_meta() const = 0;
};

// One change of the amount log: the map (1 self_stake, 0 backing), the key and the value
// before the change (0 for a key that was absent).
struct AmountChange {
  std::uint8_t map = 0;
  PublicKey33 key{};
  std::uint64_t before = 0;

  friend bool operator==(const AmountChange&, const AmountChange&) = default;
};

inline constexpr std::uint8_t BACKING_MAP = 0;
inline constexpr std::uint8_t SELF_STAKE_MAP = 1;

// Per key: the stake not delegated now under its voting key (self_stake); the stake
// delegated to a node, or pending towards another one, under that node (backing). A key
// whose value falls to 0 leaves its map.
struct DelegationAmounts {
  std::map<PublicKey33, std::uint64_t> self_stake;
  std::map<PublicKey33, std::uint64_t> backing;
  std::optional<std::vector<AmountChange>> log;  // on while present

  friend bool operator==(const DelegationAmounts&, const DelegationAmounts&) = default;
};

enum class AmountDirection : std::uint8_t { Revert = 0, Apply = 1 };

// Counts (or takes back) a stake's amount under its delegation entry.
void apply_delegation_amount(DelegationAmounts& amounts, const StakeEntry& stake, const DelegationEntry& entry,
                             AmountDirection direction);
// A new stake output, not delegated.
void add_undelegated_stake(DelegationAmounts& amounts, const StakeEntry& stake);
std::uint64_t self_stake_of(const DelegationAmounts& amounts, const PublicKey33& key);
// backing + self_stake, saturating.
std::uint64_t delegated_total_of(const DelegationAmounts& amounts, const PublicKey33& key);

void start_registry_log(DelegationAmounts& amounts);
// Undoes every logged change, newest first; the log stays on, empty.
void revert_registry_changes(DelegationAmounts& amounts);
void stop_registry_log(DelegationAmounts& amounts);

// The unspent stakes as the transaction sees them: the entry of an outpoint, or nullptr.
using StakeLookup = std::function<const StakeEntry*(const OutPoint&)>;

struct DelegationContext {
  const NetworkParams& params;
  std::uint64_t height = 0;        // of the block that carries the transaction
  std::uint64_t period_total = 0;  // total of the current voter period's snapshot
};

// The height from which a commission change accepted at `height` applies: the next
// staking-epoch start for a cut or no change; for a raise, the first epoch start at least
// max(7 epochs, the unlock delay) after the next epoch start.
std::uint64_t commission_effective_height(std::uint64_t height, std::uint16_t current_bp, std::uint16_t new_bp,
                                          const NetworkParams& params);

// Applies one transaction's records in order. A failure leaves the view and the amounts
// as far as they got; the caller discards the transaction (or refuses the block).
Status<DelegationError> apply_delegation_rules(DelegationView& state, std::span<const RegistryRecord> records,
                                               const OutPoint& binding, const StakeLookup& stakes,
                                               DelegationAmounts& amounts, const DelegationContext& context);

// The signer of a stake's block votes: the node's key with its commission and reward lock
// when the stake is delegated to an active, not retiring node (no commission while it is
// degraded); else the stake's own voting key with no commission.
void resolve_stake_signer(StakeEntry& stake, const std::optional<DelegationEntry>& entry,
                          const DelegationView& state);

}  // namespace qmar
