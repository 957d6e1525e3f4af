#include "node/net/serve_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "consensus/filter.h"
#include "node/chain/chain_queries.h"
#include "node/chain/memory_store.h"
#include "node/chain/store_keys.h"
#include "node/chain/tip_choice.h"
#include "node/net/tests/session_rig.h"
#include "node/net/tx_intake.h"
#include "testing/chain/chain_fixture.h"

namespace qmar {
namespace {

using test::drain_messages;
using test::messages_of;

constexpr std::uint64_t BUDGET = 268'435'456;

// A node over a fixture chain of `blocks` blocks on genesis, plus one block beside the tip
// that is stored but not on the active chain.
struct ServeRig {
  std::vector<Block> active;  // heights 1..n
  std::optional<Transaction> payment;
  Block side;
  std::unique_ptr<test::NodeRig> rig;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<PeerLimits> limits;

  explicit ServeRig(std::uint64_t blocks, std::uint32_t protocol = 31) {
    test::ChainFixture fx(test::FixtureStore::memory);
    // The node's own tip choice, which writes the records peers are served from.
    fx.set_follow_up([](chain::Chain& c, const Hash256& id) { return chain::choose_and_commit_tip(c, id); });
    for (std::uint64_t i = 0; i + 1 < blocks; ++i) active.push_back(fx.mine());
    Block last = fx.make_block();
    test::BlockContents other;
    other.time = last.header.time + 1;
    side = fx.make_block(other);
    EXPECT_TRUE(fx.add(last).ok());
    active.push_back(last);
    EXPECT_TRUE(fx.add(side).ok());
    // A payment the tip can take, for the mempool's answers.
    for (const auto& coin : fx.spendable()) {
      payment = fx.pay(coin.first, coin.second, test::fixture_lock(3), 10'000);
      break;
    }
    rig = std::make_unique<test::NodeRig>(std::move(fx.chain()));
    peer = rig->add_peer(1, 2, true, protocol);
    limits = std::make_shared<PeerLimits>(now(), rig->clock.monotonic());
  }

  Node& node() { return *rig->node; }
  std::uint64_t now() const { return rig->clock.unix_seconds(); }
  ServeContext ctx() { return ServeContext{node(), *peer, *limits, now(), Hash256{}}; }
  std::vector<Message> serve(const Message& m) {
    EXPECT_TRUE(serve_request(ctx(), m).ok());
    return drain_messages(*peer);
  }
  Hash256 id(std::uint64_t height) const { return block_id(active.at(height - 1)); }
  Hash256 genesis() {
    MutexLock lock(node().chain_mutex);
    return node().chain.active[0];
  }
  // Spends the window down to `left` bytes.
  void leave_in_window(std::uint64_t left) { ASSERT_TRUE(limits->charge_window(now(), BUDGET - left)); }
};

TEST(ServeRequests, BlockIdsFollowTheFirstActiveLocatorIdAndStartAfterGenesisOtherwise) {
  ServeRig r(5);
  Hash256 unknown;
  unknown.bytes.fill(0x5a);
  struct Case {
    std::vector<Hash256> locator;
    std::size_t first_height;  // 0: no answer
  } cases[] = {
      {{unknown}, 1},
      {{}, 1},
      {{unknown, r.id(2), r.id(1)}, 3},
      {{block_id(r.side), r.id(3)}, 4},  // an id off the active chain is passed over
      {{r.id(5)}, 0},                    // the tip: nothing follows, nothing is sent
  };
  for (const Case& c : cases) {
    std::vector<msg::BlockIds> got = messages_of<msg::BlockIds>(r.serve(Message(msg::GetBlockIds{c.locator})));
    if (c.first_height == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    std::vector<Hash256> want;
    for (std::size_t h = c.first_height; h <= 5; ++h) want.push_back(r.id(h));
    EXPECT_EQ(got[0].ids, want);
  }
}

TEST(ServeRequests, GetBlocksSkipsIdsOffTheActiveChainAndSendsTheOthersInOrder) {
  ServeRig r(4);
  Hash256 unknown;
  unknown.bytes.fill(0x77);
  std::vector<msg::Block> got = messages_of<msg::Block>(
      r.serve(Message(msg::GetBlocks{{r.id(3), unknown, r.id(1), block_id(r.side), r.id(4)}})));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(block_id(got[0].block), r.id(3));
  EXPECT_EQ(block_id(got[1].block), r.id(1));
  EXPECT_EQ(block_id(got[2].block), r.id(4));
}

// A served block goes out as the store holds it, framed without a decode: the frames are
// byte for byte those of the block message built from the decoded block.
TEST(ServeRequests, GetBlocksFramesTheStoredBytesAsTheBlockMessageWouldBe) {
  for (std::uint32_t protocol : {29u, 31u}) {
    SCOPED_TRACE(protocol);
    ServeRig r(4, protocol);
    ASSERT_TRUE(serve_request(r.ctx(), Message(msg::GetBlocks{{r.id(2), r.id(4), r.id(1)}})).ok());
    for (std::uint64_t height : {2u, 4u, 1u}) {
      std::optional<Bytes> frame = r.peer->send_queue.next();
      ASSERT_TRUE(frame.has_value());
      const Message expected(msg::Block{r.active.at(height - 1)});
      EXPECT_TRUE(*frame == frame_message(expected, r.node().magic(), protocol).value()) << "height " << height;
    }
    EXPECT_EQ(r.peer->send_queue.queued_frames(), 0u);
  }
}

// A stored record that is not the block asked for, in the part that names it, or that no
// Block message could carry, is passed over like a missing block (its size still counted);
// the other blocks go out in order.
TEST(ServeRequests, GetBlocksPassesOverAStoredRecordThatIsNotTheBlockAskedFor) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& own, const Bytes& other)> record;
  };
  const std::vector<Case> cases = {
      {"another block's record", [](const Bytes&, const Bytes& other) { return other; }},
      {"empty", [](const Bytes&, const Bytes&) { return Bytes{}; }},
      {"cut inside the header", [](const Bytes& own, const Bytes&) { return Bytes(own.begin(), own.begin() + 40); }},
      {"a header byte changed",
       [](const Bytes& own, const Bytes&) {
         Bytes b = own;
         b[10] ^= 1;
         return b;
       }},
      {"longer than a Block message may be",
       [](const Bytes& own, const Bytes&) {
         Bytes b = own;
         b.resize(payload_maximum(MessageKind::Block) + 1);
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRig r(3);
    const Bytes own = encode_block(r.active[1]), other = encode_block(r.active[0]);
    const Bytes record = c.record(own, other);
    {
      MutexLock lock(r.node().chain_mutex);
      ASSERT_TRUE(r.node()
                      .chain.store->store_write({chain::put_op(chain::ColumnFamily::blocks, chain::id_key(r.id(2)), record)})
                      .ok());
    }
    std::vector<msg::Block> got =
        messages_of<msg::Block>(r.serve(Message(msg::GetBlocks{{r.id(1), r.id(2), r.id(3)}})));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].block, r.active[0]);
    EXPECT_EQ(got[1].block, r.active[2]);
    // Every record read was counted: the window holds exactly the rest.
    const std::uint64_t read = other.size() + record.size() + encode_block(r.active[2]).size();
    EXPECT_TRUE(r.limits->charge_window(r.now(), BUDGET - read));
    EXPECT_FALSE(r.limits->charge_window(r.now(), 1));
  }
}

// A block the store fails to read is passed over: nothing framed, nothing charged, and the
// request goes on to the next; read again once the store reads, it goes out.
TEST(ServeRequests, GetBlocksPassesOverABlockTheStoreFailsToRead) {
  ServeRig r(3);
  auto* store = dynamic_cast<chain::MemoryStore*>(r.node().chain.store.get());
  ASSERT_NE(store, nullptr);
  store->data()->fail_get = true;
  EXPECT_TRUE(messages_of<msg::Block>(r.serve(Message(msg::GetBlocks{{r.id(1), r.id(2)}}))).empty());
  store->data()->fail_get = false;
  std::vector<msg::Block> got = messages_of<msg::Block>(r.serve(Message(msg::GetBlocks{{r.id(1), r.id(2)}})));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].block, r.active[0]);
  EXPECT_EQ(got[1].block, r.active[1]);
  // Only the reads that gave bytes were counted: the window holds exactly the rest.
  const std::uint64_t read = encode_block(r.active[0]).size() + encode_block(r.active[1]).size();
  EXPECT_TRUE(r.limits->charge_window(r.now(), BUDGET - read));
  EXPECT_FALSE(r.limits->charge_window(r.now(), 1));
}

