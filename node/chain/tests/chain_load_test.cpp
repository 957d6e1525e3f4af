/*
 * Checks what load_chain_state makes of a store: which ones it opens, which it refuses, and what
 * it writes on the way. The fixture keeps its records in one shared MemoryStore::Data. Short-lived
 * stores over that data write genesis and then the growth or damage, and a further store over it
 * goes to the loader, so the tests can look at the records after the chain is gone. Later tests
 * cover the recount of fund totals and the offering of better stored branches through a hook.
 * Injected failures stay on until a test clears them.
 */
#include "node/chain/chain_load.h"

#include <gtest/gtest.h>

#include "consensus/coin.h"
#include "node/chain/memory_store.h"
#include "node/chain/tests/chain_fixture.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using namespace test_chain;

const NetworkParams& params() { return regtest_params(); }

// A memory store with the genesis records, and the means to grow and damage it.
class LoadTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(MemoryStore(data).store_write(genesis_records(params())).ok());
    genesis = build_genesis_block(params());
    genesis_id = block_id(genesis);
  }
  // The loader takes ownership of the store it is given, so each call makes a new one over the
  // same data. Records and failure flags live in the data and outlast the chain that used them.
  std::unique_ptr<ChainStore> store() const { return std::make_unique<MemoryStore>(data); }
  void put(ColumnFamily column, Bytes key, Bytes value) {
    ASSERT_TRUE(MemoryStore(data).store_write({put_op(column, std::move(key), std::move(value))}).ok());
  }
  void erase(ColumnFamily column, Bytes key) {
    ASSERT_TRUE(MemoryStore(data).store_write({delete_op(column, std::move(key))}).ok());
  }
  std::optional<Bytes> get(ColumnFamily column, const Bytes& key) const {
    return MemoryStore(data).store_get(column, key).value();
  }
  // Indexes an entry under `id` without a block.
  void index(const Hash256& id, const IndexEntry& entry) {
    // Nothing ties the id to the header's own hash. That lets tests pick ids for their sort order,
    // or form parent links that real hashes could not.
    put(ColumnFamily::index, id_key(id), index_entry_bytes(entry));
  }
  void set_tip(const Hash256& id) { put(ColumnFamily::meta, text_key(meta_key::TIP), id_key(id)); }
  IndexEntry genesis_entry() const { return genesis_index_entry(genesis); }

  std::shared_ptr<MemoryStore::Data> data = std::make_shared<MemoryStore::Data>();
  Block genesis;
  Hash256 genesis_id;
};

TEST_F(LoadTest, EmptyStoreGetsGenesisAtHeightZero) {
  auto fresh = std::make_shared<MemoryStore::Data>();
  auto chain = load_chain_state(std::make_unique<MemoryStore>(fresh), params());
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  EXPECT_EQ(chain->active, std::vector<Hash256>{genesis_id});
  EXPECT_EQ(chain->tip_height(), 0u);
  EXPECT_EQ(chain->totals, ChainTotals{});
  EXPECT_EQ(chain->final_epoch, 0u);
  EXPECT_FALSE(chain->conflict.has_value());
  EXPECT_EQ(chain->fund_totals, FundTotals{});
  EXPECT_EQ(chain->index.size(), 1u);
  EXPECT_EQ(*chain->entry(genesis_id), genesis_entry());
  MemoryStore view(fresh);
  EXPECT_EQ(view.store_get(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS)).value(),
            encode_fund_totals(genesis_id, FundTotals{}));
  EXPECT_EQ(view.store_get(ColumnFamily::meta, text_key(meta_key::FORMAT)).value(), (Bytes{26, 0, 0, 0}));
  EXPECT_EQ(view.store_get(ColumnFamily::blocks, id_key(genesis_id)).value(), encode_block(genesis));
  EXPECT_TRUE(view.store_get(ColumnFamily::serve, serve_votes_key(genesis_id))->has_value());
  // One batch for genesis, one for the fund totals.
  EXPECT_EQ(fresh->writes, 2u);
}

