/*
 * Keeps pending transactions as encodings, decides which may enter, and drops those that a new
 * chain tip rules out. accept first runs check_admission, then check_against_tip, then picks
 * cheaper entries to evict, and changes the pool only once all of that has passed. The entry map,
 * the spent, claim, rate and size indexes and the byte and usage totals describe one set of
 * entries, so insert and remove update them together and consistency_fault compares them. Costly
 * verification can run apart from pool and chain: checked_transaction_context gathers the inputs,
 * verify_checked_transaction works on them alone, and check_against_tip reuses the outcome only
 * while tip, witness id and coins still match.
 */
#include "node/mempool/mempool.h"

#include <algorithm>

#include "common/tags.h"
#include "consensus/delegation_records.h"
#include "consensus/lock.h"
#include "consensus/tx_check.h"
#include "node/chain/chain_finality.h"
#include "node/chain/chain_queries.h"
#include "node/chain/tip_checks.h"

namespace qmar::mempool {

// Both numbers are kept rather than a finished text, because operator== compares them and text()
// prints them.
MempoolError MempoolError::fee_too_low(std::uint64_t fee, std::uint64_t min) {
  MempoolError e(Kind::FeeTooLow);
  e.m_fee = fee;
  e.m_min = min;
  return e;
}

// Only the pointer is stored, so the text behind why must outlive the error and its copies.
MempoolError MempoolError::not_relayed_because(const char* why) {
  MempoolError e(Kind::NotRelayed);
  e.m_policy = why;
  return e;
}

MempoolError MempoolError::invalid(TxError error) {
  MempoolError e(Kind::Invalid);
  e.m_tx = std::move(error);
  return e;
}

// Carries a failure of the chain lookup itself, which says nothing about whether the transaction
// is valid.
MempoolError MempoolError::chain(chain::ChainError error) {
  MempoolError e(Kind::Chain);
  e.m_chain = std::move(error);
  return e;
}

std::string MempoolError::text() const {
  switch (m_kind) {
    case Kind::AlreadyInPool: return "transaction is already in the mempool";
    case Kind::Conflict: return "transaction spends a coin another pending transaction already spends";
    case Kind::FeeTooLow:
      return "fee " + std::to_string(m_fee) + " is below the minimum of " + std::to_string(m_min);
    case Kind::Full: return "mempool is full";
    case Kind::NotRelayed: return std::string("not relayed: ") + (m_policy ? m_policy : "");
    case Kind::Invalid: return "invalid transaction: " + m_tx.text();
    case Kind::BurnedFinalityKey: return "creates a stake with a burned finality key";
    case Kind::Chain: return m_chain.text();
  }
  // Reached only if m_kind holds a value outside the list; leaving out a default lets compilers
  // that check enum switches point at a newly added kind.
  return {};
}

// Compares the kind first and then only the fields that kind fills in. NotRelayed compares texts
// because its reason is a pointer, and equal words may sit at different addresses.
bool operator==(const MempoolError& a, const MempoolError& b) {
  if (a.m_kind != b.m_kind) return false;
  switch (a.m_kind) {
    case MempoolError::Kind::FeeTooLow: return a.m_fee == b.m_fee && a.m_min == b.m_min;
    case MempoolError::Kind::NotRelayed: return a.text() == b.text();
    case MempoolError::Kind::Invalid: return a.m_tx == b.m_tx;
    case MempoolError::Kind::Chain: return a.m_chain == b.m_chain;
    // Kinds without details are equal once the kinds match. A new kind that carries data needs its
    // own case, or two different errors would compare equal.
    default: return true;
  }
}

// Lists what a registry transaction lays claim to: the node key of a node record, and the stake of
// each delegation. Two pool entries may not share a claim. insert files these keys and remove
// derives them again from the decoded transaction, so the result must depend on the transaction
// alone.
std::vector<ClaimKey> claim_keys(const Transaction& tx) {
  std::vector<ClaimKey> keys;
  auto records = check_registry_record(tx);
  // Records that do not pass the check give no claims instead of an error; check_admission asks
  // for claims only after check_transaction has passed.
  if (!records) return keys;
  for (const auto& record : *records) {
    if (const auto* node = std::get_if<NodeRecord>(&record)) {
      keys.push_back(ClaimKey{node->node_key});
    } else {
      for (const auto& d : std::get<std::vector<DelegationRecord>>(record)) keys.push_back(ClaimKey{d.stake});
    }
  }
  return keys;
}

namespace {

// Looks at the extension type alone, not at the contents. The answer is stored in the entry and
// decides whether update_for_tip tests it again with the registry group.
bool is_registry_tx(const Transaction& tx) {
  return std::any_of(tx.extensions.begin(), tx.extensions.end(), [](const TxExtension& x) {
    return x.ext_type == NODE_RECORD_EXTENSION || x.ext_type == DELEGATION_EXTENSION;
  });
}

// A node of an ordered map or set: the tree links, then the value.
template <class Value>
constexpr std::uint64_t tree_node() {
  return heap_chunk(32 + sizeof(Value));
}

}  // namespace

// Decodes afresh on each call, so callers in loops pay for it each time. The result is independent
// of the entry, which lets remove go on using it after the entry is erased.
Transaction PooledEntry::tx() const {
  // The pool stores only encodings it made from a decoded transaction.
  auto decoded = decode_exact(encoded, [](Decoder& d) { return decode_tx(d); });
  return std::move(decoded).value();
}

// Estimates an entry's heap memory: its map node, its encoding buffer, and one index node per
// input and per claim. With two inputs and one claim that is four nodes and the buffer. It charges
// capacity rather than length, so a stored encoding must not be reallocated: remove would then
// subtract a different amount than insert added.
std::uint64_t Mempool::entry_usage(const PooledEntry& e, std::size_t inputs, std::size_t claims) {
  std::uint64_t n = tree_node<std::pair<const Hash256, PooledEntry>>();
  n += heap_chunk(e.encoded.capacity());
  n += inputs * tree_node<std::pair<const OutPoint, Hash256>>();
  n += claims * tree_node<std::pair<const ClaimKey, Hash256>>();
  return n;
}

// Does the work that needs neither pool nor chain, so it can be done once and passed along as
// known. A failed check is stored in error rather than returned, and the other fields are filled
// in regardless; check_admission reports it at the point where it would have run the check itself.
ContextFreeChecks context_free_checks(const Transaction& tx) {
  ContextFreeChecks c;
  c.txid = txid(tx);
  c.encoded = encode_tx(tx);
  c.encoded.shrink_to_fit();
  c.wtxid = tagged_hash(tags::WTXID_V1(), c.encoded);
  c.size = c.encoded.size();
  c.input_locks.reserve(tx.inputs.size());
  for (const auto& in : tx.inputs) c.input_locks.push_back(lock_hash(in.witness));
  // Given to check_transaction as its key test, so each key parsed there is kept and
  // verify_checked_transaction can look it up instead of parsing it again.
  const KeyValidity parse_and_keep = [&](const PublicKey33& key) {
    auto parsed = secp256k1_parse_public_key(key);
    if (parsed) c.parsed_keys.emplace_back(key, *parsed);
    return parsed.has_value();
  };
  if (auto st = check_transaction(tx, c.size, &parse_and_keep); !st) c.error = st.error();
  // verify_checked_transaction finds keys by binary search, which needs this order. A key used
  // twice simply leaves two neighbouring entries.
  std::sort(c.parsed_keys.begin(), c.parsed_keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return c;
}

// Runs the tests that need no signature verification and leaves the pool untouched. Each coin
// comes from coins_now if it matches, else from read_now, else from the chain. The coins are
// returned in input order so that later steps need not read them again. known, if given, must have
// been made from this same transaction.
Result<Admission, MempoolError> Mempool::check_admission(const Transaction& tx, chain::Chain& chain,
                                                         const ContextFreeChecks* known,
                                                         const std::vector<std::pair<OutPoint, Coin>>* coins_now,
                                                         const std::optional<Coin>* read_now) const {
  const NetworkParams& params = chain.network();
  Admission a;
  a.txid = known ? known->txid : txid(tx);
  if (m_entries.count(a.txid)) return Err{MempoolError::already_in_pool()};
  // A transaction without inputs has the form of a coinbase, which belongs in a block and not in
  // the pool.
  if (tx.inputs.empty()) return Err{MempoolError::invalid(TxError::Kind::UnexpectedCoinbase)};
  for (const auto& x : tx.extensions) {
    if (x.ext_type != NODE_RECORD_EXTENSION && x.ext_type != DELEGATION_EXTENSION)
      return Err{MempoolError::not_relayed_because(not_relayed::EXTENSION)};
  }
  std::uint64_t stakes = 0;
  for (const auto& out : tx.outputs) {
    if (out.kind.is_extension()) return Err{MempoolError::not_relayed_because(not_relayed::OUTPUT_KIND)};
    if (out.kind.is_stake()) ++stakes;
  }
  // Exactly half the signature budget is still allowed, and the division rounds down: a budget of
  // 81 would admit 40 stakes.
  if (stakes > params.block_signature_budget / 2)
    return Err{MempoolError::not_relayed_because(not_relayed::TOO_MANY_STAKES)};

  // Heights count from zero, so with blocks 0 to 9 active the size is 10, the height of the next
  // block and the first that could hold tx.
  const std::uint64_t next_height = chain.active.size();
  Amount input_total = 0;
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxInput& in = tx.inputs[i];
    std::optional<Coin> read;
    // An entry counts only if it sits at the input's position and names the same outpoint; a short
    // or differently ordered list falls through to the other sources.
    if (coins_now && i < coins_now->size() && (*coins_now)[i].first == in.prevout) {
      read = (*coins_now)[i].second;
    } else if (read_now) {
      // A bare array with no length: it must hold one element per input, in input order. An empty
      // element means the coin does not exist.
      read = read_now[i];
    } else {
      auto coin = chain::get_coin(chain, in.prevout);
      if (!coin) return Err{MempoolError::chain(std::move(coin).error())};
      read = std::move(*coin);
    }
    if (!read) return Err{MempoolError::invalid(TxError(TxError::Kind::MissingInput, i))};
    const Coin& c = *read;
    a.coins.emplace_back(in.prevout, c);
    // The builtin reports a sum that does not fit instead of letting it wrap, so the fee computed
    // below rests on a true total.
    if (__builtin_add_overflow(input_total, c.output.amount, &input_total))
      return Err{MempoolError::invalid(TxError::Kind::InputOverflow)};
    if (c.output.kind.is_extension())
      return Err{MempoolError::not_relayed_because(not_relayed::SPENDS_EXTENSION)};
    // Judged at the height of the next block: with hash_lock_height 100, a tip at 99 lets form 2
    // through and a tip at 98 does not.
    if (in.witness.is_program() && (in.witness.form != 2 || next_height < params.hash_lock_height))
      return Err{MempoolError::not_relayed_because(not_relayed::WITNESS_VERSION)};
    // The prepared hashes are used only if there is one per input; otherwise each witness is
    // hashed here. Either way the witness must hash to the lock stored in the coin.
    const bool lock_known = known && known->input_locks.size() == tx.inputs.size();
    if ((lock_known ? known->input_locks[i] : lock_hash(in.witness)) != c.output.lock)
      return Err{MempoolError::invalid(TxError(TxError::Kind::WrongCondition, i))};
  }
  if (known) {
    a.size = known->size;
    if (known->error) return Err{MempoolError::invalid(*known->error)};
  } else {
    a.size = tx_size(tx);
    if (auto st = check_transaction(tx, a.size); !st) return Err{MempoolError::invalid(st.error())};
  }
  // The entry already in the pool wins: a second spend of a coin or a second claim is refused
  // whatever fee it offers.
  a.claims = claim_keys(tx);
  for (const auto& in : tx.inputs)
    if (m_spent.count(in.prevout)) return Err{MempoolError::conflict()};
  for (const auto& claim : a.claims)
    if (m_claims.count(claim)) return Err{MempoolError::conflict()};
  Amount output_total = 0;
  for (const auto& out : tx.outputs) {
    if (__builtin_add_overflow(output_total, out.amount, &output_total))
      return Err{MempoolError::invalid(TxError::Kind::OutputOverflow)};
  }
  // Must come before the subtraction, which would otherwise turn an overspend into an enormous
  // unsigned fee.
  if (input_total < output_total) return Err{MempoolError::invalid(TxError::Kind::Overspend)};
  const std::uint64_t fee = input_total - output_total;
  // The minimum is one unit of fee per byte of encoding, so a transaction of 250 bytes must pay at
  // least 250.
  if (fee < a.size) return Err{MempoolError::fee_too_low(fee, a.size)};
  if (!has_room_for(a.size, fee)) return Err{MempoolError::full()};
  a.min_fee = a.size;
  return a;
}

// A quick answer before the costly checks. For a pool over its limit, true means only that the
// cheapest entry pays a lower rate. With a limit of 1000, a total of 900 and a newcomer of 300,
// 200 bytes must go; if the cheapest entry holds 100, the next one may still outbid the newcomer,
// and accept then refuses it.
bool Mempool::has_room_for(std::uint64_t size, std::uint64_t fee) const {
  if (m_total_bytes + size <= m_limit_bytes) return true;
  // The lowest rate of the pool decides whether any entry pays less than the newcomer.
  if (m_by_rate.empty()) return false;
  const RateRecord& lowest = m_by_rate.lowest();
  return higher_fee_rate(fee, size, lowest.fee, lowest.size);
}

namespace {

// recheck_context against coins already read under the same lock hold.
bool current_against(const CheckedTx& checked, const Transaction& tx, const chain::Chain& chain,
                     const std::vector<std::pair<OutPoint, Coin>>& coins, const Hash256* tx_wtxid) {
  // The witness id covers the whole encoding, so a verdict cannot pass to a transaction with the
  // same inputs and outputs but other witnesses.
  if (!checked.checked || checked.wtxid != (tx_wtxid ? *tx_wtxid : wtxid(tx)) || chain.tip_id() != checked.tip)
    return false;
  for (const auto& looked_up : checked.coins) {
    const OutPoint& op = looked_up.first;
    const auto it = std::find_if(coins.begin(), coins.end(), [&](const auto& c) { return c.first == op; });
    if (it == coins.end() || !(it->second == looked_up.second)) return false;
  }
  return true;
}

}  // namespace

// Returns the fee if tx is valid for the block after the tip. A stored verdict is reused only
// while it is current; a stale one leads to full verification, not to refusal. Burned keys and
// unfinished unlocks are not part of that verdict and are tested on both paths.
Result<Amount, MempoolError> check_against_tip(const Transaction& tx, chain::Chain& chain, const CheckedTx* checked,
                                               const std::vector<std::pair<OutPoint, Coin>>* known_coins,
                                               const Hash256* tx_wtxid) {
  // The coins as read, in input order, missing ones left out.
  std::vector<std::pair<OutPoint, Coin>> read;
  if (!known_coins) {
    for (const auto& in : tx.inputs) {
      auto coin = chain::get_coin(chain, in.prevout);
      if (!coin) return Err{MempoolError::chain(std::move(coin).error())};
      if (coin->has_value()) read.emplace_back(in.prevout, std::move(**coin));
    }
  }
  const std::vector<std::pair<OutPoint, Coin>>& coin_list = known_coins ? *known_coins : read;
  std::optional<Amount> fee;
  if (checked) {
    bool now_current = false;
    // With the coins at hand the verdict is compared in memory; without them recheck_context reads
    // each coin from the chain again.
    if (known_coins) {
      now_current = current_against(*checked, tx, chain, *known_coins, tx_wtxid);
    } else {
      auto current = recheck_context(*checked, tx, chain, tx_wtxid);
      if (!current) return Err{MempoolError::chain(std::move(current).error())};
      now_current = *current;
    }
    if (now_current) {
      // A current verdict may also be a failure, which is returned without verifying again.
      if (const auto* e = std::get_if<TxError>(&checked->outcome)) return Err{MempoolError::invalid(*e)};
      fee = std::get<Amount>(checked->outcome);
    }
  }
  if (!fee) {
    CoinView coins;
    for (const auto& [op, coin] : coin_list) insert_coin(coins, op, coin);
    auto verdict = check_transaction_against_coins(tx, coins, chain.active.size(), chain.network());
    if (!verdict) return Err{MempoolError::invalid(verdict.error())};
    fee = *verdict;
  }
  for (const auto& out : tx.outputs) {
    if (!out.kind.is_stake()) continue;
    auto burned = chain::is_finality_key_burned(chain, out.kind.stake.finality_key);
    if (!burned) return Err{MempoolError::chain(std::move(burned).error())};
    if (*burned) return Err{MempoolError::burned_finality_key()};
  }
  for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
    const OutPoint& op = tx.inputs[i].prevout;
    const auto it = std::find_if(coin_list.begin(), coin_list.end(), [&](const auto& c) { return c.first == op; });
    // Only unbonding coins have an unlock to wait for. The input's index goes into the error so
    // the caller can tell which one is too early.
    if (it == coin_list.end() || !it->second.output.kind.is_unbonding()) continue;
    auto finished = chain::is_unlock_finished(chain, op);
    if (!finished) return Err{MempoolError::chain(std::move(finished).error())};
    if (!*finished) return Err{MempoolError::invalid(TxError(TxError::Kind::StillUnbonding, i))};
  }
  return *fee;
}

