// The offline country database as a seed server opens it, of any content: the file is
// refused with a text, or opened, and then looking up addresses of both families (the
// IPv4-mapped form too) gives a text or nothing, and never crashes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "node/netstats/country_database.h"
#include "platform/file.h"
#include "testing/temp_dir.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}


const std::string& database_path() {
  static const std::string path = qmar::test::process_temp_dir() + "/country.mmdb";
  return path;
}

}  // namespace

// The library (1.7.1) keeps a few kilobytes of the metadata it read when it refuses a file
// whose data section is damaged. The node opens the database once, at start, and a refusal
// ends the start, so that leak is left to the library; leaks of our own still count.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qmar;
  const std::string& path = database_path();
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    check(fd.valid());
    check(write_all(fd.get(), ByteSpan(data, size)).ok());
  }
  auto lookup = netstats::open_country_database(path);
  if (!lookup.ok()) {
    check(!lookup.error().text().empty());
    return 0;
  }
  ByteArray<16> v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 1;
  ByteArray<16> mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192;
  mapped[14] = 2;
  mapped[15] = 7;
  for (const IpAddress& ip : {IpAddress::v4({192, 0, 2, 1}), IpAddress::v4({198, 51, 100, 9}),
                              IpAddress::v4({10, 0, 0, 1}), IpAddress::v6(v6), IpAddress::v6(mapped)})
    (void)netstats::country_code((*lookup)(ip));
  return 0;
}
