// The P2Pool path's own rules: seed heights, difficulties, the template cache's limits, the
// seeds it keeps, and the limits on learning new Monero seeds (with a stand-in for the
// RandomX work check, so that each limit is seen on its own), and which template polls are
// answered without reading the pools.
#include "node/merge_mining/p2pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "common/address.h"
#include "consensus/params.h"
#include "consensus/pow_rules.h"
#include "platform/clock.h"
#include "testing/chain/chain_fixture.h"
#include "testing/test_util.h"

namespace qmar::mining {
namespace {

TEST(P2Pool, SeedHeights) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {2112, 0}, {2113, 2048}, {4160, 2048}, {4161, 4096}, {3'000'000, 2'998'272},
      {UINT64_MAX, (UINT64_MAX - 65) & ~std::uint64_t{2047}}};
  for (const auto& [h, want] : cases) EXPECT_EQ(randomx_seed_height(h), want) << h;
}

TEST(P2Pool, DifficultyOfTarget) {
  const std::pair<U256, std::uint64_t> cases[] = {
      {U256::max(), 1},
      {U256::pow2(255) - 1, 2},
      {*checked_compact_to_target(regtest_params().pow_limit_bits[2]), 3},
      {U256::pow2(200), std::uint64_t{1} << 56},  // ceil(2^256 / (2^200 + 1))
      {U256::pow2(200) - 1, std::uint64_t{1} << 56},
      {U256::pow2(192), UINT64_MAX},
      {U256::pow2(192) - 1, UINT64_MAX},
      {U256(0), UINT64_MAX},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(difficulty_of_target(target), want) << target;
}

TEST(P2Pool, NamedHashParameters) {
  const std::string hex(64, 'a');
  const std::string upper(64, 'F');
  struct Case {
    const char* json;
    const char* error;  // none: read
  };
  const std::string ok = "{\"aux_blob\":\"" + hex + "\"}";
  const std::string up = "{\"aux_blob\":\"" + upper + "\"}";
  const std::string longer = "{\"aux_blob\":\"" + hex + "0\"}";
  const std::string spaced = "{\"aux_blob\":\" " + hex.substr(1) + "\"}";
  const Case cases[] = {
      {ok.c_str(), nullptr},
      {up.c_str(), nullptr},
      {"{}", "missing or invalid aux_blob"},
      {"[]", "missing or invalid aux_blob"},
      {"null", "missing or invalid aux_blob"},
      {"{\"aux_blob\":5}", "missing or invalid aux_blob"},
      {"{\"aux_blob\":null}", "missing or invalid aux_blob"},
      {longer.c_str(), "aux_blob must be 64 hex characters"},
      {spaced.c_str(), "aux_blob must be 64 hex characters"},
      {"{\"aux_blob\":\"ab\"}", "aux_blob must be 64 hex characters"},
  };
  for (const Case& c : cases) {
    auto got = named_hex32_param(*parse_json(c.json), "aux_blob");
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.json;
      EXPECT_EQ(got.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(got.ok()) << c.json;
      EXPECT_EQ(got->bytes[0], c.json == ok ? 0xaa : 0xff);
    }
  }
}

MoneroAuxEntry entry_on(const Hash256& tip, std::uint64_t created, std::uint8_t lock, const Hash256& seed = {}) {
  MoneroAuxEntry e;
  e.block.header.parent = tip;
  e.block.header.extra = seed;
  e.created = created;
  e.payout_lock = test::filled_hash(lock);
  return e;
}

Hash256 key(std::uint8_t n) { return test::filled_hash(n); }

TEST(P2Pool, TemplateStaysGoodFor29Seconds) {
  const Hash256 tip = key(1);
  const Hash256 seed = key(2);
  const MoneroAuxEntry e = entry_on(tip, 1000, 9, seed);
  EXPECT_TRUE(template_still_good(e, tip, seed, 1000));
  EXPECT_TRUE(template_still_good(e, tip, seed, 1029));
  EXPECT_FALSE(template_still_good(e, tip, seed, 1030));
  EXPECT_TRUE(template_still_good(e, tip, seed, 500));  // made "later" than now: age 0
  EXPECT_FALSE(template_still_good(e, key(3), seed, 1000));
  EXPECT_FALSE(template_still_good(e, tip, key(3), 1000));
}

TEST(P2Pool, TemplateCacheLimits) {
  const Hash256 tip = key(1);
  MoneroSeedTracker t;
  // Four templates of one payout lock; the fifth evicts the oldest of them only.
  t.aux_entries.emplace(key(0x50), entry_on(tip, 100, 0xee));  // another lock
  for (std::uint8_t i = 0; i < 4; ++i) file_monero_template(t, tip, key(0x10 + i), entry_on(tip, 200 + i, 0xaa));
  file_monero_template(t, tip, key(0x20), entry_on(tip, 300, 0xaa));
  EXPECT_EQ(t.aux_entries.size(), 5u);
  EXPECT_FALSE(t.aux_entries.contains(key(0x10)));
  EXPECT_TRUE(t.aux_entries.contains(key(0x50)));

  // Equal creation times: the smaller aux hash goes first.
  MoneroSeedTracker ties;
  for (std::uint8_t i = 0; i < 4; ++i) file_monero_template(ties, tip, key(0x30 - i), entry_on(tip, 7, 0xaa));
  file_monero_template(ties, tip, key(0x40), entry_on(tip, 7, 0xaa));
  EXPECT_FALSE(ties.aux_entries.contains(key(0x2d)));
  EXPECT_EQ(ties.aux_entries.size(), 4u);

  // Eight templates of eight locks: a ninth lock's evicts the oldest of all.
  MoneroSeedTracker full;
  for (std::uint8_t i = 0; i < 8; ++i) file_monero_template(full, tip, key(0x60 + i), entry_on(tip, 50 - i, i));
  file_monero_template(full, tip, key(0x70), entry_on(tip, 60, 0x99));
  EXPECT_EQ(full.aux_entries.size(), 8u);
  EXPECT_FALSE(full.aux_entries.contains(key(0x67)));  // created at 43
  EXPECT_TRUE(full.aux_entries.contains(key(0x70)));

  // The same aux hash replaces its entry, after the limit has already made room by
  // evicting the oldest other one; entries of another tip go first.
  file_monero_template(full, tip, key(0x70), entry_on(tip, 61, 0x99));
  EXPECT_EQ(full.aux_entries.at(key(0x70)).created, 61u);
  EXPECT_EQ(full.aux_entries.size(), 7u);
  EXPECT_FALSE(full.aux_entries.contains(key(0x66)));  // created at 44
  file_monero_template(full, key(2), key(0x71), entry_on(key(2), 62, 0x99));
  EXPECT_EQ(full.aux_entries.size(), 1u);
}

TEST(P2Pool, TheLatestThreeSeedsLearnedAreKept) {
  MoneroSeedTracker t;
  const std::uint64_t s = 100 * 2048;
  record_monero_seed(t, s - 4096, key(1));
  record_monero_seed(t, s - 2048, key(2));
  record_monero_seed(t, s, key(3));
  EXPECT_EQ(t.seeds.size(), 3u);
  record_monero_seed(t, s + 2048, key(4));
  EXPECT_EQ(t.seeds, (std::map<std::uint64_t, Hash256>{{s - 2048, key(2)}, {s, key(3)}, {s + 2048, key(4)}}));
  record_monero_seed(t, s, key(5));  // another hash at a known height replaces it, as the latest
  EXPECT_EQ(t.seeds.at(s), key(5));
  // Heights far ahead or far behind take one place each, by when they came, not by height.
  record_monero_seed(t, UINT64_MAX & ~std::uint64_t{2047}, key(6));
  EXPECT_EQ(t.seeds, (std::map<std::uint64_t, Hash256>{
                         {s, key(5)}, {s + 2048, key(4)}, {UINT64_MAX & ~std::uint64_t{2047}, key(6)}}));
  record_monero_seed(t, 0, key(7));
  record_monero_seed(t, s + 4096, key(8));
  EXPECT_EQ(t.seeds, (std::map<std::uint64_t, Hash256>{
                         {0, key(7)}, {s + 4096, key(8)}, {UINT64_MAX & ~std::uint64_t{2047}, key(6)}}));
  EXPECT_EQ(t.seed_arrivals, (std::deque<std::uint64_t>{UINT64_MAX & ~std::uint64_t{2047}, 0, s + 4096}));
}

// ---- learning a new seed ----

Bytes varint(std::uint64_t v) {
  Bytes b;
  write_monero_varint(b, v);
  return b;
}

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

// A proof committing to `block` alone (an aux tree of one chain) in a Monero block of one
// transaction at `monero_height`.
MoneroProof proof_for(const Block& block, std::uint64_t monero_height) {
  Bytes extra = {0x01};
  extra.insert(extra.end(), 32, 0x33);
  Bytes tag = varint(0);  // one chain, nonce 0
  const Hash256 root = header_hash(block.header);
  tag.insert(tag.end(), root.bytes.begin(), root.bytes.end());
  extra.push_back(0x03);
  append(extra, varint(tag.size()));
  append(extra, tag);
  MoneroProof p;
  p.header_blob = {0x10, 0x10, 0x01};
  p.header_blob.insert(p.header_blob.end(), 36, 0x22);
  p.miner_tx = {0x02, 0x00, 0x01, 0xff};
  append(p.miner_tx, varint(monero_height));
  p.miner_tx.push_back(0x00);  // no outputs
  append(p.miner_tx, varint(extra.size()));
  append(p.miner_tx, extra);
  p.miner_tx.push_back(0x00);
  p.tx_count = 1;
  p.aux_count = 1;
  return p;
}

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddress::v4({a, b, c, d}); }