// Nothing in the pool changes until the last refusal is behind, so a rejected transaction leaves
// it as it was. checked_is_current is the caller's word that the coins in checked are those of the
// present tip; admission then uses them instead of reading the chain.
Result<Hash256, MempoolError> Mempool::accept(const Transaction& tx, chain::Chain& chain, const CheckedTx* checked,
                                              const ContextFreeChecks* known, bool checked_is_current) {
  auto admission = check_admission(tx, chain, known, checked && checked_is_current ? &checked->coins : nullptr);
  if (!admission) return Err{std::move(admission).error()};
  auto fee = check_against_tip(tx, chain, checked, &admission->coins, known ? &known->wtxid : nullptr);
  if (!fee) return Err{std::move(fee).error()};
  if (is_registry_tx(tx)) {
    auto hold = chain::registry_records_hold_on_tip(chain, tx);
    if (!hold) return Err{MempoolError::chain(std::move(hold).error())};
    if (!*hold) return Err{MempoolError::not_relayed_because(not_relayed::REGISTRY)};
    // The records holding on the tip is not enough: the transaction must also pass the tip check
    // as a list of one, where a non-empty result names it as failing.
    auto failing = chain::check_transactions_on_tip(chain, std::nullopt, std::span<const Transaction>(&tx, 1));
    if (!failing) return Err{MempoolError::chain(std::move(failing).error())};
    if (!failing->empty()) return Err{MempoolError::not_relayed_because(not_relayed::REGISTRY)};
  }
  if (*fee < admission->min_fee) return Err{MempoolError::fee_too_low(*fee, admission->min_fee)};

  const std::uint64_t size = admission->size;
  std::vector<Hash256> evict;
  if (m_total_bytes + size > m_limit_bytes) {
    std::uint64_t freed = 0;
    bool outbid = false;
    // Walks from the lowest fee rate up and stops as soon as enough is freed. With a limit of
    // 1000, a total of 900, a newcomer of 300 and cheap entries of 120 and 150: after the first,
    // 780 + 300 is still too much; after the second, 630 + 300 fits. Meeting an entry the newcomer
    // does not outbid ends the walk.
    m_by_rate.ascending([&](const RateRecord& k) {
      if ((m_total_bytes - freed) + size <= m_limit_bytes) return false;
      if (!higher_fee_rate(*fee, size, k.fee, k.size)) {
        outbid = true;
        return false;
      }
      // The id is copied because the record points at the key inside the entry map, which remove
      // destroys.
      evict.push_back(*k.txid);
      freed += k.size;
      return true;
    });
    // The second condition catches a walk that ran out of entries: a transaction larger than the
    // limit does not fit even in an emptied pool.
    if (outbid || (m_total_bytes - freed) + size > m_limit_bytes) return Err{MempoolError::full()};
  }
  for (const auto& id : evict) remove(id);
  insert(admission->txid, tx, *fee, size, admission->claims, known);
  return admission->txid;
}

