// Where the loader ends a forwarder: the chain of forwarders followed
// through the DLLs they name, by the loader's own rules (docs/list-exports.md,
// "Where forwarders land"). Each target file is read once per run, through a
// reader the caller gives (the lister's own inspection of a file).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apiset_schema.h"
#include "export_walk.h"

// One module's export table as the loader looks things up in it: the name
// array in its own order, the function array's entries that were read.
struct ModuleExports {
  bool haveMachine = false;
  uint16_t machine = 0;
  uint32_t base = 0, numberOfFunctions = 0;
  std::vector<std::pair<std::string, uint16_t>> names;  // name array order
  struct Function {
    uint32_t rva;
    bool forwarded;
    std::string forwarder;
  };
  std::map<uint32_t, Function> functions;  // by index
};

// Records a walk into a ModuleExports, copying the strings out of the view.
class ModuleRecorder final : public ExportVisitor {
 public:
  explicit ModuleRecorder(ModuleExports* out) : out_(*out) {}
  bool WantsEntries() const override { return true; }
  void Image(const ImageFields& fields) override;
  void Begin() override {}
  void Directory(const ExportDirectoryFields& fields, const ViewString& module) override;
  void NameRow(const ExportNameRow& row) override;
  void Entry(const ExportEntry& entry) override;

 private:
  ModuleExports& out_;
};

struct Resolution {
  bool resolved = false;
  std::string module;  // the file name of the module where the chain ends
  std::string path;    // that file as it was opened
  uint32_t rva = 0;
  uint32_t hops = 0;   // forwarders followed: 1 when the first target holds the code
  const char* reason = nullptr;  // when not resolved: no-module, no-name, ...
};

// The split of a forwarder string as the loader makes it.
struct ForwarderParts {
  bool malformed = false;  // no dot: the loader cannot split it
  std::string module;      // trailing spaces dropped, ".dll" added when it has no dot
  bool byOrdinal = false;
  int32_t ordinal = 0;     // "#N" read as C's atoi reads N
  std::string name;
};
ForwarderParts SplitForwarder(const std::string& forwarder);

// The index a binary search with strcmp finds `name` at, as the loader
// searches the name array; false when the search misses it.
bool FindByName(const ModuleExports& module, const std::string& name, uint16_t* index);

class ForwarderResolver {
 public:
  // Reads the table of the file at `path`; false when the file is not a
  // module the loader would load (missing, not a PE).
  using Reader = std::function<bool(const std::string& path, ModuleExports* out)>;

  // The .apiset section of the file at `path`; false when it has none or
  // cannot be read.
  using SectionReader = std::function<bool(const std::string& path, std::vector<uint8_t>* out)>;
  // Said once per schema that cannot be used.
  using Warn = std::function<void(const std::string& path, const std::string& why)>;

  // `folders`: where a module named without a path is looked for, after
  // the listed file's own folder, in order.
  ForwarderResolver(Reader reader, std::vector<std::string> folders, SectionReader sections = nullptr,
                    Warn warn = nullptr);

  // The API-set schema to use instead of the apisetschema.dll found beside
  // the files; false with the reason when it cannot be used.
  bool UseSchema(const std::string& path, std::string* error);

  // The table of the file at `path`, read the first time it is asked for
  // (as a listed file or a target) and kept for the run; null when it is
  // no module.
  const ModuleExports* Load(const std::string& path);

  // Where `forwarder`, a forwarder of the file at `path` (machine `machine`
  // when known), ends.
  Resolution Resolve(const std::string& path, const ModuleExports& table, const std::string& forwarder);

  // The schema named by UseSchema, or the apisetschema.dll found from
  // `ownFolder` the first time one is asked for; null when there is none.
  const ApiSetSchema* Schema(const std::string& ownFolder);

 private:
  // The file of the module a forwarder in `importer` names; null, or the reason it fails.
  const char* Find(const std::string& ownFolder, const std::string& module, const std::string& importer,
                   const ModuleExports& from, std::string* path);
  std::string FindFile(const std::string& ownFolder, const std::string& module, const ModuleExports& from);
  bool ReadSchema(const std::string& path, std::string* error);

  Reader reader_;
  std::vector<std::string> folders_;
  std::map<std::string, std::unique_ptr<ModuleExports>> loaded_;  // by path; null: not a module
  SectionReader sections_;
  Warn warn_;
  bool schemaSought_ = false;
  std::unique_ptr<ApiSetSchema> schema_;
};

// Path helpers, one file per platform.
std::string FolderOf(const std::string& path);  // "." for a bare name
std::string FileNameOf(const std::string& path);
std::string JoinPath(const std::string& folder, const std::string& name);
bool HasFolderPart(const std::string& name);
// The file in `folder` whose name is `name` without regard to ASCII case, as
// the platform's loader matches module names; empty when none.
std::string FileInFolder(const std::string& folder, const std::string& name);
// A path named in a forwarder, as this platform opens it; a relative one is
// taken from `folder`, the listed file's.
std::string PathOfForwarderModule(const std::string& folder, const std::string& module);
// The system folder searched last (empty where there is none).
std::string SystemFolder();