// A state whose work check answers as told and counts its calls.
struct SeedChecks {
  std::atomic<int> hashed{0};
  std::atomic<int> caches{0};
  Result<bool, BlockError> answer = true;
  P2PoolState state{[this](PowCache&, const Hash256&, ByteSpan, const U256&) {
                      ++hashed;
                      return answer;
                    },
                    [this] {
                      ++caches;
                      return PowCache(1, 1, PowEngines{});
                    }};
  Block block;
  Hash256 chain_id = monero_chain_id(regtest_params().magic);

  SeedChecks() { block.header.bits = regtest_params().pow_limit_bits[2]; }

  Status<std::string> check(std::uint64_t seed_height, const Hash256& seed, const IpAddress& caller,
                            std::uint64_t now, bool exempt = true) {
    return check_monero_solution(state, block, proof_for(block, seed_height + 65), seed, seed_height + 65, caller,
                                 exempt, chain_id, now);
  }
  std::map<std::uint64_t, Hash256> seeds() {
    MutexLock lock(state.mutex);
    return state.tracker.seeds;
  }
};

std::string failure(const Status<std::string>& s) { return s.ok() ? "success" : s.error(); }

const char* PER_ADDRESS = "a new Monero seed from this address was checked less than a minute ago; try again shortly";
const char* PER_MINUTE = "too many new Monero seeds were checked this minute; try again shortly";

