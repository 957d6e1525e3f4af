#include "platform/environment.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qmar {
namespace {

// An environment table of our own, so that the test can hold entries the C library's own
// setenv would never make (two of one name) and look at their bytes afterwards.
class OwnEnvironment {
 public:
  explicit OwnEnvironment(std::initializer_list<const char*> entries) {
    for (const char* e : entries) m_storage.emplace_back(e);
    for (std::string& s : m_storage) m_table.push_back(s.data());
    m_table.push_back(nullptr);
    m_saved = environ;
    environ = m_table.data();
  }
  ~OwnEnvironment() { environ = m_saved; }
  const std::string& bytes(std::size_t i) const { return m_storage[i]; }

 private:
  std::vector<std::string> m_storage;
  std::vector<char*> m_table;
  char** m_saved = nullptr;
};

TEST(Environment, RemovingASecretOverwritesEveryEntryOfItInPlace) {
  OwnEnvironment env({"A=1", "QMAR_TEST_SECRET=first-secret", "QMAR_TEST_SECRET_NOT=keep",
                      "QMAR_TEST_SECRET=second-secret", "B=2"});
  ASSERT_TRUE(remove_env("QMAR_TEST_SECRET").ok());
  EXPECT_EQ(get_env("QMAR_TEST_SECRET"), std::nullopt);
  EXPECT_EQ(get_env("QMAR_TEST_SECRET_NOT"), "keep");
  EXPECT_EQ(get_env("A"), "1");
  EXPECT_EQ(get_env("B"), "2");
  // The bytes that held the values, where the table no longer points.
  EXPECT_EQ(env.bytes(1), std::string("QMAR_TEST_SECRET=") + std::string(12, '\0'));
  EXPECT_EQ(env.bytes(3), std::string("QMAR_TEST_SECRET=") + std::string(13, '\0'));
  EXPECT_EQ(env.bytes(2), "QMAR_TEST_SECRET_NOT=keep");
}

TEST(Environment, RemovingAMissingVariableIsFine) {
  OwnEnvironment env({"A=1"});
  EXPECT_TRUE(remove_env("QMAR_TEST_ABSENT").ok());
  EXPECT_EQ(get_env("A"), "1");
}

}  // namespace
}  // namespace qmar