TEST(ServeRequests, ABlockOffTheActiveChainIsUnavailableAndChargesNothing) {
  ServeRig r(2);
  EXPECT_EQ(read_block_for_peer(r.node(), block_id(r.side), *r.limits, r.now()).kind,
            PeerBlockRead::Kind::Unavailable);
  // The whole budget is still there: a charge of all of it passes.
  EXPECT_TRUE(r.limits->charge_window(r.now(), BUDGET));
}

TEST(ServeRequests, GetBlocksStopsAtTheWindowAndTheBytesStayCountedUntilItRestarts) {
  ServeRig r(4);
  const std::uint64_t size = encode_block(r.active[0]).size();
  // Room for one block and part of a second: the second takes the window past its budget.
  r.leave_in_window(size + size / 2);
  std::vector<msg::Block> got =
      messages_of<msg::Block>(r.serve(Message(msg::GetBlocks{{r.id(1), r.id(2), r.id(3)}})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(block_id(got[0].block), r.id(1));
  // Spent: even a block id request goes unanswered for the rest of the window.
  EXPECT_TRUE(r.serve(Message(msg::GetBlockIds{{}})).empty());
  EXPECT_EQ(read_block_for_peer(r.node(), r.id(1), *r.limits, r.now() + 59).kind, PeerBlockRead::Kind::OverBudget);
  // 60 s after the window began it starts again.
  EXPECT_EQ(read_block_for_peer(r.node(), r.id(1), *r.limits, r.now() + 60).kind, PeerBlockRead::Kind::Found);
}

TEST(ServeRequests, ThereIsNoAnswerOnceTheWindowIsSpentWhateverTheRequest) {
  ServeRig r(3);
  r.leave_in_window(100);  // less than any request costs
  const Message requests[] = {
      Message(msg::GetBlockIds{{}}),
      Message(msg::GetBlocks{{r.id(1)}}),
      Message(msg::GetHeaders{1, {}}),
      Message(msg::GetProvenHeaders{{}}),
      Message(msg::GetProvenHeadersNumbered{2, {}}),
      Message(msg::GetBlockFinality{r.id(1)}),
      Message(msg::GetFilters{0, 3}),
      Message(msg::GetBlockVotesRecord{r.id(1)}),
      Message(msg::GetBlockTxPage{r.id(1), 0}),
      Message(msg::GetSnapshotPage{r.id(1), 0}),
      Message(msg::GetSnapshotHead{r.id(1)}),
      Message(msg::GetStakingInfo{}),
      Message(msg::GetRelayStatus{}),
  };
  for (const Message& m : requests) EXPECT_TRUE(r.serve(m).empty()) << message_kind_name(m.kind());
}

TEST(ServeRequests, HeadersCarryTheirDigestsAndAProtocol29PeerGetsNoneOfFormat5) {
  // Regtest headers are of format 5 from height 1 on.
  ServeRig modern(3);
  std::vector<msg::Headers> got = messages_of<msg::Headers>(modern.serve(Message(msg::GetHeaders{7, {}})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request, 7u);
  ASSERT_EQ(got[0].headers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[0].headers[i].header, modern.active[i].header);
    EXPECT_EQ(got[0].headers[i].proof_digest, pow_proof_digest(modern.active[i].pow_proof));
  }

  ServeRig old(3, 29);
  got = messages_of<msg::Headers>(old.serve(Message(msg::GetHeaders{8, {}})));
  ASSERT_EQ(got.size(), 1u);  // an empty list is still an answer
  EXPECT_EQ(got[0].request, 8u);
  EXPECT_TRUE(got[0].headers.empty());
}

TEST(ServeRequests, ProvenHeadersAnswerWithTheirProofsAndTheRequestNumber) {
  ServeRig r(3);
  std::vector<Message> out = r.serve(Message(msg::GetProvenHeadersNumbered{41, {r.id(1)}}));
  std::vector<msg::ProvenHeadersNumbered> numbered = messages_of<msg::ProvenHeadersNumbered>(out);
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_EQ(numbered[0].request, 41u);
  ASSERT_EQ(numbered[0].headers.size(), 2u);
  EXPECT_EQ(block_id_of_header_with_proof(numbered[0].headers[0]), r.id(2));
  std::vector<msg::ProvenHeaders> plain = messages_of<msg::ProvenHeaders>(r.serve(Message(msg::GetProvenHeaders{{}})));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].headers.size(), 3u);
}

