/*
 * Builds, signs and mines blocks on a real chain so that tests can start from realistic state. A
 * block is made in two passes: its contents first run through connect_block on throwaway overlays
 * to learn the reward plan and stake root, then the coinbase and header roots are filled in and
 * reseal grinds the nonce. add hands the result to add_block, whose follow-up switches the tip and
 * commits. Keys come from one-byte scalars; deposit_stakes records those scalars in m_stakes, and
 * the vote and attestation builders search that list to sign, so stakes have to be deposited
 * before anyone can vote.
 */
#include "testing/chain/chain_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <utility>

#include "common/arith.h"
#include "consensus/block_check.h"
#include "consensus/block_commitments.h"
#include "consensus/filter.h"
#include "consensus/genesis.h"
#include "consensus/lock.h"
#include "consensus/pow_check.h"
#include "consensus/rewards.h"
#include "consensus/sighash.h"
#include "consensus/subsidy.h"
#include "consensus/vote.h"
#include "node/chain/block_state.h"
#include "node/chain/chain_load.h"
#include "node/chain/chain_queries.h"
#include "node/chain/coin_views.h"
#include "node/chain/commit.h"
#include "node/chain/tip_switch.h"

namespace qmar::test {

using chain::ChainError;

namespace {

// Ends the whole test process, not just the running test. Callers depend on it not returning: they
// use a result's value straight after the check that calls it.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "chain fixture: " << what << "\n";
  std::abort();
}

// The finder key of every fixture block.
constexpr std::uint8_t WALLET = 1;

NetworkParams make_fixture_params() {
  NetworkParams p = regtest_params();
  p.coinbase_maturity = 1;
  return p;
}

// The signature stays empty here. sign_plain fills slot 0 later, because the digest can't be
// computed until the transaction's inputs and outputs are complete.
Witness wallet_witness(std::uint8_t n) {
  Witness w;
  w.threshold = 1;
  w.keys = {fixture_pubkey(n)};
  w.signatures = {KeySignature{0, {}}};
  return w;
}

// Needs the input to hold a witness with one signature slot already, as wallet_witness makes it.
// The digest takes the txid, so adding or changing an input or output afterwards calls for signing
// again.
void sign_plain(Transaction& tx, std::uint32_t input, const TxOutput& spent, std::uint8_t n,
                const NetworkParams& params) {
  const Hash256 digest = sighash_v1(params.magic, txid(tx), input, spent);
  tx.inputs[input].witness.signatures[0].signature = *ecdsa_sign(fixture_secret(n), digest);
}

// The reward plan of a block whose staking-layer changes are `delta`.
RewardPlan plan_of(const chain::ConnectDelta& delta, const Hash256& parent_work_hash, const Block& block,
                   std::uint64_t height, Amount reserve, const NetworkParams& params) {
  // Without active voting there are no voter shares, so the coinbase gets no voter outputs and the
  // fund cut comes to zero.
  if (!delta.vote_snapshot->voting_active) return RewardPlan{};
  const BlockSubsidy subsidy = block_subsidy(height, params);
  const std::set<OutPoint>& missed = delta.missed_duty_voters;
  return build_reward_plan(*delta.vote_snapshot, parent_work_hash, block.votes, subsidy.staking, reserve, params,
                           [&](const OutPoint& op) { return missed.contains(op); });
}

}  // namespace

// The fixed first byte makes the number non-zero and below the secp256k1 group order for any n, 0
// included, and the last byte makes the 256 keys differ.
SecpSecretKey fixture_secret(std::uint8_t n) {
  ByteArray<32> b{};
  b[0] = 0x5a;
  b[31] = n;
  return SecpSecretKey(b);
}

PublicKey33 fixture_pubkey(std::uint8_t n) { return *secp256k1_public_key(fixture_secret(n)); }

// A 1-of-1 lock. The same function locks wallet coins and stake outputs, so a stake whose voting
// scalar equals WALLET carries the wallet's own lock; spendable() has to tell the two apart.
Hash256 fixture_lock(std::uint8_t n) {
  const PublicKey33 k = fixture_pubkey(n);
  return key_threshold_lock(1, std::span(&k, 1));
}

BlsSecretKey fixture_bls_secret(std::uint8_t n) {
  ByteArray<32> ikm{};
  // Setting the high bit merges scalars that differ only in that bit: 1 and 129 both fill with
  // 0x81. The plain n written to byte 0 next keeps their key material distinct.
  ikm.fill(static_cast<std::uint8_t>(0x80 | n));
  ikm[0] = n;
  return *bls_keygen(ikm);
}

