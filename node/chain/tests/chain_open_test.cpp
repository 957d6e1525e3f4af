#include "node/chain/chain_open.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "node/chain/chain_load.h"
#include "node/chain/memory_store.h"
#include "node/chain/tests/chain_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace qmar::chain {
namespace {

using namespace test_chain;
namespace fs = std::filesystem;

const NetworkParams& params() { return regtest_params(); }

std::vector<std::string> folder_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives names in no fixed order, so they are sorted before being compared
  // with a list.
  std::sort(names.begin(), names.end());
  return names;
}

// A store at `path` holding the genesis records, then `extra` written over them.
void make_store(const std::string& path, const std::vector<StoreOp>& extra) {
  // The two writes go in this order so that extra can replace or delete genesis records, such as
  // the format or the tip. The store closes when this returns, which leaves the path free for
  // open_chain.
  auto store = open_store(path).value();
  ASSERT_TRUE(store->store_write(genesis_records(params())).ok());
  ASSERT_TRUE(store->store_write(extra).ok());
}

StoreOp format_op(Bytes value) { return put_op(ColumnFamily::meta, text_key(meta_key::FORMAT), std::move(value)); }

TEST(OpenChain, FreshFolderThenReopenUnchanged) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  const Hash256 genesis_id = genesis_block_id(params());
  std::vector<std::vector<KeyValue>> after_first;
  {
    auto opened = open_chain(path, params());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_FALSE(opened->kept_path.has_value());
    const Chain& chain = opened->chain;
    EXPECT_EQ(chain.tip_height(), 0u);
    EXPECT_EQ(chain.tip_id(), genesis_id);
    const ChainStore& store = *chain.store;
    EXPECT_EQ(store.store_get(ColumnFamily::meta, text_key(meta_key::FORMAT)).value(), encode_format(26));
    EXPECT_EQ(store.store_get(ColumnFamily::meta, text_key(meta_key::TIP)).value(), id_key(genesis_id));
    EXPECT_EQ(store.store_get(ColumnFamily::meta, text_key(meta_key::TOTALS)).value(), Bytes(16, 0));
    EXPECT_EQ(store.store_get(ColumnFamily::meta, text_key(meta_key::FUND_TOTALS)).value(),
              encode_fund_totals(genesis_id, FundTotals{}));
    EXPECT_EQ(store.store_get(ColumnFamily::blocks, id_key(genesis_id)).value(),
              encode_block(build_genesis_block(params())));
    EXPECT_TRUE(store.store_get(ColumnFamily::index, id_key(genesis_id))->has_value());
    EXPECT_TRUE(store.store_get(ColumnFamily::serve, serve_votes_key(genesis_id))->has_value());
    after_first = dump(store);
  }
  auto reopened = open_chain(path, params());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  EXPECT_EQ(reopened->chain.tip_height(), 0u);
  EXPECT_EQ(reopened->chain.tip_id(), genesis_id);
  EXPECT_EQ(dump(*reopened->chain.store), after_first);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"chain"});
}

TEST(OpenChain, OtherFormatsAreOutdatedAndLeftAsTheyAre) {
  // A width other than four bytes is refused even where the leading bytes read as 26 or 25. The
  // five-byte 25 matters most: it must not be taken for an old store that can be rebuilt.
  const std::optional<Bytes> formats[] = {encode_format(24), encode_format(27), Bytes{26, 0, 0, 0, 0, 0, 0, 0},
                                          Bytes{25, 0, 0, 0, 0}, std::nullopt};
  for (const auto& format : formats) {
    SCOPED_TRACE(format ? test::hex(*format) : "absent");
    test::TempDir dir;
    const std::string path = dir / "chain";
    if (format) {
      make_store(path, {format_op(*format)});
    } else {
      make_store(path, {delete_op(ColumnFamily::meta, text_key(meta_key::FORMAT))});
    }
    std::vector<std::vector<KeyValue>> before = dump(*open_store(path).value());
    // Block intake and a clock are supplied, so everything a rebuild needs is there and the
    // refusal can come only from the format.
    OpenOptions options;
    options.hooks = index_only_hooks();
    options.unix_now = 1'700'000'000;
    auto opened = open_chain(path, params(), options);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), ChainError::outdated_data());
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"chain"});
    EXPECT_EQ(dump(*open_store(path).value()), before);
  }
}

