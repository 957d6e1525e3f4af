/*
 * Opens the country fixture and checks the answers of the returned lookup through country_code, so
 * lookup and normalising are tested together. One table of addresses runs against the fixture and
 * again after an opened copy has been cut to nothing. The remaining test takes files that can't be
 * used: a missing one, a text file, and shortened copies of the fixture.
 */
#include "node/netstats/country_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "node/netstats/stats_day.h"
#include "testing/test_util.h"

namespace qmar::netstats {
namespace {

namespace fs = std::filesystem;

// testdata/netstats/tiny-country.mmdb, made by testdata/netstats/make-country-fixture.pl:
// 192.0.2.0/24 and 2001:db8::/32 in "US", 198.51.100.0/24 in "de", nothing else.
std::string fixture() { return test::testdata_path("netstats/tiny-country.mmdb"); }

// Fills an address from both ends and leaves zeros between: head 20 01 0d b8 with tail 1 gives
// 2001:db8::1. Head and tail together must fit in 16 bytes.
IpAddress v6(std::initializer_list<std::uint8_t> head, std::initializer_list<std::uint8_t> tail = {}) {
  ByteArray<16> b{};
  std::size_t i = 0;
  for (std::uint8_t x : head) b[i++] = x;
  // A six-byte tail starts at index 10, which puts FF FF exactly where an IPv4-mapped address
  // needs them.
  i = 16 - tail.size();
  for (std::uint8_t x : tail) b[i++] = x;
  return IpAddress::v6(b);
}

void expect_places(const CountryLookup& lookup) {
  struct Case {
    IpAddress ip;
    const char* code;
  };
  const Case cases[] = {
      {IpAddress::v4({192, 0, 2, 1}), "US"},
      {IpAddress::v4({192, 0, 2, 255}), "US"},
      {v6({0x20, 0x01, 0x0d, 0xb8}, {1}), "US"},
      {v6({}, {0xFF, 0xFF, 192, 0, 2, 7}), "US"},  // IPv4-mapped: the IPv4 node it stands for
      {IpAddress::v4({198, 51, 100, 9}), "DE"},    // the database's "de", upper-cased when counted
      {IpAddress::v4({192, 0, 3, 1}), "??"},
      {IpAddress::v4({203, 0, 113, 1}), "??"},
      {IpAddress::v4({10, 0, 0, 1}), "??"},
      {v6({0x20, 0x01, 0x0d, 0xb9}, {1}), "??"},
      {v6({}, {1}), "??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip.to_string());
    EXPECT_EQ(country_code(lookup(c.ip)), c.code);
  }
}

TEST(CountryDatabase, PlacesKnownAddressesAndNothingElse) {
  auto lookup = open_country_database(fixture());
  ASSERT_TRUE(lookup.ok()) << lookup.error().text();
  expect_places(*lookup);
}

TEST(CountryDatabase, FileReplacedOrCutShortAfterOpeningChangesNothing) {
  const fs::path dir = fs::temp_directory_path() / ("country-db-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path copy = dir / "country.mmdb";
  // The test truncates its file, so it works on a copy and leaves the shared fixture whole.
  fs::copy_file(fixture(), copy, fs::copy_options::overwrite_existing);
  auto lookup = open_country_database(copy.string());
  ASSERT_TRUE(lookup.ok()) << lookup.error().text();
  // A mapped file cut short would end the process at the next lookup.
  fs::resize_file(copy, 0);
  // The full table must still hold, so the answers have to come from data read while opening.
  expect_places(*lookup);
  fs::remove_all(dir);
}

TEST(CountryDatabase, MissingDamagedOrCutShortFileIsAnError) {
  auto missing = open_country_database("/nonexistent/country.mmdb");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "couldn't read the country file /nonexistent/country.mmdb: No such file or directory (os error 2)");

  // This file exists and can be read, so the error must come from parsing its content.
  auto not_a_database = open_country_database(test::testdata_path("netstats/make-country-fixture.pl"));
  ASSERT_FALSE(not_a_database.ok());
  EXPECT_EQ(not_a_database.error().text(),
            "couldn't read the country file " + test::testdata_path("netstats/make-country-fixture.pl") +
                ": The MaxMind DB file contains invalid metadata");

  // Every cut of the fixture either opens and looks up without harm or is refused.
  std::ifstream in(fixture(), std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path dir = fs::temp_directory_path() / ("country-cut-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path cut = dir / "cut.mmdb";
  // Tries lengths 0, 7, 14 and so on, stopping below the full size.
  for (std::size_t n = 0; n < whole.size(); n += 7) {
    {
      // The inner scope closes the stream, so the bytes are on file before the database is opened.
      std::ofstream out(cut, std::ios::binary | std::ios::trunc);
      out.write(whole.data(), static_cast<std::streamsize>(n));
    }
    auto opened = open_country_database(cut.string());
    if (opened.ok()) (void)(*opened)(IpAddress::v4({192, 0, 2, 1}));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qmar::netstats