TEST(ServeRequests, FiltersCoverTheAskedHeightsWithinTheChain) {
  ServeRig r(4);
  struct Case {
    std::uint64_t start;
    std::uint32_t count;
    std::vector<std::uint64_t> heights;
  } cases[] = {
      {0, 0, {}},            // count 0
      {5, 3, {}},            // above the tip
      {2, 2, {2, 3}},
      {3, 1'000, {3, 4}},    // cut at the tip
      {0, 1, {0}},           // genesis has a filter too
  };
  for (const Case& c : cases) {
    std::vector<msg::Filters> got = messages_of<msg::Filters>(r.serve(Message(msg::GetFilters{c.start, c.count})));
    ASSERT_EQ(got.size(), 1u) << c.start << " " << c.count;
    EXPECT_EQ(got[0].start_height, c.start);
    ASSERT_EQ(got[0].entries.size(), c.heights.size());
    for (std::size_t i = 0; i < c.heights.size(); ++i) {
      const std::uint64_t h = c.heights[i];
      if (h == 0) {
        EXPECT_EQ(got[0].entries[i].block_id, r.genesis());
        continue;
      }
      EXPECT_EQ(got[0].entries[i].block_id, r.id(h));
      EXPECT_EQ(got[0].entries[i].filter, build_block_filter(r.active[h - 1]));
    }
  }
}

TEST(ServeRequests, BlockFinalityCarriesTheBlocksAttestationsAndEvidence) {
  ServeRig r(2);
  std::vector<msg::BlockFinality> got = messages_of<msg::BlockFinality>(r.serve(Message(msg::GetBlockFinality{r.id(2)})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].block_id, r.id(2));
  EXPECT_EQ(got[0].attestations, r.active[1].attestations);
  EXPECT_TRUE(r.serve(Message(msg::GetBlockFinality{block_id(r.side)})).empty());
}

TEST(ServeRequests, VotesRecordsAreServedForActiveBlocksOnly) {
  ServeRig r(2);
  std::vector<msg::BlockVotesRecord> got =
      messages_of<msg::BlockVotesRecord>(r.serve(Message(msg::GetBlockVotesRecord{r.id(1)})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].block_id, r.id(1));
  EXPECT_TRUE(r.serve(Message(msg::GetBlockVotesRecord{block_id(r.side)})).empty());
}

TEST(ServeRequests, StakingFiguresAreComputedOncePerTip) {
  ServeRig r(2);
  std::vector<msg::StakingInfo> got = messages_of<msg::StakingInfo>(r.serve(Message(msg::GetStakingInfo{})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record.tip, r.id(2));
  EXPECT_EQ(got[0].record.height, 2u);
  ASSERT_TRUE(got[0].record.totals.has_value());
  {
    MutexLock lock(r.node().chain_mutex);
    EXPECT_EQ(got[0].record.totals->minted_units, r.node().chain.totals.minted);
    EXPECT_EQ(got[0].record.chain_figure_a, r.node().chain.fund_totals.dev_fund);
  }
  // A record in the cache for the tip is what the next request gets, without a new count.
  StakingInfoRecord planted = got[0].record;
  planted.voting_stake = 123'456;
  {
    MutexLock lock(r.node().staking_info_mutex);
    r.node().staking_info = planted;
  }
  EXPECT_EQ(cached_staking_info(r.node()).value(), planted);
  // Once the tip is another block, the figures are counted again.
  planted.tip = r.id(1);
  {
    MutexLock lock(r.node().staking_info_mutex);
    r.node().staking_info = planted;
  }
  EXPECT_EQ(cached_staking_info(r.node()).value(), got[0].record);
}

TEST(ServeRequests, NoStakingFiguresGoOutWhileTheFundTotalsAreStale) {
  ServeRig r(2);
  {
    MutexLock lock(r.node().chain_mutex);
    // As after a tip change whose recount of the fund totals failed: what memory holds is
    // an older tip's.
    r.node().chain.fund_totals_stale = true;
    r.node().chain.fund_totals.dev_fund += 1'000;
  }
  EXPECT_TRUE(r.serve(Message(msg::GetStakingInfo{})).empty());
  EXPECT_FALSE(cached_staking_info(r.node()).ok());
  {
    MutexLock lock(r.node().chain_mutex);
    r.node().chain.fund_totals_stale = false;
    r.node().chain.fund_totals.dev_fund -= 1'000;
  }
  std::vector<msg::StakingInfo> got = messages_of<msg::StakingInfo>(r.serve(Message(msg::GetStakingInfo{})));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record.tip, r.id(2));
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

TEST(ServeRequests, SnapshotAndTransactionPagesAreServedAsStored) {
  // Regtest voter periods are 10 blocks: block 10 begins one and has its pages.
  ServeRig r(11);
  const Hash256 empty_root = stake_root_digest(empty_stake_root());
  std::vector<msg::SnapshotHead> heads = messages_of<msg::SnapshotHead>(r.serve(Message(msg::GetSnapshotHead{empty_root})));
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].block_id, empty_root);
  EXPECT_TRUE(heads[0].head.has_value());
  std::vector<msg::SnapshotPage> pages = messages_of<msg::SnapshotPage>(r.serve(Message(msg::GetSnapshotPage{empty_root, 0})));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].body.block_id, empty_root);
  EXPECT_TRUE(pages[0].body.last);
  EXPECT_TRUE(r.serve(Message(msg::GetSnapshotPage{empty_root, 1})).empty());

  std::vector<msg::BlockTxPage> tx = messages_of<msg::BlockTxPage>(r.serve(Message(msg::GetBlockTxPage{r.id(10), 0})));
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0].block_id, r.id(10));
  EXPECT_TRUE(tx[0].last);
  EXPECT_TRUE(r.serve(Message(msg::GetBlockTxPage{r.id(10), 1})).empty());
  EXPECT_TRUE(r.serve(Message(msg::GetBlockTxPage{r.id(9), 0})).empty());
}

}  // namespace
}  // namespace qmar