TEST(GenesisRecords, SixPutsInOrder) {
  auto ops = genesis_records(params());
  ASSERT_EQ(ops.size(), 6u);
  const ColumnFamily columns[] = {ColumnFamily::blocks, ColumnFamily::index, ColumnFamily::meta,
                                  ColumnFamily::meta,   ColumnFamily::meta,  ColumnFamily::serve};
  const char* meta_keys[] = {nullptr, nullptr, "tip", "totals", "format", nullptr};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* put = std::get_if<StorePut>(&ops[i]);
    ASSERT_NE(put, nullptr);
    EXPECT_EQ(put->column, columns[i]);
    if (meta_keys[i]) {
      EXPECT_EQ(put->key, text_key(meta_keys[i]));
    }
  }
  EXPECT_EQ(std::get<StorePut>(ops[3]).value, Bytes(16, 0));
}

TEST_F(LoadTest, RefusesOutdatedFormatsWithoutReadingTheIndex) {
  // Both the number and the width have to match: the values of 8 and 3 bytes start with 26 and are
  // still refused, as are the plain numbers 24, 25 and 27. Format 25 gets no special treatment
  // here; rebuilding from it is done by open_chain.
  const std::optional<Bytes> formats[] = {
      Bytes{25, 0, 0, 0}, Bytes{24, 0, 0, 0}, Bytes{27, 0, 0, 0},
      Bytes{26, 0, 0, 0, 0, 0, 0, 0}, Bytes{26, 0, 0}, std::nullopt};
  for (const auto& format : formats) {
    SCOPED_TRACE(format ? test::hex(*format) : "absent");
    if (format) {
      put(ColumnFamily::meta, text_key(meta_key::FORMAT), *format);
    } else {
      erase(ColumnFamily::meta, text_key(meta_key::FORMAT));
    }
    // The dump is taken before fail_iterate is set, and compared after it is cleared, because dump
    // iterates over the columns too and calls value() on each result.
    auto before = dump(*store());
    data->fail_iterate = true;  // reading the index would fail the load with another error
    auto chain = load_chain_state(store(), params());
    data->fail_iterate = false;
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error(), ChainError::outdated_data());
    EXPECT_EQ(dump(*store()), before);
  }
}