// Makes no checks of its own: the id must be new, no input or claim may be taken, and size must be
// the length of the encoding, or the totals and indexes stop agreeing.
void Mempool::insert(const Hash256& id, const Transaction& tx, std::uint64_t fee, std::uint64_t size,
                     const std::vector<ClaimKey>& claims, const ContextFreeChecks* known) {
  PooledEntry e;
  if (known && known->encoded.size() == size) {
    e.encoded = known->encoded;
    e.wtxid = known->wtxid;
  } else {
    e.encoded = encode_tx(tx);
    e.encoded.shrink_to_fit();
    e.wtxid = tagged_hash(tags::WTXID_V1(), e.encoded);
  }
  e.fee = fee;
  for (const auto& out : tx.outputs) e.stake_outputs += out.kind.is_stake() ? 1 : 0;
  e.registry = is_registry_tx(tx);
  for (const auto& in : tx.inputs) m_spent.emplace(in.prevout, id);
  for (const auto& c : claims) m_claims.emplace(c, id);
  m_total_bytes += size;
  auto [it, fresh] = m_entries.emplace(id, std::move(e));
  (void)fresh;
  // The rate record points at the key and entry inside the map, so it can be built only after the
  // emplace. Map nodes do not move, so the pointers hold until the entry is erased.
  m_by_rate.insert(rate_record(it->first, it->second));
  ++m_sizes[size];
  // Measured on the stored entry, not the local one that was moved from, so remove later measures
  // the same buffer.
  m_usage_bytes += entry_usage(it->second, tx.inputs.size(), claims.size());
}