BlsKey48 fixture_bls_key(std::uint8_t n) { return *bls_public_key(fixture_bls_secret(n)); }

const NetworkParams& fixture_params() {
  static const NetworkParams p = make_fixture_params();
  return p;
}

ChainFixture::ChainFixture(FixtureStore store) {
  // Holds an error until one of the two branches below assigns the opened chain or its own error.
  Result<chain::Chain, ChainError> made = Err{ChainError::store("no store")};
  if (store == FixtureStore::memory) {
    auto memory = std::make_unique<chain::MemoryStore>();
    // Taken before the store is moved into the chain, so a test can still reach the contents and
    // set faults once the chain owns the store.
    m_memory = memory->data();
    made = chain::load_chain_state(std::move(memory), fixture_params());
  } else {
    made = chain::create_chain(m_dir / "chain", fixture_params());
  }
  if (!made.ok()) fail("opening: " + made.error().text());
  m_chain = std::make_unique<chain::Chain>(std::move(made).value());
}

// Members are destroyed in reverse order of declaration, so m_chain goes before m_dir, the folder
// its RocksDB store lives in.
ChainFixture::~ChainFixture() = default;

Result<Amount, ChainError> ChainFixture::fee_of(const Transaction& tx,
                                                const std::map<OutPoint, TxOutput>& in_block) const {
  Amount in = 0;
  for (const TxInput& input : tx.inputs) {
    // Outputs made earlier in the same block are looked up first, since the chain's coin set
    // doesn't hold them yet.
    if (auto it = in_block.find(input.prevout); it != in_block.end()) {
      in += it->second.amount;
      continue;
    }
    auto coin = QMAR_TRY(chain::get_coin(*m_chain, input.prevout));
    // An input whose coin isn't found adds nothing. With the check at the end, a transaction that
    // pays out more than was found counts as fee 0: 150 in and 140 out give 10, while 100 in and
    // 140 out give 0.
    if (coin) in += coin->output.amount;
  }
  Amount out = 0;
  for (const TxOutput& o : tx.outputs) out += o.amount;
  return in >= out ? in - out : 0;
}