TEST_F(LoadTest, CorruptAndWrongStores) {
  struct Case {
    const char* name;
    std::function<void(LoadTest&)> damage;
    ChainError expected;
  };
  const Hash256 unknown = test::filled_hash(0x77);
  const Case cases[] = {
      {"tip not indexed", [&](LoadTest& t) { t.set_tip(unknown); },
       ChainError::corrupt("active chain has a gap")},
      {"tip of 33 bytes",
       [](LoadTest& t) { t.put(ColumnFamily::meta, text_key(meta_key::TIP), Bytes(33, 1)); },
       ChainError::corrupt("trailing bytes after value")},
      // Lost its tip but not its index: not set back to genesis over a later tip's coins.
      {"tip missing",
       [&](LoadTest& t) {
         t.put(ColumnFamily::utxo, outpoint_key(OutPoint{test::filled_hash(4), 0}), encode_coin(Coin{}));
         t.erase(ColumnFamily::meta, text_key(meta_key::TIP));
       },
       ChainError::corrupt("missing tip")},
      {"totals missing", [](LoadTest& t) { t.erase(ColumnFamily::meta, text_key(meta_key::TOTALS)); },
       ChainError::corrupt("missing totals")},
      {"totals of 17 bytes",
       [](LoadTest& t) { t.put(ColumnFamily::meta, text_key(meta_key::TOTALS), Bytes(17, 0)); },
       ChainError::corrupt("trailing bytes after value")},
      {"index value one byte long",
       [&](LoadTest& t) {
         Bytes v = index_entry_bytes(t.genesis_entry());
         v.push_back(0);
         t.put(ColumnFamily::index, id_key(t.genesis_id), v);
       },
       ChainError::corrupt("trailing bytes after value")},
      {"index key of 31 bytes",
       [&](LoadTest& t) { t.put(ColumnFamily::index, Bytes(31, 1), index_entry_bytes(t.genesis_entry())); },
       ChainError::corrupt("unexpected end of input")},
      {"bad back-pointer flag",
       [&](LoadTest& t) {
         Bytes v = index_entry_bytes(t.genesis_entry());
         // Offset 290 holds a back-pointer flag in the encoded entry, so a change in the width of
         // an earlier field moves it and this number has to follow. A flag has two states, so 2 is
         // refused rather than read as set.
         v[290] = 2;
         t.put(ColumnFamily::index, id_key(t.genesis_id), v);
       },
       ChainError::corrupt("invalid value: a back-pointer flag")},
      {"ffg-final of 7 bytes",
       [](LoadTest& t) { t.put(ColumnFamily::meta, text_key(meta_key::FFG_FINAL), Bytes(7, 0)); },
       ChainError::corrupt("unexpected end of input")},
      {"ffg-conflict of 122 bytes",
       [](LoadTest& t) { t.put(ColumnFamily::meta, text_key(meta_key::FFG_CONFLICT), Bytes(122, 0)); },
       ChainError::corrupt("trailing bytes after value")},
      {"another network's genesis",
       [&](LoadTest& t) {
         // The other genesis is indexed properly and is the tip, so the walk down finds no gap.
         // The load fails because the chain starts from an id other than the one these params
         // give.
         Block other = build_genesis_block(mainnet_params());
         Hash256 id = block_id(other);
         t.index(id, genesis_index_entry(other));
         t.set_tip(id);
       },
       ChainError::wrong_chain()},
      {"a parent missing below the tip",
       [&](LoadTest& t) {
         IndexEntry e = child_entry(t.genesis_entry(), child_block(t.genesis, 1).header);
         e.header.parent = unknown;
         t.index(test::filled_hash(1), e);
         t.set_tip(test::filled_hash(1));
       },
       ChainError::corrupt("active chain has a gap")},
      // Two entries naming each other as parents: without the height rule the walk from
      // the tip would never end.
      {"a loop of parents",
       [&](LoadTest& t) {
         // Both entries have height 1. Stepping from a to b goes from 1 to 1, where a parent has
         // to be exactly one lower, so the walk ends at its first step.
         IndexEntry a = child_entry(t.genesis_entry(), child_block(t.genesis, 1).header);
         IndexEntry b = a;
         a.header.parent = test::filled_hash(2);
         b.header.parent = test::filled_hash(1);
         t.index(test::filled_hash(1), a);
         t.index(test::filled_hash(2), b);
         t.set_tip(test::filled_hash(1));
       },
       ChainError::corrupt("active chain has a gap")},
      {"a height that skips one",
       [&](LoadTest& t) {
         IndexEntry e = child_entry(t.genesis_entry(), child_block(t.genesis, 1).header);
         e.height = 2;
         t.index(test::filled_hash(1), e);
         t.set_tip(test::filled_hash(1));
       },
       ChainError::corrupt("active chain has a gap")},
      {"a tip claiming a huge height",
       [&](LoadTest& t) {
         IndexEntry e = child_entry(t.genesis_entry(), child_block(t.genesis, 1).header);
         // This is 2^64 - 1, where adding one wraps to 0. The load has to refuse it from the links
         // it finds, since a list sized by the claimed height could not be allocated.
         e.height = ~std::uint64_t{0};
         t.index(test::filled_hash(1), e);
         t.set_tip(test::filled_hash(1));
       },
       ChainError::corrupt("active chain has a gap")},
      {"a coin that does not decode",
       [](LoadTest& t) { t.put(ColumnFamily::utxo, Bytes(36, 1), Bytes{1, 2, 3}); },
       ChainError::corrupt("unexpected end of input")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New data drops the damage of the case before. SetUp is then called by hand, because gtest
    // runs it once for the whole test and not once per case.
    data = std::make_shared<MemoryStore::Data>();
    SetUp();
    c.damage(*this);
    auto before = dump(*store());
    auto chain = load_chain_state(store(), params());
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error(), c.expected) << chain.error().text();
    EXPECT_EQ(dump(*store()), before) << "a failed load wrote to the store";
  }
}