// P2Pool asks for a template about once a second and mostly keeps the one it has. Reading
// the pools checks a signature per attestation group and evidence item, so a poll that keeps
// its template must be answered before they are read, and one that doesn't must still get
// a template built from them.
TEST(P2PoolTemplates, APollThatKeepsItsTemplateReadsNoPool) {
  test::ChainFixture f;
  f.mine_many(2);
  const std::uint64_t start = f.mine().header.time + 60;
  ManualClock clock(start);
  NodeOptions options;
  options.clock = &clock;
  StaticKeypair identity;
  identity.public_key[0] = 0xAB;
  const std::shared_ptr<Node> node = new_node(std::move(f.chain()), identity, options).value();
  int reads = 0;
  P2PoolState state({}, {}, [&reads](Node& n) {
    ++reads;
    return read_pooled_template_inputs(n);
  });

  const std::string address = encode_address(node->params.address_prefix, test::fixture_lock(9)).value();
  const Json ask = {{"address", address}, {"height", 3'000'000}};
  auto first = p2pool_aux_block(*node, state, ask);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->contains("aux_hash"));
  EXPECT_EQ(reads, 1);
  const std::string kept = (*first)["aux_hash"].get<std::string>();

  struct Case {
    const char* what;
    std::uint64_t at;
    std::string aux_hash;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"its own template, at once", start, kept, true},
      {"its own template, 29 s on", start + 29, kept, true},
      {"a template nobody was given", start + 29, std::string(64, 'a'), false},
      {"its own template, 30 s on", start + 30, kept, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.set_unix_seconds(c.at);
    const int before = reads;
    Json poll = ask;
    poll["aux_hash"] = c.aux_hash;
    auto answer = p2pool_aux_block(*node, state, poll);
    ASSERT_TRUE(answer.ok()) << answer.error();
    if (c.keeps) {
      EXPECT_EQ(*answer, Json::object());
      EXPECT_EQ(reads, before);
    } else {
      ASSERT_TRUE(answer->contains("aux_hash"));
      EXPECT_EQ((*answer)["aux_height"], (*first)["aux_height"]);
      EXPECT_EQ(reads, before + 1);
    }
  }
}

