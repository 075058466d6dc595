// The export table as one walk: the image's kind, the directory, the name
// array's rows in their order, and, for consumers that want it, the function
// array in ordinal order with every name that refers to each entry and its
// forwarder. The pane's text is one consumer of the walk; list-exports' JSON,
// CSV and --diff are others, so they can never disagree on what the table holds.
#pragma once

#include <cstdint>

#include "hybrid_view.h"
#include "view.h"

// Where the export directory the headers name is, as far as the file tells.
// Only kNone is an image without exports; every other state but kInFile is
// a directory the headers name and the file does not hold.
enum class ExportDirectoryPlace {
  kInFile,      // its fields from Name on are in the file: the walk starts
  kNone,        // the export entry's RVA is 0 (whatever its Size says)
  kEntryCut,    // the file ends before the export entry's RVA
  kInNoSection, // no section's raw data holds the RVA
  kPastEnd,     // a section holds it, at a place past the file's end
  kCut,         // the directory starts in the file, its fields end past it
};

// What the file header and the optional header say the image is for, and
// the export entry of the data directory as the headers give it (read at
// its fixed place, as the pane reads it, whatever NumberOfRvaAndSizes says).
struct ImageFields {
  bool haveMachine, haveMagic;
  uint16_t machine;  // COFF Machine: 0x14C i386, 0x8664 x64, 0xAA64 ARM64 ...
  uint16_t magic;    // 0x10B PE32, 0x20B PE32+
  bool haveExportRva, haveExportSize;  // the entry's fields are in the file
  uint32_t exportRva, exportSize;
  ExportDirectoryPlace exportDirectory;
};

// IMAGE_EXPORT_DIRECTORY, every field, as the file has it.
struct ExportDirectoryFields {
  uint32_t characteristics, timeDateStamp;
  uint16_t majorVersion, minorVersion;
  uint32_t name;  // RVA of the module's name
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
  // Characteristics of the section whose virtual extent holds the RVA (the
  // one with the highest VirtualAddress at or below it); 0 when none does.
  uint32_t sectionCharacteristics;
};

// What an ARM64X image says of its EC view before that view is walked.
struct EcViewFields {
  EcViewStop stop;  // kNone: the view was made and is walked next
  uint32_t fixups;  // ARM64X fixups applied to make it
};

// How a walk for a consumer of the whole table ended.
enum class WalkEnd {
  kWhole,
  kNamesCut,      // a row's array entries are not in the file before NumberOfNames rows
  kFunctionsCut,  // the function array ends with the file before NumberOfFunctions entries
  kStrings,       // names and forwarders share bytes past what any real table holds
};

class NameOrder;

class ExportVisitor {
 public:
  // False: only the directory and the name rows are walked.
  virtual bool WantsEntries() const = 0;
  // The headers were read (only for consumers of the whole table), before
  // anything else, also when the image has no export directory or the file
  // does not hold it (then the sink is shown "No export information").
  virtual void Image(const ImageFields&) {}
  // The export directory is in the file: the walk starts.
  virtual void Begin() = 0;
  // `module` is the string the Name field names; empty when no section holds it.
  virtual void Directory(const ExportDirectoryFields& fields, const ViewString& module) = 0;
  virtual void NameRow(const ExportNameRow& row) = 0;
  // A visitor whose name rows serve only to tell a NameOrder whether they
  // are in order names it here: the walk then gives that NameOrder each
  // row's name itself, without a call through the visitor for every row.
  virtual NameOrder* OrderOnlyNameRows() { return nullptr; }
  virtual void Entry(const ExportEntry& entry) = 0;
  // Before the first Entry: how the walk of the whole table ends as far as
  // the name rows and the function array's extent tell (kWhole may still
  // become kStrings, when the forwarders pass the walk's budget).
  virtual void Entries(WalkEnd) {}
  // The walk of the whole table got to its end, whole or not.
  virtual void End(WalkEnd) {}
  // Only for an ARM64X image, after the walk of the table its headers name:
  // the visitor that walks the EC view (Image, then Begin ... End, or
  // NoDirectory), or null to leave it. Nothing is walked when `stop` is set.
  virtual ExportVisitor* EcView(const EcViewFields&) { return nullptr; }
  // The EC view has no export directory in the file. (The native view says
  // so through the sink's failure message.)
  virtual void NoDirectory() {}
  // The visitor that the walk's own calls, Begin to Entries, go to: a visitor
  // that only notes the walk's ends (Image, End, EcView, NoDirectory) names
  // the one it passes the rest to, so that each row and export costs one
  // call, not one per visitor in the chain.
  virtual ExportVisitor* Walker() { return this; }

 protected:
  ~ExportVisitor() = default;
};

// A visitor that keeps nothing of the table: a walk made only to learn how
// it ends.
class WalkOnly : public ExportVisitor {
 public:
  bool WantsEntries() const override { return true; }
  void Begin() override {}
  void Directory(const ExportDirectoryFields&, const ViewString&) override {}
  void NameRow(const ExportNameRow&) override {}
  void Entry(const ExportEntry&) override {}
};