// An unknown id is no error, which lets update_for_tip pass it each transaction of a block.
std::optional<MempoolEntry> Mempool::remove(const Hash256& id) {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return std::nullopt;
  // Decoded before anything is erased, because the inputs and claims to take out of the indexes
  // are known only from the encoding.
  MempoolEntry e{it->second.tx(), it->second.fee, it->second.size()};
  m_usage_bytes -= entry_usage(it->second, e.tx.inputs.size(), claim_keys(e.tx).size());
  m_by_rate.erase(rate_record(it->first, it->second));
  // A count that reaches zero is dropped, as consistency_fault compares this map with one built
  // from the entries alone.
  if (auto sized = m_sizes.find(e.size); sized != m_sizes.end() && --sized->second == 0) m_sizes.erase(sized);
  m_entries.erase(it);
  for (const auto& in : e.tx.inputs) m_spent.erase(in.prevout);
  for (const auto& c : claim_keys(e.tx)) m_claims.erase(c);
  m_total_bytes -= e.size;
  return e;
}

// Gathers what verify_checked_transaction needs, along with the tip it was read at, and refuses
// early what the pool would not take anyway.
Result<TxCheckContext, MempoolError> Mempool::checked_transaction_context(const Transaction& tx,
                                                                         chain::Chain& chain,
                                                                         const ContextFreeChecks* known,
                                                                         const std::optional<Coin>* read_now) const {
  auto admission = check_admission(tx, chain, known, nullptr, read_now);
  if (!admission) return Err{std::move(admission).error()};
  TxCheckContext context;
  // The admission read every input's coin under this same lock hold.
  context.coins = std::move(admission->coins);
  // A pointer, not a copy: the chain's parameters must outlive the context.
  context.params = &chain.network();
  context.wtxid = known ? known->wtxid : wtxid(tx);
  context.tip = chain.tip_id();
  context.tip_height = chain.tip_height();
  return context;
}