namespace qmar {
namespace {

TEST(ServeRequests, MempoolIdsAndTransactionsComeFromThePool) {
  ServeRig r(3);
  ASSERT_TRUE(r.payment.has_value());
  ASSERT_TRUE(admit_transaction(r.node(), *r.payment).ok());
  const Hash256 id = txid(*r.payment);
  std::vector<msg::MempoolIds> ids = messages_of<msg::MempoolIds>(r.serve(Message(msg::GetMempool{})));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].txids, std::vector<Hash256>{id});
  Hash256 unknown;
  unknown.bytes.fill(0x42);
  std::vector<msg::Transaction> txs =
      messages_of<msg::Transaction>(r.serve(Message(msg::GetTransactions{{unknown, id, id}})));
  ASSERT_EQ(txs.size(), 2u);  // the unknown id is skipped; a repeat is served again
  EXPECT_EQ(txs[0].transaction, *r.payment);
  // A window without room for the transaction ends the answer before it.
  r.limits = std::make_shared<PeerLimits>(r.now(), r.rig->clock.monotonic());
  r.leave_in_window(SERVE_REQUEST_COST + tx_size(*r.payment) - 1);
  EXPECT_TRUE(r.serve(Message(msg::GetTransactions{{id}})).empty());
}

}  // namespace
}  // namespace qmar