TEST_F(LoadTest, StoreFailuresAreStoreErrors) {
  // The three failures are tried in the order the loader meets them: a read, an iteration, a
  // write. Each flag is cleared before the next is set, or the earlier failure would end the load
  // first and hide the later one.
  data->fail_get = true;
  auto chain = load_chain_state(store(), params());
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error(), ChainError::store("injected read failure"));
  data->fail_get = false;
  data->fail_iterate = true;
  chain = load_chain_state(store(), params());
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error(), ChainError::store("injected iteration failure"));
  data->fail_iterate = false;
  // The recount of fund totals is written; a failed write ends the load.
  data->fail_all_writes = true;
  // The genesis records hold no fund totals and the two loads above failed, so this load has to
  // count and store them. That is what reaches the failing write.
  chain = load_chain_state(store(), params());
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error(), ChainError::store("injected write failure"));
}

// The index is read one record at a time, so a read can fail after some entries were taken
// in: the load must fail with the store's error, never open on the entries read so far.
TEST_F(LoadTest, AnIndexReadThatFailsPartWayOpensNothing) {
  // A side entry under an id that sorts after every other, so genesis is read before the
  // failure and alone would make a chain that opens. Marked invalid, so no tip is sought on it.
  IndexEntry side = child_entry(genesis_entry(), child_block(genesis, 1).header);
  side.invalid = true;
  index(test::filled_hash(0xff), side);
  auto whole = load_chain_state(store(), params());
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  ASSERT_EQ(whole->index.size(), 2u);
  // The scan now fails at its second record, after genesis was read. Setting 0 turns the failure
  // off again.
  data->fail_scan_at = 2;
  auto chain = load_chain_state(store(), params());
  data->fail_scan_at = 0;
  ASSERT_FALSE(chain.ok()) << "opened on " << chain->index.size() << " of the 2 index entries";
  EXPECT_EQ(chain.error(), ChainError::store("injected iteration failure"));
}

TEST_F(LoadTest, FundTotalsUnderTheTipAreUsedAndOthersRecounted) {
  Coin coin;
  coin.output.amount = 500;
  coin.output.lock = params().dev_fund_lock;
  put(ColumnFamily::utxo, outpoint_key(OutPoint{test::filled_hash(9), 0}), encode_coin(coin));

  // Stored under an older tip: recounted and rewritten.
  put(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS), encode_fund_totals(test::filled_hash(3), {1, 1, 1}));
  auto chain = load_chain_state(store(), params());
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  EXPECT_EQ(chain->fund_totals, (FundTotals{500, 0, 0}));
  EXPECT_EQ(get(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS)), encode_fund_totals(genesis_id, {500, 0, 0}));

  // Stored under the tip: used as it stands, even when the coins say otherwise.
  put(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS), encode_fund_totals(genesis_id, {7, 8, 9}));
  auto writes = data->writes;
  chain = load_chain_state(store(), params());
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->fund_totals, (FundTotals{7, 8, 9}));
  EXPECT_EQ(data->writes, writes);

  // Under the tip but cut short: a decode error, not a recount.
  Bytes cut = encode_fund_totals(genesis_id, {7, 8, 9});
  // Forty bytes keep the 32-byte tip id whole and leave 8 bytes of the totals. The id still
  // matches the tip, so the loader goes on to decode the amounts and runs out of input.
  cut.resize(40);
  put(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS), cut);
  chain = load_chain_state(store(), params());
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error(), ChainError::corrupt("unexpected end of input"));
}

