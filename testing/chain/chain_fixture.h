// Regtest chains of valid blocks for tests, built in a temporary folder over the real store:
// coinbases paying the fixture's wallet key, signed spends, stake deposits with real deposit
// signatures, signed block votes by the committee each parent draws, and room for
// attestations and evidence. Every block goes through add_block, and a block on the tip
// through the chain's tip switch and commit, so a test of the mempool, templates, peers or
// RPC works on a chain the node itself accepts and stores as the node stores it.
//
// The fixture's network is regtest with coinbases spendable after one block (so that a
// short chain can fund stakes); everything else is regtest's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/amount.h"
#include "common/bls.h"
#include "common/secp256k1.h"
#include "consensus/block.h"
#include "consensus/params.h"
#include "node/chain/add_block.h"
#include "node/chain/chain.h"
#include "node/chain/connect_block.h"
#include "node/chain/memory_store.h"
#include "testing/temp_dir.h"

namespace qmar::test {

// The key of a fixture scalar, and the lock one such key spends alone.
SecpSecretKey fixture_secret(std::uint8_t n);
PublicKey33 fixture_pubkey(std::uint8_t n);
Hash256 fixture_lock(std::uint8_t n);
BlsSecretKey fixture_bls_secret(std::uint8_t n);
BlsKey48 fixture_bls_key(std::uint8_t n);

// A regtest copy whose coinbases mature after one block.
const NetworkParams& fixture_params();

// What a test puts into the next block besides the coinbase.
struct BlockContents {
  std::vector<Transaction> transactions;
  std::vector<BlockVote> votes;
  std::vector<Attestation> attestations;
  std::vector<Evidence> evidence;
  std::optional<std::uint64_t> time;  // default: the parent's time + 60
};

// One stake the fixture made, with the scalars of its keys.
struct FixtureStake {
  OutPoint outpoint;
  std::uint8_t voting_scalar = 0;
  std::uint8_t bls_scalar = 0;
  Amount amount = 0;
};

// Where the fixture's chain is stored: RocksDB in the temporary folder, or a MemoryStore
// whose faults a test can set.
enum class FixtureStore : std::uint8_t { rocksdb, memory };

class ChainFixture {
 public:
  explicit ChainFixture(FixtureStore store = FixtureStore::rocksdb);
  ~ChainFixture();
  ChainFixture(const ChainFixture&) = delete;
  ChainFixture& operator=(const ChainFixture&) = delete;

  chain::Chain& chain() { return *m_chain; }
  const NetworkParams& params() const { return fixture_params(); }
  const std::string& folder() const { return m_dir.path(); }
  // The memory store's shared contents and faults; null for a RocksDB fixture.
  const std::shared_ptr<chain::MemoryStore::Data>& memory() const { return m_memory; }
  std::uint64_t height() const { return m_chain->tip_height(); }

  // A valid block on the tip carrying `contents`: coinbase with the fund, voter and finder
  // outputs, the stake root, merkle and filter roots, the required bits, a ground nonce.
  Result<Block, chain::ChainError> try_make_block(const BlockContents& contents = {});
  Block make_block(const BlockContents& contents = {});
  // Recomputes the merkle root and grinds the nonce again after a test changed the block.
  void reseal(Block& block);

  // add_block with the fixture's follow-up: a block on the tip is switched to and committed.
  Result<chain::AddBlockOutcome, chain::ChainError> add(const Block& block);
  // From now on add() follows up with `follow_up` (the node's own tip choice, say) instead.
  void set_follow_up(chain::TipFollowUp follow_up) { m_follow_up = std::move(follow_up); }
  // Replaces the fixture's chain (one reopened over another store, say).
  void replace_chain(chain::Chain chain) { *m_chain = std::move(chain); }
  // make_block then add; aborts the test binary when either fails.
  Block mine(const BlockContents& contents = {});
  void mine_many(std::uint64_t count);

  // Finder outputs of the fixture's blocks that are still unspent and mature for the tip.
  std::vector<std::pair<OutPoint, Coin>> spendable() const;
  // The largest spendable coins, largest first, taken until they come to more than `amount`
  // (all of them when they don't).
  std::vector<std::pair<OutPoint, Coin>> largest_coins_over(Amount amount) const;
  // A signed transaction spending wallet coins into `outputs`.
  Transaction spend(const std::vector<std::pair<OutPoint, Coin>>& inputs, std::vector<TxOutput> outputs) const;
  // A signed payment of `coin` to `to`, leaving `fee`.
  Transaction pay(const OutPoint& outpoint, const Coin& coin, const Hash256& to, Amount fee) const;
  // A transaction spending `coin` into a stake of `amount` (the rest back to the wallet, less
  // `fee`) under voting key scalar `voting` and finality key scalar `bls`.
  Transaction stake_deposit(const OutPoint& outpoint, const Coin& coin, Amount amount, std::uint8_t voting,
                            std::uint8_t bls, Amount fee) const;
  // The same over several wallet coins.
  Transaction stake_deposit(const std::vector<std::pair<OutPoint, Coin>>& inputs, Amount amount,
                            std::uint8_t voting, std::uint8_t bls, Amount fee) const;
  // Mines one block that deposits each (voting, bls) pair as a stake of `amount`, mining
  // first until the wallet holds enough (later deposits spend the change of earlier ones).
  std::vector<FixtureStake> deposit_stakes(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& keys,
                                           Amount amount);

  // Signed votes by the committee the tip draws, `choice` for each seat (1 accept, 0
  // reject), for a child at `child_time`; fewer when the committee is smaller.
  std::vector<BlockVote> committee_votes(const std::vector<std::uint8_t>& choices, std::uint64_t child_time);
  // committee_votes accepting with every seat the next block's committee has.
  std::vector<BlockVote> accepting_votes();

  // The attestation of the committee slot at `slot_height` by all its members (those in
  // `silent` left out), as the next block would carry it; nothing when the slot has no
  // committee or no member attests.
  std::optional<Attestation> attestation_for_slot(std::uint64_t slot_height, const std::set<std::uint8_t>& silent = {});
  // The next block's contents on a chain that attests: accepting votes and the attestation
  // of the slot just before it.
  BlockContents attested_contents();
  // Mines attested blocks up to `height`.
  void mine_attested_to(std::uint64_t height);

  // Two conflicting finality votes by finality key scalar `bls` for target epoch `epoch`
  // (the same target epoch, two different target blocks).
  Evidence double_vote(std::uint8_t bls, std::uint64_t epoch) const;
  // The same by key scalars `staked` and `fresh` together, with an inline proof of
  // possession for `fresh`, which no stake has proven yet.
  Evidence double_vote_with_new_key(std::uint8_t staked, std::uint8_t fresh, std::uint64_t epoch) const;

  const std::vector<FixtureStake>& stakes() const { return m_stakes; }

 private:
  Result<std::optional<chain::TipChange>, chain::ChainError> extend_tip(chain::Chain& chain, const Hash256& id);
  Result<Amount, chain::ChainError> fee_of(const Transaction& tx, const std::map<OutPoint, TxOutput>& in_block) const;

  chain::TipFollowUp m_follow_up;
  TempDir m_dir;
  std::shared_ptr<chain::MemoryStore::Data> m_memory;
  std::unique_ptr<chain::Chain> m_chain;
  std::vector<FixtureStake> m_stakes;
  std::map<std::uint8_t, std::uint8_t> m_voting_to_bls;
};

}  // namespace qmar::test