TEST(OpenChain, FormatWithoutTipIsStartedAfresh) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  {
    auto store = open_store(path).value();
    // With no tip there is no chain to carry over, so the store is not set aside although its
    // format is 25. It gets the genesis records in place, and the format record is overwritten
    // with 26.
    ASSERT_TRUE(store->store_write({format_op(encode_format(25))}).ok());
  }
  auto opened = open_chain(path, params());
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_FALSE(opened->kept_path.has_value());
  EXPECT_EQ(opened->chain.store->store_get(ColumnFamily::meta, text_key(meta_key::FORMAT)).value(),
            encode_format(26));
}

// An old store of format 25 holding genesis and `blocks` more blocks on one chain.
std::vector<Block> make_old_store(const std::string& path, std::size_t blocks, std::size_t invalid_at = SIZE_MAX) {
  // make_store writes the genesis records first, with format 26 and genesis as the tip; these
  // operations then replace both. The added blocks get no index entries, so a rebuild has to find
  // its way by the parent links in the blocks themselves.
  std::vector<StoreOp> ops = {format_op(encode_format(25))};
  std::vector<Block> chain = {build_genesis_block(params())};
  for (std::size_t i = 0; i < blocks; ++i) {
    // Nonces run from 1, and the default invalid_at of SIZE_MAX matches no i. Genesis is element 0
    // of the result, so an element's position is also its height.
    chain.push_back(child_block(chain.back(), i == invalid_at ? INVALID_NONCE : i + 1));
    Hash256 id = block_id(chain.back());
    ops.push_back(put_op(ColumnFamily::blocks, id_key(id), encode_block(chain.back())));
  }
  ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(block_id(chain.back()))));
  make_store(path, ops);
  return chain;
}

TEST(OpenChain, FormatTwentyFiveIsMovedAsideAndRebuilt) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  std::vector<Block> old = make_old_store(path, 3);
  OpenOptions options;
  options.hooks = index_only_hooks();
  options.unix_now = 1'700'000'123;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  options.progress = [&](std::uint64_t n, std::uint64_t total) { calls.emplace_back(n, total); };
  auto opened = open_chain(path, params(), options);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->kept_path, dir / "chain.format-25-1700000123");
  EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"chain", "chain.format-25-1700000123"}));
  EXPECT_EQ(opened->chain.tip_height(), 3u);
  EXPECT_EQ(opened->chain.tip_id(), block_id(old.back()));
  // Three blocks are fewer than the thousand between progress reports, so the only call is the one
  // at the end.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 3}}));
  EXPECT_EQ(opened->chain.store->store_get(ColumnFamily::meta, text_key(meta_key::FORMAT)).value(),
            encode_format(26));
  // The old store is kept as it was.
  auto kept = open_store(*opened->kept_path).value();
  EXPECT_EQ(kept->store_get(ColumnFamily::meta, text_key(meta_key::FORMAT)).value(), encode_format(25));
}