Result<Block, ChainError> ChainFixture::try_make_block(const BlockContents& contents) {
  chain::Chain& c = *m_chain;
  const NetworkParams& params = fixture_params();
  const Hash256 parent_id = c.tip_id();
  const chain::IndexEntry parent = *c.entry(parent_id);
  const std::uint64_t height = parent.height + 1;

  Block block;
  block.header.version = height < params.version5_height ? HEADER_FORMAT_4 : HEADER_FORMAT_5;
  block.header.parent = parent_id;
  block.header.algo = 0;
  const auto recent = chain::collect_recent_headers(c, parent_id, MEDIAN_TIME_WINDOW);
  // The default time is a minute after the parent, raised when needed to pass the median of recent
  // headers. With a parent at 1000 and a median of 1100, the block gets 1101, not 1060. A time set
  // in the contents is used as given.
  const std::uint64_t earliest = median_time_past(recent) + 1;
  block.header.time = contents.time.value_or(std::max(parent.header.time + 60, earliest));
  const PowWindows windows = QMAR_TRY(chain::header_context(c, parent_id));
  auto bits = next_required_bits(0, windows.algos, params);
  if (!bits.ok()) return Err{ChainError::invalid(bits.error())};
  block.header.bits = *bits;

  block.transactions.push_back(Transaction{});  // the coinbase, filled below
  for (const Transaction& tx : contents.transactions) block.transactions.push_back(tx);
  block.votes = contents.votes;
  block.attestations = contents.attestations;
  block.evidence = contents.evidence;

  // The staking-layer step on throwaway overlays gives the reward plan and, at a period
  // start, the stake root.
  chain::CoinOverlay coins;
  chain::DelegationChanges changes;
  chain::DelegationSession session(*c.store, changes);
  // Runs while the coinbase is still empty and the header roots unset, because both depend on what
  // this step returns. Contents it refuses come back to the caller as an error.
  const chain::ConnectDelta delta = QMAR_TRY(chain::connect_block(
      c, block, height, coins, session, chain::PendingBlockData{}, c.totals.minted, c.totals.staking_reserve));
  // Uses the reserve as it stands after the staking step, not the chain total that went into
  // connect_block.
  const RewardPlan plan = plan_of(delta, parent.work_hash, block, height, delta.staking_reserve, params);

  std::map<OutPoint, TxOutput> in_block;
  Amount fees = 0;
  // Starts at 1 to skip the unfinished coinbase. A transaction's outputs join in_block after its
  // own fee is worked out, so it can draw on transactions before it in the block but not on itself
  // or later ones.
  for (std::size_t t = 1; t < block.transactions.size(); ++t) {
    const Transaction& tx = block.transactions[t];
    fees += QMAR_TRY(fee_of(tx, in_block));
    const Hash256 id = txid(tx);
    for (std::uint32_t n = 0; n < tx.outputs.size(); ++n) in_block.emplace(OutPoint{id, n}, tx.outputs[n]);
  }

  const BlockSubsidy subsidy = block_subsidy(height, params);
  const Amount total = scale_finder_reward(plan, subsidy.finder) + fees;
  const Amount dev = mul_div(total, DEV_FUND_PER_1000, 1000).value_or(0);
  const Amount lp = mul_div(total, LP_FUND_PER_1000, 1000).value_or(0);
  // Each voter share gives up fund_cut to both funds, on top of their part of the finder reward.
  // Three shares with a cut of 2 add 6 to the dev output and 6 to the liquidity pool output.
  const Amount cut = plan.fund_cut * plan.shares.size();
  Transaction& coinbase = block.transactions[0];
  // The coinbase has no inputs, so the height stored here is what tells apart two coinbases with
  // equal outputs.
  coinbase.lock = static_cast<std::uint32_t>(height);
  coinbase.outputs.push_back(TxOutput{dev + cut, params.dev_fund_lock, OutputKind::pay()});
  coinbase.outputs.push_back(TxOutput{lp + cut, params.liquidity_pool_lock, OutputKind::pay()});
  for (const VoterOutput& v : voter_reward_outputs(plan)) coinbase.outputs.push_back(TxOutput{v.amount, v.lock, {}});
  // The finder takes what is left rather than a share of its own, so the three parts add up to the
  // total however the two divisions round. If the funds got 50 each out of 1000, the finder would
  // get 900.
  const Amount finder = total - dev - lp;
  if (finder > 0) coinbase.outputs.push_back(TxOutput{finder, fixture_lock(WALLET), OutputKind::pay()});

  // A block that starts a period commits to the root the staking step just computed; any other
  // block repeats the root in force on its parent's branch.
  if (delta.period) {
    block.header.stake_root = stake_root_digest(delta.period->root);
  } else {
    const StakeRoot root = QMAR_TRY(chain::branch_stake_root(c, parent_id, height - 1, nullptr));
    block.header.stake_root = stake_root_digest(root);
  }
  // Chains on the parent's filter root and is set before reseal, since grinding covers the header
  // and a later change would spoil the nonce.
  block.header.filter_root = filter_root(block, parent.header.filter_root);
  reseal(block);
  return block;
}

// The merkle root has to be set before grinding because the nonce is searched for over the
// finished header. The coinbase amounts, filter root and stake root are left as they are, so a
// test that changes what they depend on has to update them itself first.
void ChainFixture::reseal(Block& block) {
  block.header.merkle_root = block_merkle_root(block);
  block.header.nonce = 0;
  if (auto ground = grind_nonce(block.header, fixture_params()); !ground.ok()) fail("grinding: " + ground.error().text());
}

Block ChainFixture::make_block(const BlockContents& contents) {
  auto block = try_make_block(contents);
  if (!block.ok()) fail("making a block at height " + std::to_string(height() + 1) + ": " + block.error().text());
  return std::move(block).value();
}

Result<chain::AddBlockOutcome, ChainError> ChainFixture::add(const Block& block) {
  // Passes the block's own header time instead of the wall clock, so the outcome doesn't depend on
  // when the test runs.
  if (m_follow_up) return chain::add_block(*m_chain, block, block.header.time, m_follow_up);
  return chain::add_block(*m_chain, block, block.header.time,
                          [this](chain::Chain& c, const Hash256& id) { return extend_tip(c, id); });
}

