/*
 * Decides which merged seeds a block at height h may use, and carries that knowledge from block to
 * block as a plain state value. check_merged_seed judges a seed against the live set and the
 * recent introductions; apply_merged_seed repeats that judgement, then builds a new state and
 * leaves its input untouched. Ages are worked out from h on every call, so an expired entry that
 * is still stored has no effect.
 */
#include "consensus/merged_seeds.h"

#include <algorithm>

namespace qmar {

namespace {
// An entry recorded at or above h gets age 0 instead of an unsigned wrap to a huge number, so it
// counts as fresh.
std::uint64_t since(std::uint64_t h, std::uint64_t past) { return h > past ? h - past : 0; }
}  // namespace

// Both limits must hold: a seed introduced at 1000 and in steady use is live through height 7143,
// while one last used at 1000 is live through 1359.
bool seed_is_live(const TrackedSeed& t, std::uint64_t h) {
  return since(h, t.introduced) <= MERGED_SEED_MAX_AGE && since(h, t.last_seen) < MERGED_SEED_IDLE_LIMIT;
}

std::vector<TrackedSeed> collect_recent_seeds(const std::vector<TrackedSeed>& tracked, std::uint64_t h) {
  std::vector<TrackedSeed> out;
  for (const auto& t : tracked)
    if (seed_is_live(t, h)) out.push_back(t);
  return out;
}

std::vector<const TrackedSeed*> collect_recent_seed_refs(const std::vector<TrackedSeed>& tracked,
                                                         std::uint64_t h) {
  std::vector<const TrackedSeed*> out;
  for (const auto& t : tracked)
    if (seed_is_live(t, h)) out.push_back(&t);
  return out;
}

std::vector<SeedIntroduction> collect_seed_window(const std::vector<SeedIntroduction>& introductions,
                                                  std::uint64_t h) {
  std::vector<SeedIntroduction> out;
  for (const auto& i : introductions)
    if (since(h, i.height) < MERGED_SEED_SWITCH_WINDOW) out.push_back(i);
  return out;
}

Result<SeedAdmission, BlockError> check_merged_seed(const MergedSeedState& state, const Hash256& seed,
                                                    std::uint64_t h) {
  auto live = collect_recent_seed_refs(state.tracked, h);
  // A live seed passes before the switch window is looked at, so returning to it is allowed even
  // right after another seed was introduced.
  for (const TrackedSeed* t : live)
    if (t->seed == seed) return SeedAdmission{SeedAdmission::Kind::LiveTracked, Hash256{}};
  // With another seed introduced at height 1000, a seed that isn't live is refused through 1128
  // and admitted from 1129.
  for (const auto& i : state.introductions)
    if (since(h, i.height) < MERGED_SEED_SWITCH_WINDOW && i.seed != seed)
      return Err{BlockError(BlockError::Kind::SeedNotAllowed)};
  if (live.size() < MAX_TRACKED_SEEDS) return SeedAdmission{SeedAdmission::Kind::New, Hash256{}};
  const TrackedSeed* oldest = live.front();
  // Equal last uses fall to the smaller seed bytes, so the choice doesn't depend on the list's
  // order.
  for (const TrackedSeed* t : live)
    if (t->last_seen < oldest->last_seen || (t->last_seen == oldest->last_seen && t->seed < oldest->seed))
      oldest = t;
  return SeedAdmission{SeedAdmission::Kind::NewDisplacing, oldest->seed};
}

Result<MergedSeedState, BlockError> apply_merged_seed(const MergedSeedState& state,
                                                      const Hash256& seed, std::uint64_t h) {
  SeedAdmission admission = QMAR_TRY(check_merged_seed(state, seed, h));
  MergedSeedState next;
  next.tracked = collect_recent_seeds(state.tracked, h);
  next.introductions = collect_seed_window(state.introductions, h);
  switch (admission.kind) {
    case SeedAdmission::Kind::LiveTracked:
      // `introduced` stays as it was, so steady use can't carry a seed past its maximum age.
      for (auto& t : next.tracked)
        if (t.seed == seed) t.last_seen = h;
      return next;
    case SeedAdmission::Kind::NewDisplacing:
      std::erase_if(next.tracked, [&](const TrackedSeed& t) { return t.seed == admission.displaced; });
      [[fallthrough]];
    case SeedAdmission::Kind::New:
      next.tracked.push_back(TrackedSeed{seed, h, h});
      next.introductions.push_back(SeedIntroduction{h, seed});
      return next;
  }
  return next;
}

std::optional<Hash256> select_merged_seed(const MergedSeedState& state, std::uint64_t h) {
  const TrackedSeed* best = nullptr;
  // The temporary vector ends with the loop, but `best` points into state.tracked and stays valid.
  for (const TrackedSeed* t : collect_recent_seed_refs(state.tracked, h))
    if (best == nullptr || t->last_seen > best->last_seen ||
        (t->last_seen == best->last_seen && t->seed > best->seed))
      best = t;
  if (best == nullptr) return std::nullopt;
  return best->seed;
}

std::uint64_t native_seed_height(std::uint64_t n) {
  // This also keeps the subtraction below from wrapping for small n. Height 2113 is the first to
  // give 2048.
  if (n <= RANDOMX_SEED_EPOCH + RANDOMX_SEED_LAG) return 0;
  return (n - RANDOMX_SEED_LAG - 1) / RANDOMX_SEED_EPOCH * RANDOMX_SEED_EPOCH;
}

void encode_merged_seed_state(const MergedSeedState& state, Encoder& e) {
  e.write_list(state.tracked, [](const TrackedSeed& t, Encoder& enc) {
    enc.write_hash(t.seed);
    enc.write_u64(t.introduced);
    enc.write_u64(t.last_seen);
  });
  e.write_list(state.introductions, [](const SeedIntroduction& i, Encoder& enc) {
    enc.write_u64(i.height);
    enc.write_hash(i.seed);
  });
}

DecodeResult<MergedSeedState> decode_merged_seed_state(Decoder& d) {
  MergedSeedState s;
  s.tracked = QMAR_TRY(d.read_list(MAX_TRACKED_SEEDS, [](Decoder& dec) -> DecodeResult<TrackedSeed> {
    TrackedSeed t;
    t.seed = QMAR_TRY(dec.read_hash());
    t.introduced = QMAR_TRY(dec.read_u64());
    t.last_seen = QMAR_TRY(dec.read_u64());
    return t;
  }));
  s.introductions =
      QMAR_TRY(d.read_list(MAX_SEED_INTRODUCTIONS, [](Decoder& dec) -> DecodeResult<SeedIntroduction> {
        SeedIntroduction i;
        i.height = QMAR_TRY(dec.read_u64());
        i.seed = QMAR_TRY(dec.read_hash());
        return i;
      }));
  return s;
}

}  // namespace qmar
