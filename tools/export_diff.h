// list-exports --diff: what changed from one export table to another, and
// whether a program linked to the old one could break. Either side may come
// from a PE file, a JSON record or a .def (export_model.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "export_model.h"

struct ExportDiff {
  struct Name {
    std::string name;
    uint32_t ordinal, newOrdinal;
  };
  // A forwarder that changed: another target, or forwarding begun or ended
  // (nullopt: the export is the module's own).
  struct Retarget {
    std::string name;  // empty for an export by ordinal alone
    uint32_t ordinal;
    std::optional<std::string> before, after;
  };
  bool ignoreOrdinals = false;
  std::optional<std::pair<uint32_t, uint32_t>> machine;       // when both are known and differ
  std::optional<std::pair<std::string, std::string>> module;  // likewise
  std::vector<Name> removed, added, renumbered;
  std::vector<Retarget> retargeted, retargetedOrdinals;
  std::vector<uint32_t> removedOrdinals, addedOrdinals;

  // What a program linked to the old table could stumble on. A module name
  // is not one: programs load the DLL by its file name, and the loader never
  // reads the directory's Name.
  bool Breaks() const {
    return machine || !removed.empty() || !renumbered.empty() || !retargeted.empty() ||
           !retargetedOrdinals.empty() || !removedOrdinals.empty();
  }
};

// With ignoreOrdinals, a name that moved to another ordinal is no change
// (programs import it by name); exports by ordinal alone are still compared
// by ordinal, since that is all a program has of them.
ExportDiff DiffModels(const ExportModel& before, const ExportModel& after, bool ignoreOrdinals);

// One LF-ended line per change; names demangled in place with `demangle`.
void AppendDiffText(std::string* out, const ExportDiff& diff, bool demangle);
// One JSON object and LF; each name with "demangled" beside it with `demangle`.
void AppendDiffJson(std::string* out, const char* oldPath, const char* newPath, const ExportDiff& diff,
                    bool demangle);
