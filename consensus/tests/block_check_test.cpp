/*
 * Tests the block rules by starting from a valid regtest block, breaking one thing and comparing
 * the first refusal. A row's change edits a fresh world, the roots are usually recomputed, and the
 * block then goes through the header context, the contents and the coinbase in that order,
 * stopping at the first refusal. The contents are checked serially, with jobs in reverse order and
 * with identities computed on the way, and the verdicts must agree. Further tests cover
 * transaction identities, the exact size limit and the proof of work.
 */
#include "consensus/block_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/amount.h"
#include "consensus/block_commitments.h"
#include "consensus/checked_block.h"
#include "consensus/filter.h"
#include "consensus/tests/validation_fixtures.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

// A regtest block at height 10: a coinbase paying the funds, one voter and the finder, and
// one signed transaction; its header against eleven recent blocks a minute apart.
struct BlockWorld {
  const NetworkParams& params = regtest_params();
  std::uint64_t height = 10;
  Hash256 parent_id = test::filled_hash(0x11);
  Hash256 parent_filter_root = test::filled_hash(0x22);
  // A fixed time keeps the timestamp rows independent of the machine's clock.
  std::uint64_t now = 1'800'000'000;
  Block block;
  HeaderCheckContext ctx;
  RewardPlan plan;
  Amount total = 50 * COIN;  // the coinbase total: finder share plus fees

  BlockWorld() {
    plan.kind = RewardPlan::VOTING_ACTIVE;
    plan.votes = 1;
    plan.slots = 1;
    plan.shares = {RewardShare{test::filled_hash(0x33), 0, Hash256{}}};
    // The slot pays 1 coin. Each fund takes 0.005 of it, which leaves the voter 0.99.
    plan.slot_reward = 1 * COIN;
    plan.fund_cut = COIN / 200;
    plan.net_reward = COIN - 2 * plan.fund_cut;

    Transaction cb;
    cb.version = 2;
    // The coinbase carries the block height in its lock, and the coinbase check compares the two.
    cb.lock = static_cast<std::uint32_t>(height);
    // Each fund gets 0.5 % of the 50 coins, 0.25, plus its 0.005 cut of the voter reward, so
    // 0.255. The finder's part is 50 - 0.5 = 49.5, paid here as two outputs of 48.5 and 1 to show
    // that it may be divided. All five outputs add up to 51 coins: the total plus the slot reward.
    const Amount dev = total / 200, lp = total / 200;
    cb.outputs = {TxOutput{dev + plan.fund_cut, params.dev_fund_lock, OutputKind::pay()},
                  TxOutput{lp + plan.fund_cut, params.liquidity_pool_lock, OutputKind::pay()},
                  TxOutput{plan.net_reward, test::filled_hash(0x33), OutputKind::pay()},
                  TxOutput{total - dev - lp - COIN, test::filled_hash(0x44), OutputKind::pay()},
                  TxOutput{COIN, test::filled_hash(0x45), OutputKind::pay()}};
    block.transactions = {cb, test::TxWorld().tx};

    BlockHeader& h = block.header;
    h.version = HEADER_FORMAT_5;
    h.parent = parent_id;
    h.time = now - 30;
    h.bits = params.pow_limit_bits[0];
    h.algo = 0;

    // Times rise from now - 660 to now - 60, so the median is recent[5] at now - 360 and the
    // block's own time, now - 30, is later than all of them.
    for (std::uint64_t i = 0; i < 11; ++i) ctx.recent.push_back(WindowEntry{now - 60 * (11 - i), h.bits, 0});
    ctx.windows.height = height;
    ctx.expected_seed = test::filled_hash(0x55);
    // Sealing comes last because the roots depend on the transactions set above.
    seal();
  }

  // The reference points into the transaction vector, so it is no longer valid once a row clears
  // or replaces that vector.
  Transaction& coinbase() { return block.transactions[0]; }

