/*
 * Checks the JSON form of a signing record and the loading and saving of its file. Two golden
 * files pin the written form and are also parsed back, while the tests of accepted and refused
 * text work on strings in memory. The tests that save or load files each make their own temporary
 * folder, so none relies on what another left behind. seven_key_record is the shared sample: it is
 * compared with a golden file in both directions and sent through a real save and load.
 */
#include "wallet-core/signing_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/file.h"
#include "testing/temp_dir.h"
#include "testing/test_util.h"

namespace qmar {
namespace {

// 96 characters, of which the first 16, "8111111111111111", end up in the record's file name.
const std::string PK = "8" + std::string(95, '1');

// Binary mode keeps line ends as they are, so comparisons with the result are byte for byte. A
// file that can't be opened gives an empty string, which then fails the caller's comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // The stream is a temporary that closes at the end of this statement, so the text is on file
  // before the mode changes. The mode is set by chmod because a new file's mode depends on the
  // umask and an existing file keeps its old one.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

Record seven_key_record() {
  Record r = fresh_record("regtest", PK);
  r.unconfirmed = false;
  r.max_target = 100;
  r.max_source = 99;
  // Put in out of numeric order on purpose: the file must still say "9", "10", "100".
  r.signed_votes[100] = std::string(88, 'x');
  r.signed_votes[9] = std::string(88, 'x');
  r.signed_votes[10] = std::string(88, 'x');
  r.signed_votes[100] = "";
  // Replaces every value put in above, so only the three epochs matter there. Each value becomes
  // the epoch's low byte in hex, 88 times over: "09" for 9, "0a" for 10 and "64" for 100, each 176
  // characters long.
  for (auto& [epoch, hex] : r.signed_votes) {
    static const char* DIGITS = "0123456789abcdef";
    hex.clear();
    for (int i = 0; i < 88; ++i) {
      hex.push_back(DIGITS[(epoch >> 4) & 15]);
      hex.push_back(DIGITS[epoch & 15]);
    }
  }
  return r;
}

// Compares whole texts, so a change in key order, spacing or the final line end fails here even if
// the record would still load.
TEST(SigningRecord, WrittenFormMatchesTheGoldenFiles) {
  EXPECT_EQ(record_to_json(seven_key_record()), read_file(test::testdata_path("signing-record-7-keys.json")));
  Record fresh = fresh_record("testnet", PK);
  EXPECT_EQ(record_to_json(fresh), read_file(test::testdata_path("signing-record-8-keys.json")));
}

// The other direction: the golden text must parse to an equal Record, so a writer and a reader
// that changed together would still be caught by the stored files.
TEST(SigningRecord, GoldenFilesReadBack) {
  auto seven = record_from_json(read_file(test::testdata_path("signing-record-7-keys.json")));
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_EQ(*seven, seven_key_record());
  auto eight = record_from_json(read_file(test::testdata_path("signing-record-8-keys.json")));
  ASSERT_TRUE(eight.ok()) << eight.error();
  EXPECT_EQ(*eight, fresh_record("testnet", PK));
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: must load
};

TEST(SigningRecord, ReadFormRules) {
  // Supplies the last two required fields. The cases that leave one of them out, or that test key
  // order, spell out their whole text instead. In the "duplicate field" case this tail brings the
  // second `stopped`.
  const std::string base_tail = R"("signed":{},"stopped":false)";
  const std::vector<ReadCase> cases = {
      {"any key order", R"({"stopped":false,"signed":{},"pubkey":"p","network":"regtest","version":1})", ""},
      {"unknown key skipped", R"({"version":1,"network":"regtest","pubkey":"p","x":[1,{"y":2}],)" + base_tail + "}", ""},
      {"blanks around", " \n\t{\"version\":1,\"network\":\"regtest\",\"pubkey\":\"p\"," + base_tail + "}\r\n", ""},
      {"duplicate field", R"({"version":1,"network":"regtest","pubkey":"p","stopped":true,)" + base_tail + "}",
       "duplicate field `stopped`"},
      {"duplicate version", R"({"version":1,"version":1,"network":"regtest","pubkey":"p",)" + base_tail + "}",
       "duplicate field `version`"},
      {"missing stopped", R"({"version":1,"network":"regtest","pubkey":"p","signed":{}})", "missing field `stopped`"},
      {"missing version", R"({"network":"regtest","pubkey":"p",)" + base_tail + "}", "missing field `version`"},
      {"missing network", R"({"version":1,"pubkey":"p",)" + base_tail + "}", "missing field `network`"},
      {"missing pubkey", R"({"version":1,"network":"regtest",)" + base_tail + "}", "missing field `pubkey`"},
      {"missing signed", R"({"version":1,"network":"regtest","pubkey":"p","stopped":false})", "missing field `signed`"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = record_from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // The default on reading differs from that of fresh_record, whose records are unconfirmed: a
      // text without the key loads as confirmed.
      EXPECT_FALSE(r->unconfirmed);  // absent means false
      EXPECT_FALSE(r->max_target.has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(SigningRecord, BadValuesAreRefused) {
  // Each text has one thing wrong, except the last two, which aren't objects at all. 4294967296 is
  // 2^32, one more than 32 bits hold; "010" is an epoch with a leading zero; the repeated "10" is
  // refused inside `signed` just as repeated fields are outside it. Text after the closing brace
  // is refused too, though blanks there are accepted in ReadFormRules.
  const std::vector<std::string> bad = {
      R"({"version":4294967296,"network":"regtest","pubkey":"p","signed":{},"stopped":false})",
      R"({"version":-1,"network":"regtest","pubkey":"p","signed":{},"stopped":false})",
      R"({"version":1,"network":"regtest","pubkey":"p","max_target":1.5,"signed":{},"stopped":false})",
      R"({"version":1,"network":"regtest","pubkey":"p","max_source":"3","signed":{},"stopped":false})",
      R"({"version":1,"network":"regtest","pubkey":"p","signed":{"x":"aa"},"stopped":false})",
      R"({"version":1,"network":"regtest","pubkey":"p","signed":{"010":"aa"},"stopped":false})",
      R"({"version":1,"network":"regtest","pubkey":"p","signed":{"10":3},"stopped":false})",
      R"({"version":1,"network":"regtest","pubkey":"p","signed":{"10":"a","10":"b"},"stopped":false})",
      R"({"version":1,"network":"regtest","pubkey":"p","signed":{},"stopped":0})",
      R"({"version":1,"network":"regtest","pubkey":"p","signed":{},"stopped":false,"unconfirmed":null})",
      R"({"version":1,"network":"regtest","pubkey":"p","signed":{},"stopped":false} x)",
      R"([1])",
      std::string(129, '[') + std::string(129, ']'),
  };
  for (const std::string& text : bad) {
    // Cut to 80 characters so that the 258 brackets of the last case don't fill the failure
    // output.
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_FALSE(record_from_json(text).ok());
  }
}

TEST(SigningRecord, LoadAndSave) {
  test::TempDir dir;
  const std::string path = record_path_for(dir.path(), PK);
  EXPECT_EQ(path, dir / ("finality-signer-" + PK.substr(0, 16) + ".json"));

  // No file: a fresh, unconfirmed record, and nothing written.
  auto fresh = load_signing_record(path, "regtest", PK);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, fresh_record("regtest", PK));
  EXPECT_TRUE(fresh->unconfirmed);
  EXPECT_FALSE(path_exists(path));

  Record r = seven_key_record();
  ASSERT_TRUE(write_signing_record(path, r).ok());
  // The save goes through a ".new" file beside the record, which must be gone once the save has
  // succeeded.
  EXPECT_FALSE(path_exists(path + ".new"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_signing_record(path, "regtest", PK);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, r);

  // A stale ".new" from an interrupted save is replaced.
  write_file(path + ".new", "junk");
  r.max_target = 200;
  ASSERT_TRUE(write_signing_record(path, r).ok());
  // Reading 200 rather than 100 shows that the second save took effect despite the junk in its
  // way.
  EXPECT_EQ(load_signing_record(path, "regtest", PK)->max_target, 200u);
}

TEST(SigningRecord, LoadRefusals) {
  test::TempDir dir;
  const std::string path = dir / "r.json";
  const std::string good = record_to_json(fresh_record("regtest", PK));
  // Rewrites the same path on every call, so each check below sees only its own text. The default
  // mode 0600 matters: a wider one would be refused for its permissions before the expected error
  // could show.
  auto load_text = [&](const std::string& text, mode_t mode = 0600) {
    write_file(path, text, mode);
    return load_signing_record(path, "regtest", PK);
  };

  auto other_network = load_signing_record(path, "testnet", PK);
  (void)other_network;
  write_file(path, good);
  EXPECT_EQ(load_signing_record(path, "testnet", PK).error().text(),
            "the signing record " + path + " belongs to another network or key: give the record of this seed");
  EXPECT_EQ(load_signing_record(path, "regtest", "9" + PK.substr(1)).error().kind(), SignerError::Kind::OtherKey);
  // Case counts: the hex is compared as text.
  EXPECT_EQ(load_signing_record(path, "regtest", PK.substr(0, 95) + "A").error().kind(), SignerError::Kind::OtherKey);

  std::string v2 = good;
  // The 12 is the length of `"version": 1` with its quotes and space, so this relies on the
  // written form having one space after the colon. If that changed, find would return npos and
  // replace would throw.
  v2.replace(v2.find("\"version\": 1"), 12, "\"version\": 2");
  EXPECT_EQ(load_text(v2).error().text(), "the signing record " + path + " can't be read: version 2");

  std::string dup = good;
  // Goes in just before the last closing brace, which gives the object a second `stopped` while
  // the JSON stays well formed.
  dup.insert(dup.rfind('}'), ",\n  \"stopped\": true");
  EXPECT_EQ(load_text(dup).error().text(), "the signing record " + path + " can't be read: duplicate field `stopped`");

  EXPECT_EQ(load_text(std::string("{\"a\":\"\xff\"}")).error().text(),
            "reading " + path + ": stream did not contain valid UTF-8");

  // Exactly 1 MiB parses (padding is white space); one byte more is too large.
  std::string padded = good + std::string(1048576 - good.size(), ' ');
  // The record is followed by blanks up to 1048576 bytes, so only the size differs from a text
  // that loads.
  EXPECT_TRUE(load_text(padded).ok());
  EXPECT_EQ(load_text(padded + " ").error().text(), "the signing record " + path + " can't be read: too large");
}

TEST(SigningRecord, RecordOthersMayReadIsRefusedWithTheFix) {
  test::TempDir dir;
  const std::string path = dir / "finality-signer-8111111111111111.json";
  ASSERT_TRUE(write_signing_record(path, fresh_record("regtest", PK)).ok());
  // Each mode adds one or two bits to 0600 for the group or for others. 0620 and 0602 give write
  // access without read access, and are refused with the same text.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    SCOPED_TRACE(mode);
    ::chmod(path.c_str(), mode);
    auto r = load_signing_record(path, "regtest", PK);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), path +
                                    " can be read by other accounts on this PC; make it readable by this account "
                                    "only (chmod 600 -- '" + path + "')");
  }
  ::chmod(path.c_str(), 0600);
  // With the mode back at 0600 the same file loads, so the refusals came from the mode alone and
  // left the content usable.
  EXPECT_TRUE(load_signing_record(path, "regtest", PK).ok());
}

TEST(SigningRecord, SaveFailuresNameTheirStep) {
  test::TempDir dir;
  const std::string path = dir / "missing-folder/r.json";
  auto saved = write_signing_record(path, fresh_record("regtest", PK));
  ASSERT_FALSE(saved.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is left open, since it isn't
  // fixed by this test.
  EXPECT_EQ(saved.error().text().rfind("creating " + path + ".new: ", 0), 0u) << saved.error().text();

  // A folder in the record's place: the rename fails and the old "record" is untouched.
  const std::string taken = dir / "taken.json";
  ASSERT_TRUE(create_folder(taken).ok());
  auto replaced = write_signing_record(taken, fresh_record("regtest", PK));
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().text().rfind("replacing " + taken + ": ", 0), 0u) << replaced.error().text();
  EXPECT_TRUE(is_folder(taken));
  // A save that fails at the rename must also take its ".new" file away.
  EXPECT_FALSE(path_exists(taken + ".new"));
}

}  // namespace
}  // namespace qmar
