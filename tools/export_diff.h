// list-exports --diff: what changed from one export table to another, and
// whether a program linked to the old one could break. Either side may come
// from a PE file, a JSON record or a .def (export_model.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "export_model.h"

struct ExportTable;

// One side of --diff as the comparison reads it, over a table recorded from
// a PE file's walk or over a model read from a baseline, without a copy of
// either: its strings are views into the table's pool or the model's
// strings, which outlive it. A side made with no source exports nothing.
class DiffSide {
 public:
  DiffSide() = default;
  explicit DiffSide(const ExportModel& model) : model_(&model) {}
  explicit DiffSide(const ExportTable& table) : table_(&table) {}

  size_t Count() const;
  uint32_t Ordinal(size_t i) const;
  bool OrdinalKnown(size_t i) const;
  uint32_t NameCount(size_t i) const;
  std::string_view Name(size_t i, uint32_t k) const;
  // A PE file's table knows each name's row in its name array.
  bool RowsKnown() const;
  uint32_t Row(size_t i, uint32_t k) const;  // when RowsKnown
  bool Forwarded(size_t i) const;
  std::string_view Forwarder(size_t i) const;  // when Forwarded
  // Code on one side and data on the other, where both sides say which.
  bool KindKnown(size_t i) const;
  bool Data(size_t i) const;

  std::optional<uint32_t> Machine() const;
  std::optional<std::string_view> Module() const;
  bool ViewsKnown() const;  // the source says whether the image is ARM64X
  bool EcViewOnly() const;  // a .def of an ARM64X image's EC view
  bool HasEc() const;
  DiffSide Ec() const;  // when HasEc

 private:
  const ExportModel* model_ = nullptr;
  const ExportTable* table_ = nullptr;
};

struct ExportDiff {
  struct Name {
    std::string name;
    uint32_t ordinal, newOrdinal;
    bool ordinalKnown = true;  // false: from a .def entry without @N
  };
  // A forwarder that changed: another target, or forwarding begun or ended
  // (nullopt: the export is the module's own).
  struct Retarget {
    std::string name;  // empty for an export by ordinal alone
    uint32_t ordinal;
    std::optional<std::string> before, after;
  };
  // An export that turned from code into data or back: a program linked to
  // it calls through a thunk to code, or reads data through __imp_, and
  // either is wrong for the other kind. Known only when both sides say
  // (a record of schema 2 does not), and never for a forwarder.
  struct Rekind {
    std::string name;  // empty for an export by ordinal alone
    uint32_t ordinal;
    bool ordinalKnown;
    bool wasData;
  };
  bool ignoreOrdinals = false;
  std::optional<std::pair<uint32_t, uint32_t>> machine;       // when both are known and differ
  std::optional<std::pair<std::string, std::string>> module;  // likewise
  std::vector<Name> removed, added, renumbered;
  std::vector<Retarget> retargeted, retargetedOrdinals;
  std::vector<Rekind> rekinded, rekindedOrdinals;
  std::vector<uint32_t> removedOrdinals, addedOrdinals;

  // The lines of the text, one a change, and how many of them break.
  size_t Changes() const {
    return (machine ? 1 : 0) + (module ? 1 : 0) + removed.size() + added.size() + renumbered.size() +
           retargeted.size() + retargetedOrdinals.size() + rekinded.size() + rekindedOrdinals.size() +
           removedOrdinals.size() + addedOrdinals.size();
  }
  size_t Breaking() const {
    return (machine ? 1 : 0) + removed.size() + renumbered.size() + retargeted.size() + retargetedOrdinals.size() +
           rekinded.size() + rekindedOrdinals.size() + removedOrdinals.size();
  }

  // What a program linked to the old table could stumble on. A module name
  // is not one: programs load the DLL by its file name, and the loader never
  // reads the directory's Name.
  bool Breaks() const { return Breaking() != 0; }
};

// With ignoreOrdinals, a name that moved to another ordinal is no change
// (programs import it by name); exports by ordinal alone are still compared
// by ordinal, since that is all a program has of them.
// A side's names, each once in strcmp's order with the first export (the
// lowest ordinal) that has it, and its exports in ordinal order, each
// ordinal once: what the merge walks, and what a consumer's imports are
// looked up in. `everyOrdinal`: also the exports whose ordinals the side
// does not know (a .def's entries without @N, at ordinal 0).
struct SideIndex {
  struct NameAt {
    std::string_view name;
    uint32_t at;  // the export
  };
  std::vector<NameAt> names;
  std::vector<uint32_t> ordinals;  // exports

  SideIndex(const DiffSide& side, bool everyOrdinal);
  // The export that has the name, or at the ordinal; -1 for none.
  int64_t FindName(std::string_view name) const;
  int64_t FindOrdinal(uint32_t ordinal) const;

 private:
  const DiffSide* side_;
};

// Both tables' names are compared by a merge of the two sorted once (a
// table whose names come in order already is not sorted), and their
// ordinals likewise: a constant cost a row, and no copy of a name that did
// not change.
ExportDiff DiffSides(const DiffSide& before, const DiffSide& after, bool ignoreOrdinals);
inline ExportDiff DiffModels(const ExportModel& before, const ExportModel& after, bool ignoreOrdinals) {
  return DiffSides(DiffSide(before), DiffSide(after), ignoreOrdinals);
}

// One LF-ended line per change, those that break marked "! " before it, and
// a last line that counts them; names demangled in place with `demangle`.
void AppendDiffText(std::string* out, const ExportDiff& diff, bool demangle);
// The same lines without the last (`AppendDiffSummary` writes it), for a
// comparison of more than one table.
void AppendDiffLines(std::string* out, const ExportDiff& diff, bool demangle);
// "3 changes: 2 break programs linked to OLD, 1 does not"
void AppendDiffSummary(std::string* out, size_t changes, size_t breaking);
// One JSON object and LF; each name with "demangled" beside it with `demangle`.
// With `countedWith` (an ARM64X image's EC view), "breaks", "changes" and
// "breaking" count its changes too.
void AppendDiffJson(std::string* out, const char* oldPath, const char* newPath, const ExportDiff& diff,
                    bool demangle, const ExportDiff* countedWith = nullptr);