// A process stopped during a rebuild leaves the old store in place, or, once the replay
// had ended, the finished store beside the one set aside: the next open ends up on the
// whole old chain in both cases, never on a part of it.
TEST(OpenChain, ARebuildCutShortIsDoneAgainOrFinished) {
  struct Case {
    const char* name;
    bool old_store_set_aside;  // the cut came after the old store was renamed
  };
  for (const Case& c : {Case{"replay cut short", false}, Case{"last rename left to do", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "chain";
    std::vector<Block> old = make_old_store(path, 4);
    // This has to be the very name open_chain gives its work folder. Under another name the
    // leftovers prepared below would go unnoticed and the cases would test nothing.
    const std::string work = dir / "chain.rebuilding";
    OpenOptions options;
    options.hooks = index_only_hooks();
    options.unix_now = 77;
    if (c.old_store_set_aside) {
      // The finished replay, and the old store already under its kept name.
      auto rebuilt = create_chain(work, params(), options.hooks);
      ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text();
      auto old_store = open_store(path).value();
      ASSERT_TRUE(rebuild_from_old_chain(*old_store, *rebuilt, options.hooks.add_block, {}, 77).ok());
      old_store.reset();
      // Assigning an error destroys the Chain held in the result, and its store with it. Both
      // stores have to be closed before the folders are renamed or opened again.
      rebuilt = Err{ChainError::outdated_data()};  // closes the store
      fs::rename(path, dir / "chain.format-25-76");
    } else {
      // A replay that got two blocks in, its store closed as a killed process leaves it.
      auto partial = create_chain(work, params(), options.hooks);
      ASSERT_TRUE(partial.ok()) << partial.error().text();
      // create_chain has already written genesis, which is old[0], so the replay starts at 1.
      // Intake would refuse old[1] as an orphan if its parent were not indexed.
      for (std::size_t i = 1; i <= 2; ++i) ASSERT_TRUE(options.hooks.add_block(*partial, old[i], 77).ok());
      partial = Err{ChainError::outdated_data()};
    }
    auto opened = open_chain(path, params(), options);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    // Height 4 rules out both wrong outcomes: 2 would mean the partial replay was taken as
    // finished, and 0 that the missing folder was started afresh from genesis.
    EXPECT_EQ(opened->chain.tip_height(), 4u);
    EXPECT_EQ(opened->chain.tip_id(), block_id(old.back()));
    EXPECT_FALSE(fs::exists(work));
  }
}

// A stop asked for during a rebuild, while it walks down the old chain or while it replays
// it, ends the open with its own error and leaves the old store in place; the next open
// rebuilds the whole chain.
TEST(OpenChain, AStopRequestEndsARebuildThatTheNextOpenDoesAgain) {
  struct Case {
    const char* name;
    int asks_before_stop;  // the walk down asks once per block (4), then the replay once per block
  };
  // With four blocks the walk down makes asks 1 to 4 and the replay starts at ask 5. A limit of 2
  // stops at ask 3, inside the walk; a limit of 6 stops at ask 7, before the third block is
  // replayed. The check on asked shows that the first yes ends the rebuild.
  for (const Case& c : {Case{"during the walk down", 2}, Case{"during the replay", 6}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "chain";
    std::vector<Block> old = make_old_store(path, 4);
    OpenOptions options;
    options.hooks = index_only_hooks();
    options.unix_now = 88;
    int asked = 0;
    options.stop_requested = [&] { return ++asked > c.asks_before_stop; };
    auto stopped = open_chain(path, params(), options);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().is(ChainError::Kind::Refused));
    EXPECT_EQ(stopped.error().text(), REBUILD_STOPPED);
    EXPECT_EQ(asked, c.asks_before_stop + 1);
    {
      auto kept = open_store(path).value();
      EXPECT_EQ(kept->store_get(ColumnFamily::meta, text_key(meta_key::FORMAT)).value(), encode_format(25));
    }

    options.stop_requested = {};
    auto opened = open_chain(path, params(), options);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->chain.tip_height(), 4u);
    EXPECT_EQ(opened->chain.tip_id(), block_id(old.back()));
    EXPECT_FALSE(fs::exists(dir / "chain.rebuilding"));
  }
}

TEST(OpenChain, GenesisOnlyOldStoreReplaysNothing) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  make_old_store(path, 0);
  OpenOptions options;
  options.hooks = index_only_hooks();
  int calls = 0;
  options.progress = [&](std::uint64_t, std::uint64_t) { ++calls; };
  auto opened = open_chain(path, params(), options);  // no clock: 0 seconds
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // A tip at genesis is still a tip, so this store is set aside like a longer one, unlike the
  // store without a tip above.
  EXPECT_EQ(opened->kept_path, dir / "chain.format-25-0");
  EXPECT_EQ(opened->chain.tip_height(), 0u);
  EXPECT_EQ(calls, 0);
}

TEST(OpenChain, WithoutBlockIntakeAnOldStoreStaysWhereItIs) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  make_old_store(path, 2);
  OpenOptions options;
  // Without intake there is nothing to replay blocks with. The open has to find that out before it
  // renames anything, so the folder keeps its name.
  options.hooks.add_block = nullptr;
  auto opened = open_chain(path, params(), options);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), ChainError::outdated_data());
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"chain"});
}

TEST(OpenChain, AFailedMoveChangesNothing) {
  test::TempDir dir;
  const std::string path = dir / "chain";
  make_old_store(path, 1);
  // The kept name is taken by a folder that is not empty, so the rename fails.
  fs::create_directories(dir / "chain.format-25-5/inside");
  OpenOptions options;
  options.hooks = index_only_hooks();
  options.unix_now = 5;
  auto opened = open_chain(path, params(), options);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ChainError::Kind::Corrupt);
  // rfind with position 0 tests for a prefix. What follows it is the system's own error text,
  // which differs between platforms.
  EXPECT_EQ(opened.error().message().rfind("could not set the old chain aside: ", 0), 0u) << opened.error().text();
  auto store = open_store(path).value();
  EXPECT_EQ(store->store_get(ColumnFamily::meta, text_key(meta_key::FORMAT)).value(), encode_format(25));
}

TEST(OpenChain, KeptNameOfAFolderWhoseNameIsNotUtf8) {
  test::TempDir dir;
  // The literal is split because a hex escape takes as many hex digits as follow it: the a of ain
  // would otherwise become part of the escape. The byte 0xff never occurs in UTF-8, so the kept
  // name falls back to plain chain.
  const std::string path = dir / "ch\xff" "ain";
  make_old_store(path, 1);
  OpenOptions options;
  options.hooks = index_only_hooks();
  options.unix_now = 42;
  auto opened = open_chain(path, params(), options);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->kept_path, dir / "chain.format-25-42");
  EXPECT_TRUE(fs::exists(path));
}

