// A test's temporary folder: made fresh under the system's temp folder (the
// Windows one under Wine), removed with everything in it at the end of its
// scope.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_pe {

class TempFolder {
 public:
  explicit TempFolder(const std::string& stem = "export-lister-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder's path, in the platform's own form.
  const std::string& path() const { return path_; }
  // `name` in the folder, whether or not it exists; `name` is taken as bytes.
  std::string PathOf(const std::string& name) const;
  // Creates or replaces `name` in the folder with `bytes`; returns its path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;

 private:
  std::string path_;
};

}  // namespace testing_pe