Block ChainFixture::mine(const BlockContents& contents) {
  Block block = make_block(contents);
  auto added = add(block);
  if (!added.ok()) fail("adding the block at height " + std::to_string(height() + 1) + ": " + added.error().text());
  // add can succeed without moving the tip, for example when a follow-up set by the test declines
  // the block. Later calls build on the tip, so going on would quietly give a different chain.
  if (added->kind != chain::AddBlockOutcome::Kind::TipChanged) fail("a mined block did not become the tip");
  return block;
}

void ChainFixture::mine_many(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) mine();
}

// A block on the tip goes through the chain's own tip switch and commit, as the node's tip
// choice would take it; a block off the tip stays a candidate. A refused block is not
// flagged, so a test may offer it again after changing the chain.
Result<std::optional<chain::TipChange>, ChainError> ChainFixture::extend_tip(chain::Chain& c, const Hash256& id) {
  const chain::IndexEntry* entry = c.entry(id);
  if (entry == nullptr || entry->header.parent != c.tip_id()) return std::optional<chain::TipChange>();
  chain::SwitchOutcome outcome = chain::switch_tip(c, id);
  // switch_tip hands back a plan and the commit below applies it, so a refused block returns its
  // error before anything is committed.
  if (outcome.kind != chain::SwitchOutcome::Kind::Planned) return Err{std::move(outcome.error)};
  return std::optional<chain::TipChange>(QMAR_TRY(chain::commit_state_changes(c, std::move(*outcome.plan))));
}

std::vector<std::pair<OutPoint, Coin>> ChainFixture::spendable() const {
  auto coins = chain::coins_of_owner(*m_chain, fixture_lock(WALLET));
  if (!coins.ok()) fail("listing coins: " + coins.error().text());
  std::vector<std::pair<OutPoint, Coin>> out;
  const std::uint64_t next = m_chain->tip_height() + 1;
  for (auto& [op, coin] : *coins) {
    // Maturity is counted at the height of the next block, where the coin would be spent. With the
    // tip at 10, a coinbase from block 10 has age 11 - 10 = 1, which meets the fixture's maturity
    // of 1.
    if (coin.coinbase && next - coin.height < fixture_params().coinbase_maturity) continue;
    // Drops stakes that share the wallet's lock, which happens when a stake's voting scalar is 1.
    if (!coin.output.kind.is_pay()) continue;
    out.emplace_back(op, coin);
  }
  return out;
}

std::vector<std::pair<OutPoint, Coin>> ChainFixture::largest_coins_over(Amount amount) const {
  auto coins = spendable();
  std::sort(coins.begin(), coins.end(),
            [](const auto& a, const auto& b) { return a.second.output.amount > b.second.output.amount; });
  std::vector<std::pair<OutPoint, Coin>> taken;
  Amount sum = 0;
  for (const auto& coin : coins) {
    // Stops once the sum is strictly above the amount, which leaves something for a fee. For 80
    // out of coins of 50, 30 and 20, the first two come to exactly 80, so the third is taken too.
    if (sum > amount) break;
    taken.push_back(coin);
    sum += coin.second.output.amount;
  }
  return taken;
}

Transaction ChainFixture::spend(const std::vector<std::pair<OutPoint, Coin>>& inputs,
                                std::vector<TxOutput> outputs) const {
  Transaction tx;
  tx.version = 2;
  for (const auto& [op, coin] : inputs) tx.inputs.push_back(TxInput{op, wallet_witness(WALLET)});
  tx.outputs = std::move(outputs);
  // Signing waits until all inputs and outputs are in place, as each digest takes the
  // transaction's txid. Whatever the inputs hold beyond the outputs becomes the fee.
  for (std::uint32_t i = 0; i < inputs.size(); ++i) sign_plain(tx, i, inputs[i].second.output, WALLET, fixture_params());
  return tx;
}

Transaction ChainFixture::pay(const OutPoint& outpoint, const Coin& coin, const Hash256& to, Amount fee) const {
  Transaction tx;
  tx.version = 2;
  tx.inputs.push_back(TxInput{outpoint, wallet_witness(WALLET)});
  // The fee must not exceed the coin's amount; nothing here checks it.
  tx.outputs.push_back(TxOutput{coin.output.amount - fee, to, OutputKind::pay()});
  sign_plain(tx, 0, coin.output, WALLET, fixture_params());
  return tx;
}

Transaction ChainFixture::stake_deposit(const OutPoint& outpoint, const Coin& coin, Amount amount,
                                        std::uint8_t voting, std::uint8_t bls, Amount fee) const {
  return stake_deposit({{outpoint, coin}}, amount, voting, bls, fee);
}