// Works on the context alone, so neither pool nor chain is consulted. If the context belongs to
// another witness id or has no parameters, checked is not set and the result is not reused later.
CheckedTx verify_checked_transaction(TxCheckContext context, const Transaction& tx, const ContextFreeChecks* known) {
  CheckedTx checked;
  checked.wtxid = known ? known->wtxid : wtxid(tx);
  checked.tip = context.tip;
  if (checked.wtxid == context.wtxid && context.params) {
    CoinView coins;
    for (const auto& [op, coin] : context.coins) insert_coin(coins, op, coin);
    // Reads known without a null test, so it may be used only on the branch below where known is
    // given. A key that is not found yields nullptr.
    const ParsedKeyLookup parsed = [&](const PublicKey33& key) -> const ParsedSecpKey* {
      const auto& keys = known->parsed_keys;
      auto it = std::lower_bound(keys.begin(), keys.end(), key,
                                 [](const auto& entry, const PublicKey33& k) { return entry.first < k; });
      return it != keys.end() && it->first == key ? &it->second : nullptr;
    };
    const InputWitnessCheck witness = [&](std::uint32_t index, const TxOutput& spent) {
      return check_input_witness(tx, known->txid, index, spent, *context.params, &parsed);
    };
    auto verdict = known ? check_transaction_against_coins(tx, known->txid, known->size, coins, context.tip_height + 1,
                                                           *context.params, &witness)
                         : check_transaction_against_coins(tx, coins, context.tip_height + 1, *context.params);
    if (verdict) checked.outcome = *verdict;
    else checked.outcome = verdict.error();
    // Set for a failed verdict too: it means that the verification ran, while outcome tells how it
    // ended.
    checked.checked = true;
  }
  // The coins go along so that a later step can compare them with the tip's. The move comes last
  // because the view above is filled from them.
  checked.coins = std::move(context.coins);
  return checked;
}