TEST(PathHelpers, LastComponentAndReplacement) {
  EXPECT_EQ(last_component_text("/data/chain"), "chain");
  EXPECT_EQ(last_component_text("/data/chain/"), "chain");
  EXPECT_EQ(last_component_text("chain"), "chain");
  // C3 A9 is a complete two-byte sequence and is returned unchanged. C3 alone lacks its second
  // byte, so the next line gets no text at all rather than a shortened or repaired name.
  EXPECT_EQ(last_component_text("/data/ch\xc3\xa9"), "ch\xc3\xa9");
  EXPECT_EQ(last_component_text("/data/ch\xc3"), std::nullopt);
  EXPECT_EQ(last_component_text("/data/\xc0\x80"), std::nullopt);  // overlong
  EXPECT_EQ(last_component_text("/"), std::nullopt);
  EXPECT_EQ(with_last_component("/data/chain", "x"), "/data/x");
  EXPECT_EQ(with_last_component("/data/chain/", "x"), "/data/x");
  EXPECT_EQ(with_last_component("chain", "x"), "x");
  EXPECT_EQ(kept_folder_name("/d/chain", 25, 17), "chain.format-25-17");
  EXPECT_EQ(kept_folder_name("/", 25, 17), "chain.format-25-17");
}

// ---- The replay, over stores in memory ----

class RebuildTest : public ::testing::Test {
 public:
  void SetUp() override {
    chain.emplace(load_chain_state(std::make_unique<MemoryStore>(), params()).value());
    // Operations are only collected here and in grow; rebuild writes them in one batch. A test can
    // therefore add damage at the end, where a later operation on a key overrides the earlier one.
    ops = {format_op(encode_format(25))};
    blocks = {build_genesis_block(params())};
  }
  void grow(std::size_t n, std::size_t invalid_at = SIZE_MAX) {
    for (std::size_t i = 0; i < n; ++i) {
      blocks.push_back(child_block(blocks.back(), i == invalid_at ? INVALID_NONCE : i + 1));
      ops.push_back(put_op(ColumnFamily::blocks, id_key(block_id(blocks.back())), encode_block(blocks.back())));
    }
    ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(block_id(blocks.back()))));
  }
  Result<std::uint64_t, ChainError> rebuild(std::FILE* warnings = nullptr) {
    // This is EXPECT because ASSERT needs a function that returns void. The old store never
    // receives the genesis block, so the walk down has to end on meeting the genesis id as a
    // parent, without reading that block.
    EXPECT_TRUE(old.store_write(ops).ok());
    return rebuild_from_old_chain(old, *chain, index_only_add,
                                  [&](std::uint64_t n, std::uint64_t t) { calls.emplace_back(n, t); },
                                  std::uint64_t{1'700'000'000}, warnings);
  }
  std::optional<Chain> chain;
  MemoryStore old;
  std::vector<StoreOp> ops;
  std::vector<Block> blocks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
};

TEST_F(RebuildTest, ProgressEveryThousandAndAtTheEnd) {
  // The length gives two full thousands and a remainder, hence reports at 1000, 2000 and 2500.
  // Nonces reach 2500 and stay below INVALID_NONCE, which is 2989; a longer chain would run into
  // it and be refused there.
  grow(2500);
  auto n = rebuild();
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n.value(), 2500u);
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1000, 2500}, {2000, 2500}, {2500, 2500}}));
  EXPECT_EQ(chain->tip_height(), 2500u);
}

TEST_F(RebuildTest, AnInvalidBlockStopsTheReplayWithAWarning) {
  // Index 3 is the fourth block, so three are taken before the refusal. An invalid block is no
  // error of the rebuild: the result is ok with the count reached, and the chain stays at height
  // 3.
  grow(5, /*invalid_at=*/3);
  std::FILE* warnings = std::tmpfile();
  ASSERT_NE(warnings, nullptr);
  auto n = rebuild(warnings);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n.value(), 3u);
  EXPECT_EQ(chain->tip_height(), 3u);
  std::rewind(warnings);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, warnings), nullptr);
  EXPECT_EQ(std::string(line),
            "WARNING: the chain rebuild stopped after 3 of 5 blocks: invalid block: " +
                BlockError(BlockError::Kind::BadMerkleRoot).text() + "\n");
  EXPECT_EQ(std::fgets(line, sizeof line, warnings), nullptr);  // one line only
  std::fclose(warnings);
}