// The stake is output 0 and any change is output 1, and deposit_stakes relies on those positions.
// The voting key also locks the stake itself, while rewards and change go to the wallet.
Transaction ChainFixture::stake_deposit(const std::vector<std::pair<OutPoint, Coin>>& inputs, Amount amount,
                                        std::uint8_t voting, std::uint8_t bls, Amount fee) const {
  const NetworkParams& params = fixture_params();
  Transaction tx;
  tx.version = 2;
  Amount in = 0;
  for (const auto& [op, coin] : inputs) {
    tx.inputs.push_back(TxInput{op, wallet_witness(WALLET)});
    in += coin.output.amount;
  }
  StakeOutput s;
  s.voting_key = fixture_pubkey(voting);
  s.reward_lock = fixture_lock(WALLET);
  s.finality_key = fixture_bls_key(bls);
  const Hash256 lock = fixture_lock(voting);
  // The deposit signature covers the finality key, both locks and the amount, so a test that
  // alters one of them in the output has to sign the deposit again.
  const auto message = deposit_message(s.finality_key, lock, s.reward_lock, amount);
  const Hash256 digest = deposit_digest(genesis_ffg_domain(params), message);
  s.deposit_signature = *bls_sign(fixture_bls_secret(bls), digest.span());
  tx.outputs.push_back(TxOutput{amount, lock, OutputKind::stake_of(s)});
  // Without a surplus there is no change output and the real fee shrinks: inputs of 105 for a
  // stake of 100 with a fee of 10 leave a fee of 5.
  if (in > amount + fee) tx.outputs.push_back(TxOutput{in - amount - fee, fixture_lock(WALLET), OutputKind::pay()});
  for (std::uint32_t i = 0; i < inputs.size(); ++i) sign_plain(tx, i, inputs[i].second.output, WALLET, params);
  return tx;
}

std::vector<FixtureStake> ChainFixture::deposit_stakes(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& keys,
                                                       Amount amount) {
  const Amount fee = COIN / 100;
  const Amount wanted = (amount + fee) * keys.size();
  for (;;) {
    Amount have = 0;
    for (const auto& [op, coin] : spendable()) have += coin.output.amount;
    // Asks for one whole coin more than needed. Three stakes of 100 coins want 300.03, so mining
    // goes on until the wallet holds 301.03.
    if (have >= wanted + COIN) break;
    mine();
  }
  auto coins = spendable();
  BlockContents contents;
  std::vector<FixtureStake> made;
  std::size_t next = 0;
  // Change of this block's deposits, spent by later deposits of the same block once the
  // wallet's coins run out (whole coins leave a remainder per stake that many stakes add up).
  std::vector<std::pair<OutPoint, Coin>> change;
  for (const auto& [voting, bls] : keys) {
    std::vector<std::pair<OutPoint, Coin>> inputs;
    Amount gathered = 0;
    // Wallet coins are used up before change. Each deposit takes amount + fee out of the pool and
    // returns the rest as change, so a wallet that passed the check above covers all the keys.
    while (gathered < amount + fee) {
      if (next < coins.size()) {
        inputs.push_back(coins[next++]);
      } else if (!change.empty()) {
        inputs.push_back(change.back());
        change.pop_back();
      } else {
        fail("the wallet ran short for a stake");
      }
      gathered += inputs.back().second.output.amount;
    }
    Transaction tx = stake_deposit(inputs, amount, voting, bls, fee);
    const Hash256 id = txid(tx);
    made.push_back(FixtureStake{OutPoint{id, 0}, voting, bls, amount});
    // The change coin is described as it will exist in the block about to be mined: at the next
    // height and not a coinbase. The deposit spending it comes later in the block, so the order of
    // transactions must stay as built.
    if (tx.outputs.size() > 1) change.emplace_back(OutPoint{id, 1}, Coin{tx.outputs[1], height() + 1, false});
    contents.transactions.push_back(std::move(tx));
  }
  mine(contents);
  // Recorded after mine returns, which it does only if the block became the tip, so m_stakes lists
  // deposits that are really on the chain.
  for (const FixtureStake& s : made) {
    m_stakes.push_back(s);
    m_voting_to_bls[s.voting_scalar] = s.bls_scalar;
  }
  return made;
}