TEST_F(LoadTest, CountsFundTotals) {
  struct CoinCase {
    std::uint64_t amount;
    int lock;  // 0 dev fund, 1 liquidity pool, 2 other
    OutputKind kind;
  };
  StakeOutput stake;
  // Lock and kind together decide what counts. Data and extension outputs add to none of the
  // totals, while a stake adds to the third total whatever its lock is.
  const CoinCase coins[] = {
      {100, 0, OutputKind::pay()},          {200, 0, OutputKind::stake_of(stake)},
      {300, 0, OutputKind::unbonding()},    {400, 0, OutputKind::data({1})},
      {10, 1, OutputKind::pay()},           {20, 1, OutputKind::extension(9, {1})},
      {1000, 2, OutputKind::stake_of(stake)}, {5000, 2, OutputKind::pay()},
  };
  std::uint32_t n = 0;
  for (const CoinCase& c : coins) {
    Coin coin;
    coin.output.amount = c.amount;
    coin.output.lock = c.lock == 0 ? params().dev_fund_lock
                       : c.lock == 1 ? params().liquidity_pool_lock
                                     : test::filled_hash(0x42);
    coin.output.kind = c.kind;
    put(ColumnFamily::utxo, outpoint_key(OutPoint{test::filled_hash(5), n++}), encode_coin(coin));
  }
  auto totals = read_fund_totals(*store(), params());
  ASSERT_TRUE(totals.ok());
  // The dev fund gets 100 + 200 + 300 = 600, without the 400 in a data output. The pool gets 10,
  // without the 20 in an extension. Stakes come to 200 + 1000 = 1200, so the 200 locked to the dev
  // fund is in two totals at once.
  EXPECT_EQ(totals.value(), (FundTotals{600, 10, 1200}));

  Coin huge;
  // The coins above already give the dev fund 600, and 600 + (2^64 - 1) wraps to 599 in 64 bits.
  // The recount has to report the overflow rather than return that sum.
  huge.output.amount = ~std::uint64_t{0};
  huge.output.lock = params().dev_fund_lock;
  put(ColumnFamily::utxo, outpoint_key(OutPoint{test::filled_hash(6), 0}), encode_coin(huge));
  EXPECT_EQ(read_fund_totals(*store(), params()).error(), ChainError::corrupt("fund total overflow"));
}

// The recount reads the coins one at a time, so a failure can come after some were counted:
// it must fail the whole recount rather than give the totals of the coins read so far.
TEST_F(LoadTest, ARecountThatFailsPartWayGivesNoTotals) {
  for (std::uint32_t n = 0; n < 3; ++n) {
    Coin coin;
    coin.output.amount = 100;
    coin.output.lock = params().dev_fund_lock;
    put(ColumnFamily::utxo, outpoint_key(OutPoint{test::filled_hash(5), n}), encode_coin(coin));
  }
  ASSERT_EQ(read_fund_totals(*store(), params()).value(), (FundTotals{300, 0, 0}));

  // Two coins are read before the failure at the third, so a recount that took the failure for the
  // end of the column would give 200.
  data->fail_scan_at = 3;
  auto totals = read_fund_totals(*store(), params());
  ASSERT_FALSE(totals.ok()) << "a failed read gave totals of the coins before it";
  EXPECT_EQ(totals.error(), ChainError::store("injected iteration failure"));
  data->fail_scan_at = 0;

  // A damaged coin after good ones, last in key order.
  put(ColumnFamily::utxo, Bytes(36, 0xff), Bytes{1, 2, 3});
  totals = read_fund_totals(*store(), params());
  ASSERT_FALSE(totals.ok()) << "a damaged coin was skipped";
  EXPECT_EQ(totals.error(), ChainError::corrupt("unexpected end of input"));
}

// ---- Adoption of a better stored branch ----