  // The header's merkle and filter roots over the block as it is now.
  void seal() {
    // Must run again after any edit to the transactions or extensions; otherwise a stale root is
    // refused before the rule under test is reached.
    block.header.merkle_root = block_merkle_root(block);
    block.header.filter_root = filter_root(block, parent_filter_root);
  }
};

// One rule with the edit that breaks or just satisfies it. Set reseal to false where a root
// mismatch is itself the subject: sealing would overwrite a wrong merkle root, and would recompute
// the filter root over a changed parent root so that it matched again.
struct Row {
  const char* rule;
  std::function<void(BlockWorld&)> change;
  std::string text;  // empty: passes; "{txid0}" and "{txid1}" stand for those transactions' ids
  bool reseal = true;
};

// Header context, then contents, then the coinbase: the first refusal.
std::string first_refusal(const BlockWorld& w) {
  auto header = check_header_context(w.block.header, w.parent_id, w.ctx, w.now, w.params);
  if (!header.ok()) return header.error().text();
  auto contents = check_block_contents(w.block, w.parent_filter_root);
  // Jobs handed to workers may run in any order: here last first. The verdict is the same.
  const ParallelFor backwards = [](std::size_t n, const std::function<void(std::size_t)>& job) {
    // The test reads i before the decrement, so the unsigned index runs from n - 1 down to 0 and n
    // = 0 runs no job.
    for (std::size_t i = n; i-- > 0;) job(i);
  };
  const CheckedBlockView view(w.block, backwards);
  auto spread = check_block_contents(view, w.parent_filter_root, backwards);
  // EXPECT is used because a fatal ASSERT needs a function returning void. Execution therefore
  // goes on after a mismatch, and the guard below reads the error texts only when both checks
  // failed.
  EXPECT_EQ(spread.ok(), contents.ok());
  if (!spread.ok() && !contents.ok()) {
    EXPECT_EQ(spread.error().text(), contents.error().text());
  }
  // Hashing each transaction in the job that checks it changes no verdict either.
  for (const ParallelFor& parallel : {ParallelFor{}, backwards}) {
    auto identified = identify_and_check_block_contents(w.block, w.parent_filter_root, parallel);
    EXPECT_EQ(identified.ok(), contents.ok());
    if (!identified.ok() && !contents.ok()) {
      EXPECT_EQ(identified.error().text(), contents.error().text());
    }
    if (identified.ok()) {
      // The identities handed back must equal those a separately built view computes, in block
      // order.
      EXPECT_EQ(identified->identities, CheckedBlockView(w.block).txs());
    }
  }
  if (!contents.ok()) return contents.error().text();
  // Reached only when the header and contents pass, so a coinbase row needs valid roots and valid
  // transactions to get this far.
  auto cb = check_coinbase(w.block.transactions[0], w.height, w.total, w.params, w.plan);
  if (!cb.ok()) return cb.error().text();
  return "";
}

// Puts the real transaction ids into an expected text. It has to see the block after the row's
// change, since editing a transaction changes its id. The size test in the loop covers the row
// that empties the block.
std::string fill_txids(std::string text, const Block& b) {
  for (std::size_t i = 0; i < 2 && i < b.transactions.size(); ++i) {
    const std::string mark = "{txid" + std::to_string(i) + "}";
    auto at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), format_hash_hex(txid(b.transactions[i])));
  }
  return text;
}

// Builds extensions from pairs of type and data length. They stay in the order given, so rows can
// ask for repeated or descending types.
std::vector<BlockExtension> extensions(std::initializer_list<std::pair<std::uint32_t, std::size_t>> items) {
  std::vector<BlockExtension> out;
  for (auto [type, size] : items) out.push_back(BlockExtension{type, Bytes(size, 0x01)});
  return out;
}

