// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <string>

namespace qmar::test {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qmar-test-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    m_path = made ? std::string(made) : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// One folder for the whole run of a process (a fuzz target's), removed when the process
// ends normally; a process that can't make it stops at once.
inline const std::string& process_temp_dir() {
  static const TempDir dir;
  if (dir.path().empty()) std::abort();
  return dir.path();
}

}  // namespace qmar::test
