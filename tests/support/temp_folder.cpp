#include "temp_folder.h"

#include <filesystem>
#include <fstream>
#include <random>

namespace testing_pe {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& stem) {
  // create_directory is true only for a folder it made, so the name is this
  // folder's alone, whatever else runs at the same time.
  static std::mt19937 pick{std::random_device{}()};
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    const fs::path candidate = base / (stem + "-" + std::to_string(pick()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.string();
      return;
    }
    if (error) throw fs::filesystem_error("cannot make a temp folder", candidate, error);
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(fs::path(path_), ignored);
}

std::string TempFolder::PathOf(const std::string& name) const {
  return path_ + static_cast<char>(fs::path::preferred_separator) + name;
}

std::string TempFolder::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string file = PathOf(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file;
}

}  // namespace testing_pe