TEST(P2PoolNewSeed, RecordedOnceAndKnownWithoutHashing) {
  SeedChecks c;
  const std::uint64_t d = 1464 * 2048;
  EXPECT_EQ(failure(c.check(d, key(7), v4(10, 0, 0, 1), 1000)), "success");
  EXPECT_EQ(c.seeds(), (std::map<std::uint64_t, Hash256>{{d, key(7)}}));
  // Known already: no limit applies and nothing is hashed, even from the same address.
  EXPECT_EQ(failure(c.check(d, key(7), v4(10, 0, 0, 1), 1001)), "success");
  EXPECT_EQ(c.hashed.load(), 1);
  // The one cache of one machine is kept from check to check.
  EXPECT_EQ(failure(c.check(d + 2048, key(8), v4(10, 0, 0, 2), 1002)), "success");
  EXPECT_EQ(c.caches.load(), 1);
}

TEST(P2PoolNewSeed, ShortWorkAndEngineFailuresCountAndRecordNothing) {
  SeedChecks c;
  const std::uint64_t d = 2048 * 10;
  c.answer = false;
  EXPECT_EQ(failure(c.check(d, key(7), v4(10, 0, 0, 1), 1000)),
            "the solution's work under that seed doesn't meet the target");
  EXPECT_EQ(failure(c.check(d, key(7), v4(10, 0, 0, 1), 1010)), PER_ADDRESS);
  c.answer = Err{BlockError::pow_engine("the cache couldn't be allocated")};
  const std::string engine = failure(c.check(d, key(7), v4(10, 0, 0, 2), 1010));
  EXPECT_EQ(engine, BlockError::pow_engine("the cache couldn't be allocated").text());
  EXPECT_EQ(failure(c.check(d, key(7), v4(10, 0, 0, 2), 1011)), PER_ADDRESS);
  EXPECT_TRUE(c.seeds().empty());
}

TEST(P2PoolNewSeed, ARefusedProofRecordsNothing) {
  SeedChecks c;
  MoneroProof wrong = proof_for(c.block, 2048 + 65);
  wrong.aux_count = 2;
  auto refused = check_monero_solution(c.state, c.block, wrong, key(7), 2048 + 65, v4(10, 0, 0, 1), true,
                                       c.chain_id, 1000);
  EXPECT_EQ(failure(refused), "invalid Monero merge-mining proof: the aux count isn't the tag's");
  EXPECT_EQ(failure(c.check(2048, key(7), v4(10, 0, 0, 1), 1001)), "success");  // not counted
  EXPECT_EQ(c.hashed.load(), 1);
}