// Like current_against, but reads each coin from the chain. A coin that is spent or changed gives
// false; an error means the read itself failed.
Result<bool, chain::ChainError> recheck_context(const CheckedTx& checked, const Transaction& tx,
                                                const chain::Chain& chain, const Hash256* tx_wtxid) {
  if (!checked.checked || checked.wtxid != (tx_wtxid ? *tx_wtxid : wtxid(tx)) || chain.tip_id() != checked.tip)
    return false;
  for (const auto& [op, coin] : checked.coins) {
    auto now = chain::get_coin(chain, op);
    if (!now) return Err{std::move(now).error()};
    if (!now->has_value() || !(**now == coin)) return false;
  }
  return true;
}

// Brings the pool in line with a new tip, which chain must already stand at. The order matters:
// confirmed and conflicting entries go first, then failing registry entries, then whatever a full
// recheck rejects, and only then do transactions from disconnected blocks return, to a pool that
// fits the tip.
void Mempool::update_for_tip(std::span<const Hash256> connected, std::span<const Hash256> disconnected,
                             chain::Chain& chain, const chain::HeldBlock& held) {
  bool evidence = false;
  bool unread = false;
  for (const Hash256& id : connected) {
    chain::ChangedBlock block(chain, id, held);
    if (!block.ok()) {
      // What this block spent stays unknown, so each entry has to be checked against the tip
      // below.
      unread = true;
      continue;
    }
    if (!block->evidence.empty()) evidence = true;
    for (const Transaction& tx : block->transactions) {
      remove(txid(tx));
      // An entry spending the same coin as a confirmed transaction can no longer be valid, even if
      // it is a different transaction.
      for (const auto& in : tx.inputs) {
        auto it = m_spent.find(in.prevout);
        // Copied first, because remove erases the index node that holds this id.
        if (it != m_spent.end()) remove(Hash256(it->second));
      }
    }
  }

  // Registry entries are tested together after each change of tip, since their records are judged
  // against the registry there and not only by their coins.
  std::vector<Transaction> registry;
  for (const RatedEntry& r : entries_by_fee_rate())
    if (r.entry->registry) registry.push_back(r.entry->tx());
  if (!registry.empty()) {
    auto failing = chain::check_transactions_on_tip(chain, std::nullopt, registry);
    if (!failing) {
      // If the check itself cannot run, all registry entries go, rather than staying unverified.
      for (const auto& tx : registry) remove(txid(tx));
    } else {
      for (const auto& id : *failing) remove(id);
    }
  }

  // A plain extension of the chain needs no full pass, as the loop above has removed what its
  // blocks spent. The pass verifies each entry anew, and a chain read error also counts as
  // failure.
  if (evidence || unread || !disconnected.empty()) {
    // The ids are collected first because remove would erase from the map being walked.
    std::vector<Hash256> failed;
    for (const auto& [id, e] : m_entries)
      if (!check_against_tip(e.tx(), chain)) failed.push_back(id);
    for (const auto& id : failed) remove(id);
  }

  // Ordinary admission decides here, so a refusal is ignored. Coinbases have no inputs and are
  // skipped, and pool entries already holding a coin or claim keep it.
  for (const Hash256& id : disconnected) {
    chain::ChangedBlock block(chain, id, held);
    if (!block.ok()) continue;
    for (const Transaction& tx : block->transactions)
      if (!tx.inputs.empty()) (void)accept(tx, chain);
  }
}

