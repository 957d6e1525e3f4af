// A seed server's day of counting the notes and reachable ports peers tell it of: the
// release text and id are the sender's own bytes, the country text what the address
// database gave. Whatever the senders send, the day keeps its bounds (at most 300
// countries and "??", 64 releases and "other", only release labels of the counted form),
// its note count is the number of notes, founders' included, and its file reads back as
// the very same day.
//
// Input: records of one byte of kind (mod 3: a note, a founder's note, a reachable port),
// then a byte of id length (mod 33) and the id, then for notes a byte of country length
// (mod 4) and the country text, and a byte of release length (mod 24) and the release text.
#include <cstdlib>
#include <string>

#include "node/netstats/stats_day.h"

namespace {

using namespace qmar;
using namespace qmar::netstats;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Reader {
  const std::uint8_t* p;
  std::size_t left;
  std::uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  ByteSpan bytes(std::size_t n) {
    n = std::min(n, left);
    ByteSpan out(p, n);
    p += n;
    left -= n;
    return out;
  }
};

bool counted_label(const std::string& label) {
  if (label == "other") return true;
  return release_label(ByteSpan(reinterpret_cast<const std::uint8_t*>(label.data()), label.size())) == label;
}

bool country_key(const std::string& key) {
  return key == "??" || (key.size() == 2 && key[0] >= 'A' && key[0] <= 'Z' && key[1] >= 'A' && key[1] <= 'Z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StatsDay day = new_stats_day(20'000);
  std::uint64_t notes = 0;
  Reader in{data, size};
  while (in.left > 0) {
    const std::uint8_t kind = in.byte() % 3;
    const ByteSpan id = in.bytes(in.byte() % 33);
    if (kind == 2) {
      add_listener(day, id);
      continue;
    }
    const ByteSpan country = in.bytes(in.byte() % 4);
    const std::string looked_up(country.begin(), country.end());
    const std::string label = release_label(in.bytes(in.byte() % 24));
    if (kind == 1)
      count_founder_note(day, id, label);
    else
      count_sender_note(day, id, country_code(country.empty() ? std::nullopt : std::optional(looked_up)), label);
    ++notes;
  }
  check(day.note_count == notes);
  check(day.countries.size() <= MAX_COUNTRIES + 1);
  check(day.releases.size() <= MAX_RELEASES + 1);
  for (const auto& [key, sketch] : day.countries) check(country_key(key));
  for (const auto& [label, sketch] : day.releases) check(counted_label(label) && label.size() <= MAX_NAME_BYTES);
  auto again = parse_day_file(encode_day_file(day));
  check(again.ok() && *again == day);
  return 0;
}