TEST(P2PoolNewSeed, OnePerAddressAMinuteAndTenAMinuteInAll) {
  SeedChecks c;
  c.answer = false;  // nothing is recorded, so every check is a new one
  const std::uint64_t d = 2048 * 3;
  EXPECT_EQ(failure(c.check(d, key(1), v4(10, 0, 0, 1), 1000)), "the solution's work under that seed doesn't meet the target");
  EXPECT_EQ(failure(c.check(d, key(1), v4(10, 0, 0, 1), 1059)), PER_ADDRESS);
  // Loopback callers with the exemption: the per-address rule holds for them too.
  EXPECT_NE(failure(c.check(d, key(1), v4(127, 0, 0, 1), 1001)), PER_ADDRESS);
  EXPECT_EQ(failure(c.check(d, key(1), v4(127, 0, 0, 1), 1002)), PER_ADDRESS);
  for (std::uint8_t i = 2; i <= 10; ++i) EXPECT_NE(failure(c.check(d, key(1), v4(10, 0, 0, i), 1003)), PER_MINUTE);
  // Ten counted checks within the minute (127.0.0.1's was not counted).
  EXPECT_EQ(failure(c.check(d, key(1), v4(10, 0, 0, 11), 1004)), PER_MINUTE);
  EXPECT_EQ(failure(c.check(d, key(1), v4(127, 0, 0, 2), 1004)), PER_MINUTE);  // no other 127.x is local
  EXPECT_NE(failure(c.check(d, key(1), IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1004)),
            PER_MINUTE);
  // Without the exemption, loopback callers share the count.
  EXPECT_EQ(failure(c.check(d, key(1), IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}), 1004,
                            /*exempt=*/false)),
            PER_MINUTE);
  // A refusal by the count records nothing: 10.0.0.11 was never checked. Checks are
  // forgotten once more than 59 seconds old.
  EXPECT_NE(failure(c.check(d, key(1), v4(10, 0, 0, 1), 1060)), PER_ADDRESS);
  EXPECT_NE(failure(c.check(d, key(1), v4(10, 0, 0, 11), 1063)), PER_MINUTE);
}

TEST(P2PoolNewSeed, HeightsFarBehindAreLearnedToo) {
  SeedChecks c;
  const std::uint64_t s = 2048 * 100;
  EXPECT_EQ(failure(c.check(s, key(1), v4(10, 0, 0, 1), 1000)), "success");
  EXPECT_EQ(failure(c.check(s - 6144, key(2), v4(10, 0, 0, 2), 1000)), "success");
  EXPECT_EQ(failure(c.check(s + 2048, key(3), v4(10, 0, 0, 3), 1000)), "success");
  EXPECT_EQ(c.seeds(), (std::map<std::uint64_t, Hash256>{{s - 6144, key(2)}, {s, key(1)}, {s + 2048, key(3)}}));
  EXPECT_EQ(failure(c.check(s - 6144, key(2), v4(10, 0, 0, 2), 1001)), "success");  // known: nothing hashed
  EXPECT_EQ(c.hashed.load(), 3);
}

// One caller's solution that claims a Monero height far ahead must not shut out the seeds
// of Monero's real heights: the node can't tell which heights are real, so P2Pool's next
// real seed has to be learnable still.
TEST(P2PoolNewSeed, AHeightFarAheadDoesNotShutOutTheRealSeeds) {
  SeedChecks c;
  const std::uint64_t s = 2048 * 1464;  // about Monero's height
  EXPECT_EQ(failure(c.check(s, key(1), v4(10, 0, 0, 1), 1000)), "success");
  EXPECT_EQ(failure(c.check(2048 * 1'000'000, key(9), v4(10, 0, 0, 66), 1000)), "success");
  EXPECT_EQ(failure(c.check(s + 2048, key(2), v4(10, 0, 0, 1), 1100)), "success");
  EXPECT_EQ(c.seeds().count(s + 2048), 1u);
}