std::vector<BlockVote> ChainFixture::committee_votes(const std::vector<std::uint8_t>& choices,
                                                     std::uint64_t child_time) {
  chain::Chain& c = *m_chain;
  const NetworkParams& params = fixture_params();
  const Hash256 parent_id = c.tip_id();
  const chain::IndexEntry parent = *c.entry(parent_id);
  auto snapshot = chain::period_snapshot(c, parent_id, parent.height, voting_snapshot_height(parent.height, params),
                                         nullptr);
  if (!snapshot.ok()) fail("vote snapshot: " + snapshot.error().text());
  std::vector<BlockVote> votes;
  if (!(*snapshot)->voting_active) return votes;
  // The committee's size depends on the gap between the parent's and the child's time, so the
  // votes fit a block that carries this same child_time.
  const std::uint64_t size =
      vote_committee_size(parent.header.time, child_time, (*snapshot)->entries.size(), params);
  const std::vector<StakeEntry> committee = draw_vote_committee(**snapshot, parent.work_hash, size);
  // Seats beyond the given choices stay silent. With a committee of 5 and choices {1, 0}, seat 0
  // accepts, seat 1 rejects and the other three cast no vote.
  for (std::size_t seat = 0; seat < committee.size() && seat < choices.size(); ++seat) {
    const StakeEntry& stake = committee[seat];
    std::optional<std::uint8_t> scalar;
    for (const FixtureStake& s : m_stakes)
      if (s.outpoint == stake.outpoint) scalar = s.voting_scalar;
    if (!scalar) fail("a committee stake the fixture did not make");
    BlockVote vote;
    vote.stake = stake.outpoint;
    vote.block = parent_id;
    vote.choice = choices[seat];
    // Computed after the other fields are set, since it covers them. Changing the stake, block,
    // choice or extra afterwards makes the signature invalid.
    const Hash256 digest = vote_signing_digest(params.magic, vote.stake, vote.block, vote.choice, vote.extra);
    vote.signature = *ecdsa_sign(fixture_secret(*scalar), digest);
    votes.push_back(vote);
  }
  return votes;
}

std::vector<BlockVote> ChainFixture::accepting_votes() {
  const chain::IndexEntry parent = *m_chain->entry(m_chain->tip_id());
  // Offers as many choices as a block can hold votes; committee_votes ignores those beyond the
  // committee. The time matches try_make_block's default as long as the median rule doesn't push
  // that later.
  return committee_votes(std::vector<std::uint8_t>(MAX_BLOCK_VOTES, 1), parent.header.time + 60);
}

std::optional<Attestation> ChainFixture::attestation_for_slot(std::uint64_t slot_height,
                                                            const std::set<std::uint8_t>& silent) {
  chain::Chain& c = *m_chain;
  const NetworkParams& params = fixture_params();
  const std::uint64_t length = params.finality_epoch_blocks;
  // The first blocks of an epoch have no slot. With an epoch of 10 blocks and an offset of 2,
  // heights 20 and 21 give nothing, 22 is slot 0 and 25 is slot 3 of epoch 2.
  if (slot_height % length < params.committee_slot_offset) return std::nullopt;
  auto next = chain::next_finality_state(c);
  if (!next.ok()) fail("next finality state: " + next.error().text());
  const FinalityState& state = **next;
  // The attestation is built for the block after the tip, so the finality state, the committees
  // and the choice of source below are all taken from that block's point of view.
  const std::uint64_t including = c.tip_height() + 1;
  const chain::ChainBranchView branch(c, c.tip_id(), c.tip_height());
  const chain::EpochCommittees committees = chain::get_epoch_committees(c, state, including, branch);
  const std::uint64_t target = slot_height / length;
  const auto slot = static_cast<std::uint32_t>(slot_height % length - params.committee_slot_offset);
  auto it = committees.find(target);
  if (it == committees.end() || slot >= it->second->size()) return std::nullopt;
  const Committee& committee = (*it->second)[slot];
  Attestation a;
  a.slot_index = slot;
  a.vote.slot_height = slot_height;
  // The source depends on whether the including block is still in the target epoch. With epochs of
  // 10, slot 15 carried by block 16 uses the current justified checkpoint, while slot 19 carried
  // by block 20 uses the previous one.
  const Checkpoint& source = target == including / length ? state.current_justified : state.previous_justified;
  a.vote.source_epoch = source.epoch;
  a.vote.source_hash = source.block_hash;
  a.vote.target_epoch = target;
  // The target is the epoch's first block on the tip's own branch, such as height 20 for epoch 2
  // with epochs of 10.
  const auto target_hash = branch.branch_ancestor_id(target * length);
  if (!target_hash) return std::nullopt;
  a.vote.target_hash = *target_hash;
  const Hash256 digest = finality_vote_digest(genesis_ffg_domain(params), a.vote);
  std::vector<std::uint32_t> positions;
  std::vector<BlsSignature> signatures;
  for (std::size_t pos = 0; pos < committee.size(); ++pos) {
    const BlsKey48& key = state.validators[committee[pos]].finality_key;
    std::optional<std::uint8_t> scalar;
    for (const FixtureStake& st : m_stakes)
      if (fixture_bls_key(st.bls_scalar) == key) scalar = st.bls_scalar;
    // A member whose key the fixture doesn't know is skipped like a silent one, whereas
    // committee_votes aborts in that case.
    if (!scalar || silent.contains(*scalar)) continue;
    positions.push_back(static_cast<std::uint32_t>(pos));
    signatures.push_back(*bls_sign(fixture_bls_secret(*scalar), digest.span()));
  }
  if (positions.empty()) return std::nullopt;
  // The bits mark positions within the committee, not validator indexes, and must name exactly the
  // members whose signatures are aggregated below.
  a.participation_bits = make_participation_bits(committee.size(), positions);
  a.signature = *bls_aggregate_signatures(signatures);
  return a;
}