// The records point into the pool, so the list is valid only until an entry it names is removed.
std::vector<RatedEntry> Mempool::entries_by_fee_rate() const {
  std::vector<RatedEntry> out;
  out.reserve(m_entries.size());
  for_each_by_fee_rate([&](const RatedEntry& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

std::vector<Hash256> Mempool::best_txids_by_fee_rate(std::size_t n) const {
  std::vector<Hash256> out;
  // Needed because the callback adds an id before it compares the count, so zero would return one
  // id.
  if (n == 0) return out;
  // The smaller number keeps a very large n from reserving memory the pool could not fill.
  out.reserve(std::min(n, m_entries.size()));
  for_each_by_fee_rate([&](const RatedEntry& r) {
    out.push_back(*r.txid);
    return out.size() < n;
  });
  return out;
}

std::optional<std::uint64_t> Mempool::entry_fee(const Hash256& id) const {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return std::nullopt;
  return it->second.fee;
}

std::optional<Transaction> Mempool::transaction(const Hash256& id) const {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return std::nullopt;
  return it->second.tx();
}

// The pointer stays valid until that entry is removed; nullptr means it is not in the pool.
const PooledEntry* Mempool::entry(const Hash256& id) const {
  auto it = m_entries.find(id);
  return it == m_entries.end() ? nullptr : &it->second;
}

// The order is that of the map's keys, not of the fee rates.
std::vector<Hash256> Mempool::txids() const {
  std::vector<Hash256> out;
  out.reserve(m_entries.size());
  for (const auto& [id, e] : m_entries) out.push_back(id);
  return out;
}

// Returns the first mismatch found, or an empty string if there is none. It decodes and encodes
// each entry again, so its cost grows with the whole pool. For each index it first looks up what
// the entries should have put there, then compares counts, which together rule out both missing
// and leftover elements.
std::string Mempool::consistency_fault() const {
  std::uint64_t bytes = 0;
  std::uint64_t usage = 0;
  std::size_t outpoints = 0;
  std::size_t claims = 0;
  for (const auto& [id, pooled] : m_entries) {
    const MempoolEntry e{pooled.tx(), pooled.fee, pooled.size()};
    if (txid(e.tx) != id) return "an entry is not under its txid";
    if (e.size != tx_size(e.tx)) return "an entry's size is not its encoding's";
    if (encode_tx(e.tx) != pooled.encoded) return "an entry's encoding does not round-trip";
    if (wtxid(e.tx) != pooled.wtxid) return "an entry's witness id is not its transaction's";
    std::uint32_t stakes = 0;
    for (const auto& out : e.tx.outputs) stakes += out.kind.is_stake() ? 1 : 0;
    if (stakes != pooled.stake_outputs) return "an entry's stake count is wrong";
    if (pooled.registry != is_registry_tx(e.tx)) return "an entry's registry flag is wrong";
    bytes += e.size;
    for (const auto& in : e.tx.inputs) {
      auto it = m_spent.find(in.prevout);
      if (it == m_spent.end() || it->second != id) return "an input is missing from the spent index";
      ++outpoints;
    }
    const auto keys = claim_keys(e.tx);
    for (const auto& c : keys) {
      auto it = m_claims.find(c);
      if (it == m_claims.end() || it->second != id) return "a claim is missing from the claim index";
      ++claims;
    }
    const RateRecord* rated = m_by_rate.find(rate_record(id, pooled));
    // Compares addresses, not contents: the record must point at this very key and entry, not at
    // equal ones elsewhere.
    if (!rated || rated->entry != &pooled || rated->txid != &id) return "an entry is missing from the rate index";
    if (rated->stake_outputs != pooled.stake_outputs) return "the rate index has an entry's stake count wrong";
    usage += entry_usage(pooled, e.tx.inputs.size(), keys.size());
  }
  std::map<std::uint64_t, std::uint64_t> sizes;
  for (const auto& [id, pooled] : m_entries) ++sizes[pooled.size()];
  if (sizes != m_sizes) return "the size counts do not match the entries";
  // Each expected outpoint was found above, so a difference can only be a surplus: entries with
  // two and three inputs give five, and a sixth belongs to no entry.
  if (outpoints != m_spent.size()) return "the spent index holds outpoints no entry spends";
  if (claims != m_claims.size()) return "the claim index holds claims no entry makes";
  if (m_by_rate.size() != m_entries.size()) return "the rate index holds entries the pool lacks";
  if (auto fault = m_by_rate.fault(); !fault.empty()) return fault;
  if (bytes != m_total_bytes) return "the byte count is not the sum of the entry sizes";
  if (usage != m_usage_bytes) return "the usage count is not the sum of the entries' usage";
  return {};
}

}  // namespace qmar::mempool
