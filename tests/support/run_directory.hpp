// A private directory under the system's temporary directory for one test
// run (files handed to a peer program, its output), removed with everything
// in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrin::test {

class RunDirectory {
 public:
  // `prefix` names the directory ("tavrin-tshark" makes tavrin-tshark-XXXXXX).
  explicit RunDirectory(std::string_view prefix = "tavrin") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~RunDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;

  // False when the directory could not be made.
  bool made() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // The path of a file inside the directory.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrin::test