class AdoptTest : public LoadTest {
 protected:
  // Indexes a child of `parent` with the given work and height over genesis.
  Hash256 leaf(std::uint8_t fill, std::uint64_t work, std::uint64_t height, const Hash256& parent) {
    // Copying the genesis entry gives every field not set below a value that decodes. The entry is
    // stored under a filled hash rather than the hash of its header, so the fill byte alone
    // decides where it sorts, and the loader accepts such ids.
    IndexEntry e = genesis_entry();
    e.header.parent = parent;
    e.header.nonce = fill;
    e.height = height;
    e.chain_work = work;
    Hash256 id = test::filled_hash(fill);
    index(id, e);
    return id;
  }
  std::uint64_t genesis_work() const {
    // Only one limb is read, so these tests rely on the work of genesis fitting in 64 bits.
    // Otherwise the leaves meant to tie with genesis would have less work than it.
    return genesis_entry().chain_work.limbs[0];
  }
  Result<Chain, ChainError> load_with(OfferTip offer) {
    ChainHooks hooks;
    hooks.offer_tip = std::move(offer);
    return load_chain_state(store(), params(), hooks);
  }
};

TEST_F(AdoptTest, OffersOnlyLeavesThatBeatTheTipInOrder) {
  // Offers go by work, then height, both from high to low, and then by ascending id. Genesis, the
  // tip, has work w and height 0. That gives best (w + 60), then tie_a and tie_b (w + 40, ids 0x31
  // and 0x32), then taller (w, height 1). The leaf with w - 1 is left out in spite of its height
  // of 5, because height only decides between equal work.
  const std::uint64_t w = genesis_work();
  Hash256 inner = leaf(0x10, w + 50, 1, genesis_id);        // has a child: not a leaf
  Hash256 best = leaf(0x20, w + 60, 2, inner);              // most work
  Hash256 tie_b = leaf(0x32, w + 40, 1, genesis_id);        // equal work and height:
  Hash256 tie_a = leaf(0x31, w + 40, 1, genesis_id);        //   ascending id order
  Hash256 taller = leaf(0x40, w, 1, genesis_id);            // equal work, greater height
  leaf(0x50, w, 0, genesis_id);                             // equal work and height: not offered
  leaf(0x60, w - 1, 5, genesis_id);                         // less work
  Hash256 flagged = leaf(0x70, w + 100, 1, genesis_id);     // flagged invalid
  {
    IndexEntry e = decode_index_entry_exact(*get(ColumnFamily::index, id_key(flagged))).value();
    e.invalid = true;
    index(flagged, e);
  }
  (void)inner;
  std::vector<Hash256> offered;
  auto chain = load_with([&](Chain&, const Hash256& id) -> Result<TipOffer, ChainError> {
    offered.push_back(id);
    return TipOffer::NotTaken;
  });
  ASSERT_TRUE(chain.ok()) << chain.error().text();
  EXPECT_EQ(offered, (std::vector<Hash256>{best, tie_a, tie_b, taller}));
  EXPECT_EQ(chain->tip_id(), genesis_id);
}

TEST_F(AdoptTest, EndsWithTheFirstSwitch) {
  // The hook answers Switched without moving the chain, so the second leaf, with w + 50, still
  // beats the tip. A count of one therefore shows that the answer itself ends the offers, not a
  // lack of better leaves.
  const std::uint64_t w = genesis_work();
  leaf(0x20, w + 60, 1, genesis_id);
  leaf(0x30, w + 50, 1, genesis_id);
  int calls = 0;
  auto chain = load_with([&](Chain&, const Hash256&) -> Result<TipOffer, ChainError> {
    ++calls;
    return TipOffer::Switched;
  });
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(calls, 1);
}

