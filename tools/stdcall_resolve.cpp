/*
 * Turns the facts read from a function's code into the decoration of its exported name, following
 * forwarders and import jumps from one DLL to the next. Decorate asks For, which remembers the
 * answer for each ordinal; Resolve settles an export within one image, and Land carries on in
 * another after Load has found and examined that file. Resolve and Land call each other with a
 * growing hop count. Folder listings, loaded files and answers are kept between calls, so repeated
 * lookups cost little.
 */
#include "stdcall_resolve.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "demangle.h"

namespace {

// Chains in real DLLs end after two hops; a file names at most a few dozen
// others.
constexpr unsigned kHops = 8;
// Failed loads count too, as Load stores an entry for them.
constexpr size_t kFiles = 64;
constexpr size_t kFolderEntries = 1u << 16;

std::string Lower(std::string s) {
  // tolower takes no negative value but EOF, and bytes of UTF-8 may be negative as plain char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

CallDecoration Undecided(const std::string& why) {
  CallDecoration d;
  d.why = why;
  return d;
}

// "dir/a.dll" gives "dir", "a.dll" gives "." and "/a.dll" keeps its slash, as an empty path would
// name no folder.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

bool IsCxxName(std::string_view name) { return DecorationOf(name.data(), name.size()) != Decoration::kNone; }

}  // namespace

StdcallResolver::StdcallResolver(const std::string& imagePath, std::vector<std::string> searchFolders,
                                 ExamineImageFn examine)
    : folder_(FolderOf(imagePath)), search_(std::move(searchFolders)), examine_(examine) {}

// The image's own folder wins over the search folders, which follow in the order given. Each
// folder is listed once and matched in lower case; one that cannot be read leaves an empty list,
// so it is not tried again.
std::string StdcallResolver::Find(const std::string& file) {
  std::vector<std::string> folders{folder_};
  folders.insert(folders.end(), search_.begin(), search_.end());
  const std::string wanted = Lower(file);
  for (const std::string& folder : folders) {
    auto known = folders_.find(folder);
    if (known == folders_.end()) {
      std::map<std::string, std::string> names;
      std::error_code error;
      std::filesystem::directory_iterator it(std::filesystem::u8path(folder), error), end;
      for (size_t n = 0; !error && it != end && n < kFolderEntries; it.increment(error), ++n) {
        std::string leaf = it->path().filename().u8string();
        names.emplace(Lower(leaf), it->path().u8string());
      }
      known = folders_.emplace(folder, std::move(names)).first;
    }
    auto hit = known->second.find(wanted);
    if (hit != known->second.end()) return hit->second;
  }
  return std::string();
}

// Null means not found, not examined or past the file limit. The first two are stored as null
// entries, so a missing DLL is searched for once.
const ImageCodeFacts* StdcallResolver::Load(const std::string& module) {
  std::string file = module;
  while (!file.empty() && file.back() == ' ') file.pop_back();
  // "NTDLL" becomes "NTDLL.dll"; a name with a dot anywhere stays as it is.
  if (file.find('.') == std::string::npos) file += ".dll";
  std::string key = Lower(file);
  auto it = loaded_.find(key);
  if (it != loaded_.end()) return it->second.get();
  if (loaded_.size() >= kFiles) return nullptr;
  std::unique_ptr<ImageCodeFacts> facts;
  std::string path = Find(file);
  if (!path.empty()) {
    facts = std::make_unique<ImageCodeFacts>();
    // work_ serves one file after another: PrepareCodeAnalysis resets it for each image, and the
    // facts keep their own copies of module and function names.
    CodeFactsRecorder recorder(nullptr, facts.get(), &work_);
    if (!examine_(path, &recorder)) facts.reset();
  }
  return loaded_.emplace(key, std::move(facts)).first->second.get();
}

CallDecoration StdcallResolver::Land(const std::string& module, const std::string& name, uint32_t ordinal,
                                 bool byOrdinal, unsigned hops, const std::string& what) {
  const ImageCodeFacts* target = Load(module);
  if (target == nullptr) return Undecided(what + " " + module + ", which is not found beside the file or in a --search folder");
  if (!target->analysed) return Undecided(what + " " + module + ", which is no i386 image");
  if (!byOrdinal) {
    auto named = target->ordinalOfName.find(name);
    if (named == target->ordinalOfName.end()) return Undecided(what + " " + module + ", which does not export " + name);
    ordinal = named->second;
  }
  return Resolve(*target, ordinal, hops + 1);
}

CallDecoration StdcallResolver::Resolve(const ImageCodeFacts& facts, uint32_t ordinal, unsigned hops) {
  // Two DLLs that forward to each other end here: hops 0 to 8 are resolved, the ninth landing is
  // refused.
  if (hops > kHops) return Undecided("a chain of forwarders longer than " + std::to_string(kHops));
  auto forward = facts.forwarderOf.find(ordinal);
  if (forward != facts.forwarderOf.end()) {
    const std::string& target = forward->second;
    // The last dot splits: "my.lib.Open" gives module "my.lib" and function "Open".
    size_t dot = target.rfind('.');
    if (dot == std::string::npos) return Undecided("a forwarder without a module");
    std::string module = target.substr(0, dot), function = target.substr(dot + 1);
    if (!function.empty() && function[0] == '#') {
      // atol gives 0 for text without a number, so "#x" is refused along with "#0".
      long n = std::atol(function.c_str() + 1);
      if (n <= 0) return Undecided("a forwarder to ordinal " + function.substr(1));
      return Land(module, std::string(), static_cast<uint32_t>(n), true, hops, "forwards to");
    }
    return Land(module, function, 0, false, hops, "forwards to");
  }
  if (!facts.analysed) return Undecided("no i386 code");
  auto found = facts.byOrdinal.find(ordinal);
  // In FILE itself only an export in no section gets here (DATA is written as it is).
  if (found == facts.byOrdinal.end()) return Undecided(hops == 0 ? "no code to read" : "lands on data, not code");
  const CodeFacts& f = found->second;
  CallDecoration d;
  switch (f.convention) {
    case Convention::kUndecided:
      return Undecided(f.why != nullptr ? f.why : kUnreadableCode);
    case Convention::kImport:
      // An empty name marks an import by ordinal.
      return Land(f.importModule, f.importName, f.importOrdinal, f.importName.empty(), hops, "jumps into");
    // The counts are those of the image the chain landed in; a tie goes to stdcall.
    case Convention::kPlainRet:
      // No argument seen read: stdcall @0 where the image's functions are
      // mostly stdcall (Windows' own), cdecl where they are mostly cdecl.
      d.convention = facts.stdcalls >= facts.cdecls ? Convention::kStdcall : Convention::kCdecl;
      return d;
    default:
      d.convention = f.convention;
      d.bytes = f.bytes;
      return d;
  }
}

CallDecoration StdcallResolver::For(uint32_t ordinal) {
  auto it = memo_.find(ordinal);
  if (it != memo_.end()) return it->second;
  CallDecoration d = Resolve(main_, ordinal, 0);
  memo_[ordinal] = d;
  return d;
}

// With 8 bytes, Open becomes Open@8 for stdcall and @Open@8 for fastcall. Cdecl and undecided
// names stay bare, and only the latter get a note. Data and C++ names enter neither count.
void StdcallResolver::Decorate(uint32_t ordinal, bool data, std::string_view name, std::string* symbol,
                               std::string* note) {
  symbol->assign(name);
  note->clear();
  if (data || IsCxxName(name)) return;
  CallDecoration d = For(ordinal);
  switch (d.convention) {
    case Convention::kStdcall:
      *symbol += "@" + std::to_string(d.bytes);
      break;
    case Convention::kFastcall:
      symbol->insert(0, 1, '@');
      *symbol += "@" + std::to_string(d.bytes);
      break;
    case Convention::kCdecl:
      break;
    default:
      // The reason may quote a module name from the file: one printable line.
      *note = "cannot decide: " + d.why;
      for (char& c : *note) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
      }
      ++undecided_;
      return;
  }
  ++decided_;
}