TEST_F(RebuildTest, DamagedOldChains) {
  struct Case {
    const char* name;
    std::function<void(RebuildTest&)> damage;
    ChainError expected;
  };
  const Case cases[] = {
      {"tip of 31 bytes",
       [](RebuildTest& t) { t.ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), Bytes(31, 1))); },
       ChainError::corrupt("the old chain: its tip")},
      {"a block missing",
       [](RebuildTest& t) { t.ops.push_back(delete_op(ColumnFamily::blocks, id_key(block_id(t.blocks[2])))); },
       ChainError::corrupt("the old chain: a block of its active chain is missing")},
      {"a block under another id",
       [](RebuildTest& t) {
         // The bytes decode well but hash to another id. The walk still reaches genesis, because
         // blocks[1] names it as parent, so the mismatch has to be caught by comparing ids.
         t.ops.push_back(put_op(ColumnFamily::blocks, id_key(block_id(t.blocks[2])), encode_block(t.blocks[1])));
       },
       ChainError::corrupt("the old chain: a block isn't stored under its id")},
      {"a header cut short",
       [](RebuildTest& t) { t.ops.push_back(put_op(ColumnFamily::blocks, id_key(block_id(t.blocks[2])), Bytes(10, 0))); },
       ChainError::corrupt("unexpected end of input")},
      {"a block with a byte left over",
       [](RebuildTest& t) {
         Bytes b = encode_block(t.blocks[2]);
         b.push_back(0);
         t.ops.push_back(put_op(ColumnFamily::blocks, id_key(block_id(t.blocks[2])), b));
       },
       ChainError::corrupt("trailing bytes after value")},
      {"another network's chain",
       [](RebuildTest& t) {
         // The other genesis is stored as well, so the walk finds the blocks it asks for until it
         // has passed a genesis that isn't this network's. Without it the error would be that of a
         // missing block.
         Block other = child_block(build_genesis_block(mainnet_params()), 1);
         t.ops.push_back(put_op(ColumnFamily::blocks, id_key(block_id(other)), encode_block(other)));
         t.ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(block_id(other))));
         Block parent = build_genesis_block(mainnet_params());
         t.ops.push_back(put_op(ColumnFamily::blocks, id_key(block_id(parent)), encode_block(parent)));
       },
       ChainError::corrupt("the old chain: its chain doesn't reach this network's genesis")},
      {"blocks that name each other",
       [](RebuildTest& t) {
         // Stored under made-up ids, so the loop is only in the parent links.
         Block a = t.blocks[1];
         // Neither block hashes to the id it is stored under, yet the expected error is about not
         // reaching genesis. So the walk follows parent links without comparing ids, and needs its
         // own way to end on a loop.
         Block b = t.blocks[1];
         a.header.parent = test::filled_hash(0xb);
         b.header.parent = test::filled_hash(0xa);
         t.ops.push_back(put_op(ColumnFamily::blocks, id_key(test::filled_hash(0xa)), encode_block(a)));
         t.ops.push_back(put_op(ColumnFamily::blocks, id_key(test::filled_hash(0xb)), encode_block(b)));
         t.ops.push_back(put_op(ColumnFamily::meta, text_key(meta_key::TIP), id_key(test::filled_hash(0xa))));
       },
       ChainError::corrupt("the old chain: its chain doesn't reach this network's genesis")},
      {"format 26", [](RebuildTest& t) { t.ops.push_back(format_op(encode_format(26))); }, ChainError::outdated_data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp renews the chain, the operations and the blocks, but not the old store or the recorded
    // calls, so those two are reset here.
    old = MemoryStore();
    calls.clear();
    SetUp();
    grow(3);
    c.damage(*this);
    auto n = rebuild();
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), c.expected) << n.error().text();
  }
}

TEST_F(RebuildTest, NoOldTipReplaysNothingAndOtherErrorsPassThrough) {
  auto n = rebuild();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);

  grow(2);
  ASSERT_TRUE(old.store_write(ops).ok());
  auto failing = [](Chain&, const Block&, std::optional<std::uint64_t>) -> Result<void, ChainError> {
    // A store error says nothing about the block, so it has to come back as the rebuild's own
    // error, where an invalid block would end the replay with ok. The call below also runs without
    // progress, arrival time or warnings.
    return Err{ChainError::store("disk full")};
  };
  auto r = rebuild_from_old_chain(old, *chain, failing, nullptr, std::nullopt, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ChainError::store("disk full"));
}

}  // namespace
}  // namespace qmar::chain