// A transaction's identity, worked out from one encoding, is its txid, witness id and size
// worked out apart, in every witness form: the txid from the base encoding alone.
TEST(CheckedBlock, IdentityIsTheIdsWorkedOutApart) {
  // The coinbase form has no inputs, and so no witness at all.
  Transaction coinbase;
  coinbase.lock = 7;
  coinbase.outputs = {TxOutput{50 * COIN, test::filled_hash(0x01), OutputKind::pay()}};

  Transaction plain;
  for (std::uint32_t i = 0; i < 2; ++i) {
    TxInput in;
    in.prevout = OutPoint{test::filled_hash(0x10 + i), i};
    in.witness.threshold = 1;
    in.witness.keys = {PublicKey33{}, PublicKey33{}};
    in.witness.keys[1][0] = 0x02;
    in.witness.signatures = {KeySignature{1, {}}};
    plain.inputs.push_back(in);
  }
  plain.outputs = {TxOutput{1, test::filled_hash(0x20), OutputKind::pay()},
                   TxOutput{2, test::filled_hash(0x21), OutputKind::data(Bytes(40, 0x5a))}};

  // Only input 0 takes the policy form; input 1 keeps its plain keys and signature, so one
  // transaction mixes two forms.
  Transaction policy = plain;
  policy.version = 3;
  policy.inputs[0].witness.form = Witness::POLICY;
  policy.inputs[0].witness.position = 1;
  policy.inputs[0].witness.wait = 144;
  policy.inputs[0].witness.other_branches = {test::filled_hash(0x30)};
  policy.extensions = {TxExtension{9, Bytes(3, 0x07)}};

  Transaction program = policy;
  // The witness is reset first, so that no keys or signatures copied from the plain form remain
  // beside the program.
  program.inputs[1].witness = Witness{};
  program.inputs[1].witness.form = 2;
  program.inputs[1].witness.program = Bytes(600, 0x42);  // past the usual reservation
  program.inputs[1].witness.args = {Bytes{1, 2}, Bytes{}};

  for (const Transaction* tx : {&coinbase, &plain, &policy, &program}) {
    const TxIdentity id = identify_transaction(*tx);
    EXPECT_EQ(id, (TxIdentity{txid(*tx), wtxid(*tx), tx_size(*tx)}));
    // Compares the size with the length of a real encoding as well, so an error shared by tx_size
    // and the identity would still show.
    EXPECT_EQ(id.size, encode_tx(*tx).size());
  }
}

