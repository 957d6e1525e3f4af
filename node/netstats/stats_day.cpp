/*
 * Gathers one day's counts and turns them into bytes and back. Text from outside is first reduced
 * by country_code and release_label to a narrow form; the counting functions use the results as
 * map keys, and the parser holds the names in a file to the same form. Caps on the maps bound a
 * day's size however many different names arrive. Nothing here locks, so callers must keep changes
 * to a StatsDay from overlapping.
 */
#include "node/netstats/stats_day.h"

#include <array>
#include <limits>
#include <set>

namespace qmar::netstats {

namespace {

constexpr std::array<std::uint8_t, 8> MAGIC = {'Q', 'M', 'A', 'R', 'N', 'S', '1', 0x0A};
constexpr std::uint8_t SKETCH_FORMAT = 1;
// Two to the power 12 is HLL_REGISTERS; the two must change together, and files with another
// precision are then refused.
constexpr std::uint8_t SKETCH_PRECISION = 12;
constexpr std::size_t SKETCH_BYTES = 2 + HLL_REGISTERS;

// These numbers are stored in the files, so existing ones must keep their meaning. COUNT must stay
// the largest, because the parser refuses every tag above it.
enum Tag : std::uint8_t { NOTES = 0, COUNTRY = 1, RELEASE = 2, FOUNDERS = 3, LISTENERS = 4, COUNT = 5 };

// Here n is the number of bytes that follow the lead byte and cp the code point built from them.
bool is_valid_utf8(ByteSpan s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2 and
    // need no later range check.
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    // Fewer than n bytes follow the lead: E2 82 at the end of the text has 2 bytes left with n =
    // 2, and is refused before a read past the end.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms and values past the Unicode range: E0 80 80 decodes to 0, and F4 90
    // 80 80 to 0x110000.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    // Surrogates are not characters of their own in UTF-8, so ED A0 80 (0xD800) is refused.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += n + 1;
  }
  return true;
}

ByteSpan as_bytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Goes from the last byte down, so the bytes 01 02 give 0x0201 whatever the byte order of the
// machine.
std::uint64_t get_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool is_upper_ascii(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// An empty count stays empty, since a total that was unknown can't become known by adding one. A
// full count stays at its maximum instead of wrapping to 0.
void saturating_increment(std::optional<std::uint64_t>& count) {
  if (count && *count != std::numeric_limits<std::uint64_t>::max()) ++*count;
}

// A known key keeps its own sketch even when the map is full; only new keys go to the overflow
// key. That key may be added at the cap, so the map ends with at most cap + 1 entries: with a cap
// of 64, 64 labels and "other". References into a std::map stay valid when others are inserted.
HllSketch& sketch_for(std::map<std::string, HllSketch>& map, const std::string& key,
                      std::size_t cap, const std::string& overflow_key) {
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  const std::string& chosen = map.size() < cap ? key : overflow_key;
  return map[chosen];
}

}  // namespace

StatsDay new_stats_day(std::uint64_t day) {
  StatsDay d;
  d.day = day;
  // Zero differs from empty: a count of 0 is written to the file as a record, an empty one is left
  // out.
  d.note_count = 0;
  return d;
}

std::string country_code(const std::optional<std::string>& looked_up) {
  if (!looked_up || looked_up->size() != 2) return "??";
  std::string code = *looked_up;
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!(c >= 'A' && c <= 'Z')) return "??";
  }
  return code;
}

// Accepts exactly three groups of one to three digits, as in "1.12.3". "1.2" has too few groups,
// "1..3" an empty one, and "1.2.3-a" a character that is neither digit nor dot; each gives
// "other", as does empty text.
std::string release_label(ByteSpan text) {
  if (!is_valid_utf8(text)) return "other";
  int groups = 0;
  std::size_t run = 0;
  // Runs one step past the end so that the last group is closed by the same code as one ended by a
  // dot.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (run < 1 || run > 3) return "other";
      ++groups;
      run = 0;
    } else if (is_digit(text[i])) {
      ++run;
    } else {
      return "other";
    }
  }
  if (groups != 3) return "other";
  return std::string(text.begin(), text.end());
}

void count_release(StatsDay& day, ByteSpan id, const std::string& label) {
  hll_add(sketch_for(day.releases, label, MAX_RELEASES, "other"), id);
}