BlockContents ChainFixture::attested_contents() {
  BlockContents contents;
  contents.votes = accepting_votes();
  // height() is the tip, the block just before the one these contents go into. Early in an epoch
  // that height has no slot, and the block carries votes alone.
  if (auto a = attestation_for_slot(height())) contents.attestations.push_back(std::move(*a));
  return contents;
}

// Contents are made afresh for each block because votes name the current tip as their block. Does
// nothing when the chain is already at the target.
void ChainFixture::mine_attested_to(std::uint64_t target) {
  while (height() < target) mine(attested_contents());
}

Evidence ChainFixture::double_vote(std::uint8_t bls, std::uint64_t epoch) const {
  const NetworkParams& params = fixture_params();
  const FfgDomain domain = genesis_ffg_domain(params);
  Evidence e;
  for (int side = 0; side < 2; ++side) {
    SignedFinalityVote& v = side == 0 ? e.first : e.second;
    v.keys = {fixture_bls_key(bls)};
    v.vote.slot_height = epoch * params.finality_epoch_blocks + params.committee_slot_offset;
    v.vote.target_epoch = epoch;
    // The two sides differ in this hash alone, filled with 0x30 bytes on the first and 0x31 on the
    // second. That is what makes them conflict; the hashes are made up and need no block on the
    // chain.
    v.vote.target_hash.bytes.fill(static_cast<std::uint8_t>(0x30 + side));
    const Hash256 digest = finality_vote_digest(domain, v.vote);
    v.signature = *bls_sign(fixture_bls_secret(bls), digest.span());
  }
  return e;
}

Evidence ChainFixture::double_vote_with_new_key(std::uint8_t staked, std::uint8_t fresh, std::uint64_t epoch) const {
  Evidence e = double_vote(staked, epoch);
  const FfgDomain domain = genesis_ffg_domain(fixture_params());
  std::vector<BlsKey48> keys = {fixture_bls_key(staked), fixture_bls_key(fresh)};
  // Sorting makes the key list the same whichever scalar is passed as staked. The signatures below
  // need no matching order, since BLS aggregation gives the same result in any order.
  std::sort(keys.begin(), keys.end());
  for (SignedFinalityVote* side : {&e.first, &e.second}) {
    side->keys = keys;
    // The votes themselves stay as double_vote made them; the single-key signatures are replaced
    // by aggregates of both keys over the same digest.
    const Hash256 digest = finality_vote_digest(domain, side->vote);
    const BlsSignature96 both[] = {*bls_sign(fixture_bls_secret(staked), digest.span()),
                                   *bls_sign(fixture_bls_secret(fresh), digest.span())};
    side->signature = *bls_aggregate_signatures(both);
  }
  e.proofs.push_back(InlineProof{fixture_bls_key(fresh), *bls_pop_prove(fixture_bls_secret(fresh))});
  return e;
}

}  // namespace qmar::test
