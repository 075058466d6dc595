// Where the Windows twins find the modules forwarders name: the file
// system is case-blind already, and the system folder is searched last.
#include <windows.h>

#include <string>

#include "forwarder_resolve.h"

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 || (slash == 2 && path[1] == ':') ? path.substr(0, slash + 1) : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  char last = folder.empty() ? '\\' : folder.back();
  return last == '\\' || last == '/' ? folder + name : folder + "\\" + name;
}

bool HasFolderPart(const std::string& name) { return name.find_first_of("/\\:") != std::string::npos; }

// The name as the folder spells it, so that a result names the file itself.
std::string FileInFolder(const std::string& folder, const std::string& name) {
  if (name.find_first_of("*?") != std::string::npos) return std::string();
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(JoinPath(folder, name).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return std::string();
  FindClose(search);
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::string();
  return found.cFileName;
}

std::string PathOfForwarderModule(const std::string& folder, const std::string& module) {
  bool absolute = module[0] == '\\' || module[0] == '/' || (module.size() > 1 && module[1] == ':');
  return absolute ? module : JoinPath(folder, module);
}

std::string SystemFolder() {
  char folder[MAX_PATH + 1];
  UINT length = GetSystemDirectoryA(folder, sizeof folder);
  return length == 0 || length >= sizeof folder ? std::string() : std::string(folder, length);
}