// The sender's id goes into three sketches: all senders, its country and its release. note_count
// grows with every note, so it also counts repeats, which the sketches ignore.
void count_sender_note(StatsDay& day, ByteSpan id, const std::string& country, const std::string& label) {
  saturating_increment(day.note_count);
  hll_add(day.notes, id);
  hll_add(sketch_for(day.countries, country, MAX_COUNTRIES, "??"), id);
  count_release(day, id, label);
}

// Founder nodes share the note count and the releases with other senders but stay out of `notes`
// and `countries`, so those two describe only the rest.
void count_founder_note(StatsDay& day, ByteSpan id, const std::string& label) {
  saturating_increment(day.note_count);
  hll_add(day.founders, id);
  count_release(day, id, label);
}

void add_listener(StatsDay& day, ByteSpan id) { hll_add(day.listeners, id); }

// What `value` means depends on the kind: the claimed total for too_many_records, the tag for
// unknown_tag and bad_fixed_record, and elsewhere, where it is used, the record's number counted
// from 1.
std::string DayFileError::text() const {
  switch (kind) {
    case DayFileErrorKind::too_short: return "the day file is shorter than its header";
    case DayFileErrorKind::bad_magic: return "the day file does not start with the statistics magic";
    case DayFileErrorKind::too_many_records:
      return "the day file claims " + std::to_string(value) + " records, more than " +
             std::to_string(MAX_DAY_RECORDS);
    case DayFileErrorKind::cut_short: return "record " + std::to_string(value) + " of the day file is cut short";
    case DayFileErrorKind::bad_name:
      return "record " + std::to_string(value) + " of the day file has a name too long or not UTF-8";
    case DayFileErrorKind::unknown_tag: return "the day file holds a record of unknown tag " + std::to_string(value);
    case DayFileErrorKind::bad_fixed_record:
      return "the day file holds a named record of tag " + std::to_string(value);
    case DayFileErrorKind::duplicate_record:
      return "record " + std::to_string(value) + " of the day file repeats an earlier one";
    case DayFileErrorKind::bad_country:
      return "record " + std::to_string(value) + " of the day file has an invalid country code";
    case DayFileErrorKind::bad_release:
      return "record " + std::to_string(value) + " of the day file has an invalid release label";
    case DayFileErrorKind::bad_sketch:
      return "record " + std::to_string(value) + " of the day file holds an invalid sketch";
    case DayFileErrorKind::trailing_bytes: return "the day file has bytes after its last record";
  }
  return "the day file is damaged";
}

// The length takes one byte, and the parser refuses names over MAX_NAME_BYTES, so a caller must
// not pass a longer one.
void write_sketch_record(Bytes& out, std::uint8_t tag, std::string_view name, const HllSketch& sketch) {
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  ByteSpan n = as_bytes(name);
  out.insert(out.end(), n.begin(), n.end());
  out.push_back(SKETCH_FORMAT);
  out.push_back(SKETCH_PRECISION);
  out.insert(out.end(), sketch.registers.begin(), sketch.registers.end());
}

// The header is 20 bytes: 8 of magic, 8 of day and 4 of record count, both numbers little-endian.
// The records follow in a fixed order, so equal days give equal bytes.
Bytes encode_day_file(const StatsDay& day) {
  Bytes out;
  // Must equal the number of records written below, since the parser reads exactly that many and
  // refuses bytes left over. A day at its caps has 3 + 301 + 65 + 1 = 370.
  std::size_t records = 3 + day.countries.size() + day.releases.size() + (day.note_count ? 1 : 0);
  out.reserve(20 + records * (2 + MAX_NAME_BYTES + SKETCH_BYTES));
  out.insert(out.end(), MAGIC.begin(), MAGIC.end());
  put_u64(out, day.day);
  put_u32(out, static_cast<std::uint32_t>(records));
  write_sketch_record(out, NOTES, "", day.notes);
  write_sketch_record(out, FOUNDERS, "", day.founders);
  write_sketch_record(out, LISTENERS, "", day.listeners);
  // std::map over std::string orders by bytes (char_traits compares as unsigned char).
  for (const auto& [name, sketch] : day.countries) write_sketch_record(out, COUNTRY, name, sketch);
  for (const auto& [name, sketch] : day.releases) write_sketch_record(out, RELEASE, name, sketch);
  if (day.note_count) {
    out.push_back(COUNT);
    out.push_back(0);
    put_u64(out, *day.note_count);
  }
  return out;
}

