// How many bytes of arguments each exported function of a 32-bit x86 image
// takes off the stack, read from its code alone (--decorate): each function
// is followed from its entry through branches, calls that return and tail
// jumps to its returns. `ret N` says stdcall with N bytes; a plain `ret`
// after reading an argument off the stack says cdecl; ecx or edx read before
// anything writes them, in the straight code from the entry, says fastcall.
// A function that ends only in calls that never return, traps or jumps that
// cannot be followed is left undecided, with the reason. A tail jump through
// the import address table takes the decoration of the imported function,
// which lives in another image (stdcall_resolve.h follows it).
//
// No symbol table, debug data or import library is read: a DLL from Windows
// has none of them. Every byte is read through the view's bounded reads,
// and the work per function and per image is bounded.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "export_table.h"
#include "export_walk.h"
#include "rva.h"
#include "view.h"

enum class Convention : uint8_t {
  kUndecided,
  kStdcall,   // bytes: what ret N pops
  kCdecl,
  kFastcall,  // bytes: the register arguments and what ret N pops
  kPlainRet,  // a plain ret, no argument read seen: stdcall @0 or cdecl, as the image's others
  kImport,    // a tail jump through the import address table: to importModule!importName
};

struct CodeFacts {
  Convention convention = Convention::kUndecided;
  uint32_t bytes = 0;
  const char* why = nullptr;  // kUndecided: why, in a few words
  std::string importModule;   // kImport: the DLL, as the import directory names it
  std::string importName;     // kImport: the function, or empty with importOrdinal
  uint32_t importOrdinal = 0;
};

// Reasons a function is left undecided.
extern const char kNeverReturns[];
extern const char kUnboundedJumpTable[];
extern const char kRegisterJump[];
extern const char kUnreadableCode[];
extern const char kWorkBound[];
extern const char kReturnsDisagree[];
extern const char kFarReturn[];

// Working storage for the analysis of one image, owned outside the guarded
// walk so that a read that faults leaves nothing unowned.
struct CodeAnalysis {
  View view;
  ImageLayout layout;
  SectionLookup lookup;
  uint32_t imageBase = 0;
  std::vector<std::pair<uint32_t, uint64_t>> executable;  // [start, end) RVAs, sorted
  struct Import {
    std::string module, name;
    uint32_t ordinal = 0;
  };
  std::unordered_map<uint32_t, Import> importSlots;  // by the RVA of the IAT slot
  std::string module, name;                          // strings as they are copied out of the view

  struct Callee {
    bool done = false;
    bool returns = true;
    bool popsKnown = false;
    uint32_t pops = 0;
    bool import = false;  // a thunk that jumps into another DLL
  };
  std::unordered_map<uint32_t, Callee> callees;
  struct Path {
    uint32_t rva;
    int32_t esp, ebp;
    bool espKnown, ebpKnown;
    uint8_t boundReg;
    uint32_t bound;
    // A register other than esp and ebp that holds the entry's esp + frame
    // (lea ecx,[esp+4] before the stack is realigned): kNoReg when none.
    uint8_t frameReg;
    int32_t frame;
  };
  struct Level {
    std::vector<Path> work;
    std::unordered_map<uint32_t, bool> seen;
  };
  std::vector<Level> levels;
  uint64_t instructionsLeft = 0;
};

// Reads the headers, the executable sections and the import directory of an
// i386 image in `view`. False when the image is not a PE32 of machine 0x14C.
bool PrepareCodeAnalysis(const View& view, CodeAnalysis* analysis);

// The facts of the function whose code starts at `rva`.
CodeFacts AnalyseFunction(CodeAnalysis* analysis, uint32_t rva);

// A visitor that records the export table (as TableRecorder does) and, at
// the end of the walk, while the view is still mapped, analyses every
// exported function that does not forward. Facts are by ordinal.
struct ImageCodeFacts {
  bool analysed = false;  // an i386 image whose code was read
  std::unordered_map<uint32_t, CodeFacts> byOrdinal;
  std::unordered_map<std::string, uint32_t> ordinalOfName;
  std::unordered_map<uint32_t, std::string> forwarderOf;  // by ordinal
  size_t stdcalls = 0, cdecls = 0;                        // decided, for kPlainRet
};

class CodeFactsRecorder final : public ExportVisitor {
 public:
  // `table` may be null: only the facts are wanted.
  CodeFactsRecorder(ExportTable* table, ImageCodeFacts* facts, CodeAnalysis* work);
  bool WantsEntries() const override { return true; }
  void Image(const ImageFields& fields) override;
  void Begin() override {}
  void Directory(const ExportDirectoryFields& fields, const ViewString& module) override;
  void NameRow(const ExportNameRow&) override {}
  void Entry(const ExportEntry& entry) override;
  void End(WalkEnd end) override;

 private:
  ExportTable unused_;  // the table when the caller wants none
  ExportTable& table_;
  TableRecorder recorder_;
  ImageCodeFacts& facts_;
  CodeAnalysis& work_;
  bool i386_ = false;
};
