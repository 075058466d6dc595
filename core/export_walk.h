// The export table as one walk: the directory, the name array's rows in
// their order, and, for consumers that want it, the function array in
// ordinal order with every name that refers to each entry and its forwarder.
// The pane's text is one consumer of the walk; list-exports' JSON, CSV and
// --diff are others, so they can never disagree on what the table holds.
#pragma once

#include <cstdint>

#include "view.h"

struct ExportDirectoryFields {
  ViewString module;  // the Name field's string; empty when no section holds it
  uint32_t base, numberOfFunctions, numberOfNames;
  uint32_t addressOfFunctions, addressOfNames, addressOfNameOrdinals;
};

// One row of the name array as the pane shows it: the function array's entry
// at the row's index, index + Base (32 bits), and the name.
struct ExportNameRow {
  uint32_t row;  // position in the name array
  uint16_t index;
  uint32_t functionRva;
  ViewString name;
};

// One export in ordinal order: a non-zero entry of the function array, or
// an entry that a shown name row refers to (see DECISIONS.md).
struct ExportEntry {
  uint64_t index;
  uint32_t ordinal;  // index + Base, 32 bits, as the pane computes it
  uint32_t rva;
  const ExportNameRow* names;  // the rows that refer to it, in name-array order
  uint32_t nameCount;
  bool forwarded;  // the RVA lies inside the export directory
  ViewString forwarder;
};

class ExportVisitor {
 public:
  // False: only the directory and the name rows are walked.
  virtual bool WantsEntries() const = 0;
  // The export directory is in the file: the walk starts.
  virtual void Begin() = 0;
  virtual void Directory(const ExportDirectoryFields& fields) = 0;
  virtual void NameRow(const ExportNameRow& row) = 0;
  virtual void Entry(const ExportEntry& entry) = 0;

 protected:
  ~ExportVisitor() = default;
};