// Takes the whole rest of the file and looks only at the first SKETCH_BYTES; the caller moves past
// them and adds the record number to an error.
Result<HllSketch, DayFileError> decode_sketch(ByteSpan bytes) {
  if (bytes.size() < SKETCH_BYTES) return Err{DayFileError{DayFileErrorKind::cut_short}};
  if (bytes[0] != SKETCH_FORMAT || bytes[1] != SKETCH_PRECISION) return Err{DayFileError{DayFileErrorKind::bad_sketch}};
  HllSketch s;
  for (std::size_t i = 0; i < HLL_REGISTERS; ++i) {
    std::uint8_t r = bytes[2 + i];
    // hll_add can't produce a higher rank, so a larger byte means damage.
    if (r > HLL_MAX_RANK) return Err{DayFileError{DayFileErrorKind::bad_sketch}};
    s.registers[i] = r;
  }
  return s;
}

// Checks each length before reading, and pos never passes the end, so `bytes.size() - pos` can't
// wrap. No record is required: a sketch the file lacks stays empty.
Result<StatsDay, DayFileError> parse_day_file(ByteSpan bytes) {
  using K = DayFileErrorKind;
  if (bytes.size() < 20) return Err{DayFileError{K::too_short}};
  if (!std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin())) return Err{DayFileError{K::bad_magic}};
  StatsDay day;
  day.day = get_le(bytes.data() + 8, 8);
  std::uint64_t records = get_le(bytes.data() + 16, 4);
  if (records > MAX_DAY_RECORDS) return Err{DayFileError{K::too_many_records, records}};
  std::size_t pos = 20;
  // Tags without a name may appear once each; repeated countries and releases are found through
  // their maps instead.
  std::set<std::uint8_t> fixed_seen;
  for (std::uint64_t r = 0; r < records; ++r) {
    if (bytes.size() - pos < 2) return Err{DayFileError{K::cut_short, r + 1}};
    std::uint8_t tag = bytes[pos];
    std::size_t len = bytes[pos + 1];
    pos += 2;
    if (len > MAX_NAME_BYTES) return Err{DayFileError{K::bad_name, r + 1}};
    if (bytes.size() - pos < len) return Err{DayFileError{K::cut_short, r + 1}};
    ByteSpan name_bytes = bytes.subspan(pos, len);
    if (!is_valid_utf8(name_bytes)) return Err{DayFileError{K::bad_name, r + 1}};
    std::string name(name_bytes.begin(), name_bytes.end());
    pos += len;
    if (tag > COUNT) return Err{DayFileError{K::unknown_tag, tag}};
    if (tag != COUNTRY && tag != RELEASE) {
      if (!name.empty()) return Err{DayFileError{K::bad_fixed_record, tag}};
      if (!fixed_seen.insert(tag).second) return Err{DayFileError{K::duplicate_record, r + 1}};
    }
    if (tag == COUNT) {
      if (bytes.size() - pos < 8) return Err{DayFileError{K::cut_short, r + 1}};
      day.note_count = get_le(bytes.data() + pos, 8);
      pos += 8;
      continue;
    }
    if (tag == COUNTRY) {
      bool letters = name.size() == 2 && is_upper_ascii(static_cast<std::uint8_t>(name[0])) &&
                     is_upper_ascii(static_cast<std::uint8_t>(name[1]));
      if (!letters && name != "??") return Err{DayFileError{K::bad_country, r + 1}};
      if (day.countries.count(name)) return Err{DayFileError{K::duplicate_record, r + 1}};
    }
    if (tag == RELEASE) {
      // release_label returns a valid label unchanged and turns the rest into "other", so this
      // lets through valid labels and "other" itself.
      if (release_label(name_bytes) != name) return Err{DayFileError{K::bad_release, r + 1}};
      if (day.releases.count(name)) return Err{DayFileError{K::duplicate_record, r + 1}};
    }
    auto sketch = decode_sketch(bytes.subspan(pos));
    if (!sketch.ok()) return Err{DayFileError{sketch.error().kind, r + 1}};
    pos += SKETCH_BYTES;
    switch (tag) {
      case NOTES: day.notes = *sketch; break;
      case FOUNDERS: day.founders = *sketch; break;
      case LISTENERS: day.listeners = *sketch; break;
      case COUNTRY: day.countries.emplace(name, *sketch); break;
      case RELEASE: day.releases.emplace(name, *sketch); break;
      default: break;
    }
  }
  if (pos != bytes.size()) return Err{DayFileError{K::trailing_bytes}};
  return day;
}

}  // namespace qmar::netstats
