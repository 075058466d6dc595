// Where the Linux twin finds the modules forwarders name. Module names are
// case-blind to the loader, so a folder is read once and searched without
// regard to ASCII case.
#include <dirent.h>

#include <map>
#include <string>
#include <vector>

#include "forwarder_resolve.h"

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameBlind(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

const std::vector<std::string>& NamesIn(const std::string& folder) {
  static std::map<std::string, std::vector<std::string>> folders;
  auto at = folders.find(folder);
  if (at != folders.end()) return at->second;
  std::vector<std::string>& names = folders[folder];
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool HasFolderPart(const std::string& name) { return name.find_first_of("/\\") != std::string::npos; }

std::string FileInFolder(const std::string& folder, const std::string& name) {
  const std::vector<std::string>& names = NamesIn(folder);
  for (const std::string& n : names) {
    if (n == name) return n;
  }
  for (const std::string& n : names) {
    if (SameBlind(n, name)) return n;
  }
  return std::string();
}

// A Windows path's separators as this system's.
std::string PathOfForwarderModule(const std::string& folder, const std::string& module) {
  std::string path = module;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path[0] == '/' ? path : JoinPath(folder, path);
}

std::string SystemFolder() { return std::string(); }