TEST(BlockRules, OneRowPerRule) {
  const char* bad_ext = "block extension area is over its limits or out of order";
  // Several rows sit on either side of a limit. A time equal to the median is refused, while a
  // time exactly at the future limit passes and one second more fails. One extension of 65,536
  // bytes passes, but 32,768 + 32,769 = 65,537 does not. A finder output of zero is refused even
  // though it leaves the sum unchanged.
  const Row rows[] = {
      {"valid", [](BlockWorld&) {}, ""},
      // check_header_context
      {"parent", [](BlockWorld& w) { w.block.header.parent = test::filled_hash(0x12); },
       "block does not build on the expected parent"},
      {"format 4 at the format-5 height", [](BlockWorld& w) { w.block.header.version = 4; },
       "unsupported block version 4"},
      {"upgrade bits above the format", [](BlockWorld& w) { w.block.header.version = 0x00010005; }, ""},
      {"format 5 below the format-5 height", [](BlockWorld& w) { w.ctx.windows.height = 0; },
       "unsupported block version 5"},
      {"algorithm byte", [](BlockWorld& w) { w.block.header.algo = 4; }, "unsupported proof-of-work algorithm 4"},
      {"extra on sha256d", [](BlockWorld& w) { w.block.header.extra = test::filled_hash(1); },
       "the header's extra field must be zero"},
      {"extra on scrypt",
       [](BlockWorld& w) {
         w.block.header.algo = 1;
         w.block.header.extra = test::filled_hash(1);
       },
       "the header's extra field must be zero"},
      {"extra on kawpow",
       [](BlockWorld& w) {
         // The counterpart of the two rows above: under algorithm 3 the same nonzero extra passes.
         w.block.header.algo = 3;
         w.block.header.extra = test::filled_hash(1);
       },
       ""},
      {"bits", [](BlockWorld& w) { w.block.header.bits = 0x1d00ffff; },
       "difficulty bits 0x1d00ffff do not match the required 0x207fffff"},
      {"time at the median", [](BlockWorld& w) { w.block.header.time = w.ctx.recent[5].time; },
       "timestamp is not later than the median of recent blocks"},
      {"time at the future limit", [](BlockWorld& w) { w.block.header.time = w.now + w.params.max_future_time; }, ""},
      {"time past the future limit",
       [](BlockWorld& w) { w.block.header.time = w.now + w.params.max_future_time + 1; },
       "timestamp is too far in the future"},
      {"algorithm cap",
       [](BlockWorld& w) {
         // The window holds 30 + 30 + 40 = 100 entries. Algorithm 0 already has its 40, and the
         // block under test uses it too.
         w.ctx.windows.recent_algos.assign(30, 1);
         w.ctx.windows.recent_algos.insert(w.ctx.windows.recent_algos.end(), 30, 2);
         w.ctx.windows.recent_algos.insert(w.ctx.windows.recent_algos.end(), 40, 0);
       },
       "algorithm 0 would pass 40 of the last 100 blocks while the cap is in force"},
      {"algorithm cap lapsed",
       [](BlockWorld& w) {
         w.ctx.windows.recent_algos.assign(30, 1);
         w.ctx.windows.recent_algos.insert(w.ctx.windows.recent_algos.end(), 30, 2);
         w.ctx.windows.recent_algos.insert(w.ctx.windows.recent_algos.end(), 40, 0);
         // The window is as full as in the row above, but the block now comes exactly
         // algo_cap_lapse after the last recent block, and at that gap the cap no longer applies.
         w.block.header.time = w.ctx.recent.back().time + w.params.algo_cap_lapse;
       },
       ""},
      {"merged RandomX seed too soon",
       [](BlockWorld& w) {
         w.block.header.algo = 2;
         // This seed differs from the expected one, so it counts as merged, and another was
         // introduced only 10 blocks earlier.
         w.block.header.extra = test::filled_hash(0x66);
         w.ctx.windows.seeds.introductions = {SeedIntroduction{w.height - 10, test::filled_hash(0x67)}};
       },
       "a merged RandomX seed introduced too soon after another (multi-algo §8.2)"},
      {"native RandomX seed",
       [](BlockWorld& w) {
         w.block.header.algo = 2;
         // The extra field now equals the expected seed, so the spacing rule is not applied
         // although the same recent introduction is present.
         w.block.header.extra = w.ctx.expected_seed;
         w.ctx.windows.seeds.introductions = {SeedIntroduction{w.height - 10, test::filled_hash(0x67)}};
       },
       ""},
      // check_block_contents
      {"no transactions", [](BlockWorld& w) { w.block.transactions.clear(); }, "block has no transactions", false},
      {"size", [](BlockWorld& w) { w.block.extensions = extensions({{1, 1'000'000}}); },
       "block is larger than the size limit"},
      {"merkle root", [](BlockWorld& w) { w.block.header.merkle_root = test::filled_hash(9); },
       "merkle root does not match the transactions", false},
      {"nine extensions",
       [](BlockWorld& w) { w.block.extensions = extensions({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}}); },
       bad_ext},
      {"one extension of 65,536 bytes", [](BlockWorld& w) { w.block.extensions = extensions({{1, 65'536}}); }, ""},
      {"extensions over 65,536 bytes", [](BlockWorld& w) { w.block.extensions = extensions({{1, 32'768}, {2, 32'769}}); },
       bad_ext},
      {"repeated extension type", [](BlockWorld& w) { w.block.extensions = extensions({{1, 0}, {2, 0}, {2, 0}}); },
       bad_ext},
      {"descending extension types", [](BlockWorld& w) { w.block.extensions = extensions({{3, 0}, {1, 0}}); }, bad_ext},
      {"filter root", [](BlockWorld& w) { w.parent_filter_root = test::filled_hash(0x23); },
       "filter root does not match the block's contents and parent", false},
      {"first transaction has inputs", [](BlockWorld& w) { std::swap(w.block.transactions[0], w.block.transactions[1]); },
       "first transaction is not a coinbase"},
      {"second coinbase",
       [](BlockWorld& w) {
         Transaction second = w.coinbase();
         // A different lock gives the second coinbase an id of its own, which the expected text
         // names.
         second.lock += 1;
         w.block.transactions[1] = second;
       },
       "transaction 1 ({txid1}) is invalid: coinbase transaction outside the first position of a block"},
      {"invalid transaction", [](BlockWorld& w) { w.block.transactions[1].version = 4; },
       "transaction 1 ({txid1}) is invalid: unsupported transaction version 4"},
      {"invalid coinbase", [](BlockWorld& w) { w.coinbase().version = 4; },
       "transaction 0 ({txid0}) is invalid: unsupported transaction version 4"},
      // check_coinbase
      {"coinbase height", [](BlockWorld& w) { w.coinbase().lock += 1; },
       "coinbase height tag does not match the block height"},
      {"fund outputs missing", [](BlockWorld& w) { w.coinbase().outputs.resize(1); },
       "coinbase is missing the dev-fund and liquidity-pool outputs"},
      {"fund cut overflows",
       [](BlockWorld& w) {
         // The cut is 2^63. One share still fits in 64 bits, but the second share brings the
         // fund's total to 2^64, one more than a u64 holds.
         w.plan.fund_cut = UINT64_MAX / 2 + 1;
         w.plan.shares.push_back(w.plan.shares[0]);
       },
       "reward or fee total overflows"},
      {"dev fund amount", [](BlockWorld& w) { w.coinbase().outputs[0].amount += 1; },
       "coinbase does not pay the dev fund exactly"},
      {"dev fund lock", [](BlockWorld& w) { w.coinbase().outputs[0].lock = w.params.liquidity_pool_lock; },
       "coinbase does not pay the dev fund exactly"},
      {"liquidity pool amount", [](BlockWorld& w) { w.coinbase().outputs[1].amount -= 1; },
       "coinbase does not pay the liquidity pool exactly"},
      {"voter amount", [](BlockWorld& w) { w.coinbase().outputs[2].amount -= 1; },
       "coinbase does not pay the block's voters exactly their staking rewards"},
      {"voter outputs missing",
       [](BlockWorld& w) { w.coinbase().outputs.resize(2); },
       "coinbase does not pay the block's voters exactly their staking rewards"},
      {"stake output in the coinbase",
       [](BlockWorld& w) { w.coinbase().outputs[4].kind = OutputKind::stake_of(StakeOutput{}); },
       "coinbase outputs must be ordinary payments"},
      {"zero finder output", [](BlockWorld& w) { w.coinbase().outputs.push_back(TxOutput{0, test::filled_hash(0x46), {}}); },
       "coinbase does not pay the block finder exactly their share"},
      {"finder short by one", [](BlockWorld& w) { w.coinbase().outputs[4].amount -= 1; },
       "coinbase does not pay the block finder exactly their share"},
      {"fund outputs only, nothing to the finder",
       [](BlockWorld& w) {
         // With no reward plan and a total of 0, both fund outputs must still be there with amount
         // 0, and no finder output is needed because nothing is left to pay.
         w.plan = RewardPlan{};
         w.total = 0;
         w.coinbase().outputs = {TxOutput{0, w.params.dev_fund_lock, {}}, TxOutput{0, w.params.liquidity_pool_lock, {}}};
       },
       ""},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    // A new world for each row keeps one row's damage out of the next.
    BlockWorld w;
    row.change(w);
    // Sealing follows the change, so that the header commits to the altered block and the refusal
    // comes from the intended rule.
    if (row.reseal) w.seal();
    EXPECT_EQ(first_refusal(w), fill_txids(row.text, w.block));
  }
}

TEST(BlockRules, SizeLimitCountsNoProof) {
  BlockWorld w;
  // Measured before the extension is added, so the data length can be worked out as the limit less
  // this size and the 8 bytes of type and length.
  const std::uint64_t base = block_size_without_proof(w.block);
  // One extension whose data brings the block to exactly 1,000,000 bytes (type and length
  // take 8 bytes): the size rule passes and the extension rule is the next to refuse.
  w.block.extensions = extensions({{1, MAX_BLOCK_SIZE - base - 8}});
  w.seal();
  // Confirms the arithmetic first; without it, a change to the encoding could leave the block
  // below the limit and the test would no longer sit on the edge.
  ASSERT_EQ(block_size_without_proof(w.block), MAX_BLOCK_SIZE);
  // The extension holds far more than 65,536 bytes, so it is refused for that as soon as the size
  // rule lets it through.
  EXPECT_EQ(check_block_contents(w.block, w.parent_filter_root).error(), BlockError(BlockError::Kind::BadExtensions));
  // One byte more makes 1,000,001. The extension is still too long, but the size rule comes first
  // and decides the error.
  w.block.extensions[0].data.push_back(0);
  w.seal();
  EXPECT_EQ(check_block_contents(w.block, w.parent_filter_root).error(), BlockError(BlockError::Kind::TooLarge));
}

// A hasher for headers that need none (sha256d); every call fails.
class NoHasher : public PowHasher {
 public:
  // Failing on each call means that a successful check with this hasher cannot rest on a result
  // from it.
  Status<BlockError> randomx_vm(const Hash256&) override { return Err{BlockError::pow_engine("none")}; }
  Result<const KawPowContext*, BlockError> kawpow_context(std::uint64_t) override {
    return Err{BlockError::pow_engine("none")};
  }
  Result<Hash256, BlockError> randomx_check(const Hash256&, ByteSpan, const U256&) override {
    return Err{BlockError::pow_engine("none")};
  }
};

TEST(BlockRules, CheckHeaderAddsTheProofOfWork) {
  BlockWorld w;
  NoHasher hasher;
  // Searches for a nonce that meets the header's bits. The header must be final by now, since a
  // later edit would change the hash and undo the work.
  ASSERT_TRUE(grind_nonce(w.block.header, w.params).ok());
  auto pow = check_header(w.block.header, w.block.pow_proof, w.parent_id, w.ctx, w.now, hasher, w.params);
  ASSERT_TRUE(pow.ok()) << pow.error().text();
  // For sha256d the proof-of-work hash handed back is the header hash itself.
  EXPECT_EQ(*pow, header_hash(w.block.header));

  // The context is checked first: a wrong parent is reported even with a valid proof.
  auto wrong = check_header(w.block.header, w.block.pow_proof, test::filled_hash(0x99), w.ctx, w.now, hasher, w.params);
  EXPECT_EQ(wrong.error(), BlockError(BlockError::Kind::WrongParent));

  // A nonce whose hash misses the target.
  BlockHeader h = w.block.header;
  // Stops at the first nonce that misses the target and leaves it in h. The regtest target, bits
  // 0x207fffff, is close to half of the hash range, so about every second nonce misses and the
  // loop ends after a few steps. The copy leaves the solved header in the world untouched.
  for (h.nonce = 0; check_hash_against_bits(header_hash(h), h.bits, w.params).ok(); ++h.nonce) {
  }
  EXPECT_EQ(check_header(h, w.block.pow_proof, w.parent_id, w.ctx, w.now, hasher, w.params).error(),
            BlockError(BlockError::Kind::InsufficientWork));
}

}  // namespace
}  // namespace qmar
