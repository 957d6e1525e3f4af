/*
 * Builds the statistics counter step by step and installs it in the node only after all steps have
 * succeeded: the country database, the counter, then the optional founder addresses. A failure on
 * the way returns its error before anything is installed. The founder file is read into one
 * growing buffer under a size limit and checked as UTF-8 before it reaches the parser.
 */
#include "node/main/stats_start.h"

#include "common/utf8.h"
#include "node/main/founder_addresses.h"
#include "node/netstats/country_database.h"
#include "platform/file.h"

namespace qmar {

namespace {

// Far above any list of a project's own servers; a larger file is refused, not read whole.
constexpr std::uint64_t FOUNDER_FILE_MAX_BYTES = 16ull << 20;

struct NotUtf8 {
  std::string text() const { return "stream did not contain valid UTF-8"; }
};

struct TooLarge {
  std::string text() const { return "the file is larger than 16 MiB"; }
};

}  // namespace

Result<std::string, StartError> read_founder_file(const std::string& path) {
  auto fail = [&](const auto& error) { return Err{StartError::from(error).within(start_context::reading(path))}; };
  OsResult<UniqueFd> fd = open_for_reading(path);
  if (!fd) return fail(fd.error());
  std::string text;
  std::size_t used = 0;
  for (;;) {
    // Keeps at least 4,096 bytes free, so no read asks for zero bytes and a result of 0 means the
    // end of the file. The size goes from 0 to 4,096, then to 12,288.
    if (text.size() - used < 4'096) text.resize(text.size() * 2 + 4'096);
    OsResult<std::size_t> n = read_up_to(fd->get(), reinterpret_cast<std::uint8_t*>(text.data() + used), text.size() - used);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    used += *n;
    // Tested after each read, so an endless file stops here; exactly 16 MiB still passes.
    if (used > FOUNDER_FILE_MAX_BYTES) return fail(TooLarge{});
  }
  text.resize(used);
  if (!is_valid_utf8(text)) return fail(NotUtf8{});
  return text;
}

Status<StartError> start_stats_counting(Node& node, const Args& args,
                                        const std::function<void(const std::string&)>& warn) {
  if (!args.stats_dir || !args.country_file) return {};
  auto lookup = netstats::open_country_database(*args.country_file);
  if (!lookup) return Err{StartError::message(lookup.error().text())};
  OsResult<netstats::OpenedCounter> opened =
      netstats::open_stats_counter(*args.stats_dir, std::move(lookup).value(), node.unix_now());
  if (!opened) return Err{StartError::from(opened.error())};
  for (const std::string& line : opened->warnings) warn("WARNING: " + line);
  if (args.founder_addrs) {
    const std::string text = QMAR_TRY(read_founder_file(*args.founder_addrs));
    auto parsed = parse_founder_addresses(text);
    if (!parsed)
      return Err{StartError::from(parsed.error()).within(start_context::an_address_doesnt_read(*args.founder_addrs))};
    // Must come before the install below, which moves the counter away.
    opened->counter->founder_addrs = founder_address_set(*parsed);
  }
  node.install_stats_counter(std::move(opened->counter));
  warn("counting node notes into " + *args.stats_dir + "\n");
  return {};
}

}  // namespace qmar