// A stored better branch that turns out invalid must be flagged, or the loader would
// offer it again for ever. Tip choice flags it itself; should it not, adoption does.
TEST_F(AdoptTest, AnInvalidBetterBranchIsFlaggedAndLoadingFinishes) {
  const std::uint64_t w = genesis_work();
  Hash256 bad = leaf(0x20, w + 60, 1, genesis_id);
  Hash256 good = leaf(0x30, w + 50, 1, genesis_id);
  // These three errors lay the fault on the branch itself, so adoption flags it and goes on to the
  // next leaf instead of failing the load.
  const ChainError failures[] = {ChainError::invalid(BlockError::Kind::BadMerkleRoot),
                                 ChainError::invalid_parent(), ChainError::known_invalid()};
  for (const ChainError& failure : failures) {
    SCOPED_TRACE(failure.text());
    // Unflag both from the round before.
    for (const Hash256& id : {bad, good}) {
      // The round before wrote the flag to the store, and a flagged leaf is not offered. Without
      // this reset the second round would offer only the good leaf.
      IndexEntry e = decode_index_entry_exact(*get(ColumnFamily::index, id_key(id))).value();
      e.invalid = false;
      index(id, e);
    }
    std::vector<Hash256> offered;
    auto chain = load_with([&](Chain&, const Hash256& id) -> Result<TipOffer, ChainError> {
      offered.push_back(id);
      if (id == bad) return Err{failure};  // found invalid, and not flagged by the chooser
      return TipOffer::NotTaken;
    });
    ASSERT_TRUE(chain.ok()) << chain.error().text();
    EXPECT_EQ(offered, (std::vector<Hash256>{bad, good}));
    EXPECT_TRUE(chain->entry(bad)->invalid);
    EXPECT_FALSE(chain->entry(good)->invalid);
    EXPECT_TRUE(decode_index_entry_exact(*get(ColumnFamily::index, id_key(bad))).value().invalid);
  }
}

TEST_F(AdoptTest, OtherFailuresEndTheLoad) {
  const std::uint64_t w = genesis_work();
  leaf(0x20, w + 60, 1, genesis_id);
  // The first two are of the invalid kind too, but they depend on the clock or the proof-of-work
  // engine and may pass later, so the branch must not be flagged for them. The rounds share one
  // store: had a failure flagged the leaf there, the next round would have nothing to offer and
  // its load would succeed.
  const ChainError failures[] = {ChainError::invalid(BlockError::Kind::TimeTooNew),
                                 ChainError::invalid(BlockError::pow_engine("engine down")),
                                 ChainError::store("disk"), ChainError::orphan(),
                                 ChainError::corrupt("x")};
  for (const ChainError& failure : failures) {
    SCOPED_TRACE(failure.text());
    auto chain = load_with([&](Chain&, const Hash256&) -> Result<TipOffer, ChainError> { return Err{failure}; });
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error(), failure);
  }
}

TEST_F(AdoptTest, FlagBlocksInvalidSkipsUnknownIdsAndWritesOneBatch) {
  // This load stores the fund totals, which is a write of its own, so the write count is taken
  // after it.
  auto chain = load_chain_state(store(), params());
  ASSERT_TRUE(chain.ok());
  auto writes = data->writes;
  ASSERT_TRUE(flag_blocks_invalid(*chain, {test::filled_hash(0x99), genesis_id}).ok());
  EXPECT_EQ(data->writes, writes + 1);
  EXPECT_TRUE(chain->entry(genesis_id)->invalid);
  EXPECT_TRUE(decode_index_entry_exact(*get(ColumnFamily::index, id_key(genesis_id))).value().invalid);
  data->fail_all_writes = true;
  // The flag is cleared in memory by hand, so the last check can pass only if the second call sets
  // it again. It is set before the write and kept when the write fails, so a running node goes on
  // avoiding the block.
  IndexEntry& e = chain->index.at(genesis_id);
  e.invalid = false;
  EXPECT_EQ(flag_blocks_invalid(*chain, {genesis_id}).error(), ChainError::store("injected write failure"));
  EXPECT_TRUE(chain->entry(genesis_id)->invalid);  // the flag stays set in memory
}

}  // namespace
}  // namespace qmar::chain
