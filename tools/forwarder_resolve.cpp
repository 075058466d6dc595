/*
 * Follows an export's forwarder string from module to module until it reaches an entry that is not
 * itself forwarded, or gives a reason why it cannot. Each round of Resolve splits the text, has
 * Find turn the module part into a path, and looks the name or ordinal up in that module's table.
 * A forwarded entry supplies the text for the next round. Tables come through Load, which keeps
 * them by path, so later rounds and later calls share them. ModuleRecorder fills such a table from
 * an export walk. The API-set schema is settled at most once by searching, unless UseSchema has
 * named one first.
 */
#include "forwarder_resolve.h"

#include <utility>

#include "name_order.h"

namespace {

// No chain in a real module set comes near this; a forged set of tables,
// each forwarding to the next, stops here instead of costing the square of
// its exports.
constexpr uint32_t kMostHops = 256;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// C's atoi: leading white space, a sign, the digits up to the first other
// byte; past 32 bits it wraps, as the loader's 32-bit ordinal does.
int32_t Atoi(const std::string& text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Unsigned, so that overflow wraps instead of being undefined: "4294967297" gives 1, and "-1"
  // gives 0u - 1, which the cast turns into -1. Text with no digits gives 0.
  uint32_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) value = value * 10 + (text[at] - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

Resolution Fails(const char* reason, uint32_t hops) {
  Resolution r;
  r.reason = reason;
  r.hops = hops;
  return r;
}

}  // namespace

void ModuleRecorder::Image(const ImageFields& f) {
  out_.haveMachine = f.haveMachine;
  out_.machine = f.machine;
}

void ModuleRecorder::Directory(const ExportDirectoryFields& d, const ViewString&) {
  out_.base = d.base;
  out_.numberOfFunctions = d.numberOfFunctions;
}

// Rows are kept in the order they arrive and must not be sorted here: FindByName's result depends
// on that order.
void ModuleRecorder::NameRow(const ExportNameRow& row) {
  out_.names.emplace_back(std::string(row.name.text, row.name.length), row.index);
}

void ModuleRecorder::Entry(const ExportEntry& e) {
  // The map's key has 32 bits; a larger index would be cut down and overwrite another function's
  // entry.
  if (e.index > UINT32_MAX) return;
  ModuleExports::Function f{e.rva, e.forwarded, std::string()};
  if (e.forwarded) f.forwarder.assign(e.forwarder.text, e.forwarder.length);
  out_.functions[static_cast<uint32_t>(e.index)] = std::move(f);
}

ForwarderParts SplitForwarder(const std::string& forwarder) {
  ForwarderParts parts;
  // The last dot splits, so "a.b.Func" is module "a.b" and name "Func". That module already has a
  // dot and gets no ".dll", while "NTDLL.Func" gives "NTDLL.dll".
  size_t dot = forwarder.rfind('.');
  if (dot == std::string::npos) {
    parts.malformed = true;
    return parts;
  }
  size_t end = dot;
  while (end > 0 && forwarder[end - 1] == ' ') --end;
  parts.module = forwarder.substr(0, end);
  if (parts.module.find('.') == std::string::npos) parts.module += ".dll";
  if (dot + 1 < forwarder.size() && forwarder[dot + 1] == '#') {
    parts.byOrdinal = true;
    parts.ordinal = Atoi(forwarder, dot + 2);
  } else {
    parts.name = forwarder.substr(dot + 1);
  }
  return parts;
}

// Because the array is searched as it stands, a name in an unsorted one can be missed though it is
// there, and among duplicates the first one probed wins. With four names the first probe is (0 +
// 3) / 2 = 1. The bounds are signed because `high` becomes -1 for an empty array or a name before
// the first.
bool FindByName(const ModuleExports& module, const std::string& name, uint16_t* index) {
  int64_t low = 0, high = static_cast<int64_t>(module.names.size()) - 1;
  while (low <= high) {
    int64_t middle = (low + high) / 2;
    const std::string& here = module.names[static_cast<size_t>(middle)].first;
    int order = CompareNames(here.data(), here.size(), name.data(), name.size());
    if (order == 0) {
      *index = module.names[static_cast<size_t>(middle)].second;
      return true;
    }
    if (order > 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return false;
}

ForwarderResolver::ForwarderResolver(Reader reader, std::vector<std::string> folders, SectionReader sections,
                                     Warn warn)
    : reader_(std::move(reader)), folders_(std::move(folders)), sections_(std::move(sections)),
      warn_(std::move(warn)) {
  std::string system = SystemFolder();
  if (!system.empty()) folders_.push_back(system);
}

// A failed read is stored too, as null, so the file is not tried again. The returned pointer stays
// good while more modules are loaded, since each table has its own allocation; Resolve relies on
// this to hold one table while it loads the next.
const ModuleExports* ForwarderResolver::Load(const std::string& path) {
  auto at = loaded_.find(path);
  if (at != loaded_.end()) return at->second.get();
  auto table = std::make_unique<ModuleExports>();
  if (!reader_(path, table.get())) table.reset();
  return (loaded_[path] = std::move(table)).get();
}

bool ForwarderResolver::ReadSchema(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!sections_ || !sections_(path, &bytes)) {
    *error = "no .apiset section";
    return false;
  }
  auto schema = std::make_unique<ApiSetSchema>();
  if (!schema->Parse(bytes, error)) return false;
  // Replaced only once parsing has succeeded, so a failure leaves any earlier schema in place.
  schema_ = std::move(schema);
  return true;
}

bool ForwarderResolver::UseSchema(const std::string& path, std::string* error) {
  // Set even if the read then fails: Schema will not go looking for another file in place of the
  // one named here.
  schemaSought_ = true;
  return ReadSchema(path, error);
}

// The schema apisetschema.dll holds, looked for once, where modules are.
const ApiSetSchema* ForwarderResolver::Schema(const std::string& ownFolder) {
  if (schemaSought_) return schema_.get();
  schemaSought_ = true;
  // An empty table has no machine, so FindFile accepts a schema file built for any machine.
  ModuleExports none;
  std::string path = FindFile(ownFolder, "apisetschema.dll", none);
  std::string error;
  if (!path.empty() && !ReadSchema(path, &error) && warn_) warn_(path, error);
  return schema_.get();
}

// The module a forwarder names, as the loader finds it: an API-set name is
// its host's (the schema's host for the importer, else its default); a path
// is that file (a relative one from the listed file's folder, which the
// loader takes from the current folder); a bare name is looked for in the
// listed file's folder, then each folder in turn, without regard to case; a
// file for another machine is passed over.
const char* ForwarderResolver::Find(const std::string& ownFolder, const std::string& module,
                                    const std::string& importer, const ModuleExports& from, std::string* path) {
  std::string name = module;
  if (IsApiSetName(module)) {
    if (const ApiSetSchema* schema = Schema(ownFolder)) {
      std::string host;
      // With no entry in the schema, the API-set name itself is looked for as a file; an entry
      // without a host ends the chain.
      switch (schema->Find(module, importer, &host)) {
        case ApiSetSchema::Found::kEmpty:
          return "apiset-empty";
        case ApiSetSchema::Found::kHost:
          name = host;
          break;
        case ApiSetSchema::Found::kAbsent:
          break;
      }
    }
  }
  *path = FindFile(ownFolder, name, from);
  return path->empty() ? "no-module" : nullptr;
}

std::string ForwarderResolver::FindFile(const std::string& ownFolder, const std::string& module,
                                        const ModuleExports& from) {
  // Machines are compared only when both are known; an unknown one on either side counts as a
  // match.
  auto fits = [&from](const ModuleExports* m) {
    return m != nullptr && (!from.haveMachine || !m->haveMachine || m->machine == from.machine);
  };
  if (HasFolderPart(module)) {
    std::string path = PathOfForwarderModule(ownFolder, module);
    return fits(Load(path)) ? path : std::string();
  }
  // A file that is no module, or is for another machine, gives an empty string just as a missing
  // one does, so the search goes on to the next folder.
  auto look = [&](const std::string& folder) {
    std::string name = FileInFolder(folder, module);
    if (name.empty()) return std::string();
    std::string path = JoinPath(folder, name);
    return fits(Load(path)) ? path : std::string();
  };
  std::string found = look(ownFolder);
  for (size_t i = 0; found.empty() && i < folders_.size(); ++i) found = look(folders_[i]);
  return found;
}

Resolution ForwarderResolver::Resolve(const std::string& path, const ModuleExports& table,
                                      const std::string& forwarder) {
  // Stays the listed file's folder for the whole chain, while the importer passed to Find changes
  // with each hop.
  const std::string ownFolder = FolderOf(path);
  std::set<std::pair<std::string, uint32_t>> seen;
  const ModuleExports* current = &table;
  std::string currentPath = path;
  std::string text = forwarder;
  for (uint32_t hops = 1;; ++hops) {
    // This forwarder has not been followed yet, so it is not counted: the 257th round reports 256
    // hops.
    if (hops > kMostHops) return Fails("too-long", hops - 1);
    ForwarderParts parts = SplitForwarder(text);
    if (parts.malformed) return Fails("malformed", hops - 1);
    std::string target;
    if (const char* reason = Find(ownFolder, parts.module, FileNameOf(currentPath), *current, &target)) {
      return Fails(reason, hops);
    }
    // Find gives a path only after Load returned a table for it, so this is a lookup of a kept,
    // non-null table.
    const ModuleExports& module = *Load(target);
    uint32_t index = 0;
    const char* missing = parts.byOrdinal ? "no-ordinal" : "no-name";
    if (parts.byOrdinal) {
      // An ordinal below the base wraps to a huge index: ordinal 3 with base 5 gives 4294967294,
      // which the checks below turn into "no-ordinal".
      index = static_cast<uint32_t>(parts.ordinal) - module.base;
    } else {
      uint16_t named = 0;
      if (!FindByName(module, parts.name, &named)) return Fails(missing, hops);
      index = named;
    }
    auto f = module.functions.find(index);
    if (index >= module.numberOfFunctions || f == module.functions.end() || f->second.rva == 0) {
      return Fails(missing, hops);
    }
    if (!f->second.forwarded) {
      Resolution r;
      r.resolved = true;
      r.module = FileNameOf(target);
      r.path = target;
      r.rva = f->second.rva;
      r.hops = hops;
      return r;
    }
    // The starting export is not in the set, so a loop shows when a target repeats: if A's export
    // forwards to B's and that one back to A's, the third hop reaches B's again and reports
    // "cycle" with 3 hops.
    if (!seen.insert({target, index}).second) return Fails("cycle", hops);
    current = &module;
    currentPath = target;
    text = f->second.forwarder;
  }
}