TEST(P2PoolNewSeed, OneCheckAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool hashing = false;
  bool release = false;
  P2PoolState state([&](PowCache&, const Hash256&, ByteSpan, const U256&) -> Result<bool, BlockError> {
    std::unique_lock lock(m);
    hashing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return true;
  }, [] { return PowCache(1, 1, PowEngines{}); });
  Block block;
  block.header.bits = regtest_params().pow_limit_bits[2];
  const Hash256 id = monero_chain_id(regtest_params().magic);
  std::string first;
  std::thread t([&] {
    first = failure(check_monero_solution(state, block, proof_for(block, 2048 + 65), key(1), 2048 + 65,
                                          v4(10, 0, 0, 1), true, id, 1000));
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return hashing; });
  }
  EXPECT_EQ(failure(check_monero_solution(state, block, proof_for(block, 4096 + 65), key(2), 4096 + 65,
                                          v4(10, 0, 0, 2), true, id, 1000)),
            "another new Monero seed is being checked; try again shortly");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(first, "success");
  // The refused caller was not recorded and may check now.
  EXPECT_EQ(failure(check_monero_solution(state, block, proof_for(block, 4096 + 65), key(2), 4096 + 65,
                                          v4(10, 0, 0, 2), true, id, 1001)),
            "success");
}

TEST(P2PoolNewSeed, ACheckThatThrowsLeavesTheNextNewSeedFreeToBeChecked) {
  // What throws: the cache's making, or the hash under the seed.
  for (const bool cache_throws : {true, false}) {
    std::atomic<int> caches{0};
    std::atomic<bool> throwing{true};
    P2PoolState state(
        [&](PowCache&, const Hash256&, ByteSpan, const U256&) -> Result<bool, BlockError> {
          if (!cache_throws && throwing) throw std::bad_alloc();
          return true;
        },
        [&] {
          ++caches;
          if (cache_throws && throwing) throw std::bad_alloc();
          return PowCache(1, 1, PowEngines{});
        });
    Block block;
    block.header.bits = regtest_params().pow_limit_bits[2];
    const Hash256 id = monero_chain_id(regtest_params().magic);
    EXPECT_THROW((void)check_monero_solution(state, block, proof_for(block, 2048 + 65), key(1), 2048 + 65,
                                             v4(10, 0, 0, 1), true, id, 1000),
                 std::bad_alloc);
    throwing = false;
    EXPECT_EQ(failure(check_monero_solution(state, block, proof_for(block, 4096 + 65), key(2), 4096 + 65,
                                            v4(10, 0, 0, 2), true, id, 1000)),
              "success")
        << (cache_throws ? "the cache threw" : "the hash threw");
    // The cache of the failed check was not kept: a fresh one was made.
    EXPECT_EQ(caches.load(), 2) << (cache_throws ? "the cache threw" : "the hash threw");
  }
}

TEST(P2PoolSolution, ReadInTheOrderOfItsRefusals) {
  const std::string h(64, 'a');
  const std::string g(64, 'b');
  const auto with = [&](const std::string& rest) { return "{\"aux_blob\":\"" + h + "\"," + rest + "}"; };
  const std::string seed = "\"seed_hash\":\"" + g + "\"";
  const std::string hash = "\"aux_hash\":\"" + h + "\"";
  struct Case {
    std::string json;
    const char* error;
  };
  const Case cases[] = {
      {"{}", "missing or invalid aux_blob"},
      {with("\"aux_hash\":5"), "missing or invalid aux_hash"},
      {with("\"aux_hash\":\"" + g + "\",\"blob\":7"), "aux_hash isn't the template's"},
      {with(hash), "missing or invalid seed_hash"},
      {with(hash + "," + seed), "missing or invalid blob"},
      {with(hash + "," + seed + ",\"blob\":\"abc\""), "blob isn't hex"},
      {with(hash + "," + seed + ",\"blob\":\"zz\""), "blob isn't hex"},
      {with(hash + "," + seed + ",\"blob\":\"1010\""), "truncated"},
  };
  for (const Case& c : cases) {
    auto got = read_solution(*parse_json(c.json));
    ASSERT_FALSE(got.ok()) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace qmar::mining
