#include "stdcall_bytes.h"

#include <algorithm>
#include <cstdint>

#include "inspection.h"
#include "pe_layout.h"
#include "x86_decode.h"

const char kNeverReturns[] = "never returns";
const char kUnboundedJumpTable[] = "a jump table it cannot bound";
const char kRegisterJump[] = "a jump through a register or memory it cannot follow";
const char kUnreadableCode[] = "code it cannot read";
const char kWorkBound[] = "more code than the bound of work";
const char kReturnsDisagree[] = "returns that pop different byte counts";
const char kFarReturn[] = "a far return";

namespace {

// Work bounds: instructions followed per function (its callees' own walks
// come out of theirs), how deep calls are followed to learn whether they
// return, and instructions per image, so that a forged image costs no more
// than a large real one.
constexpr uint32_t kInstructionsPerFunction = 8192;
constexpr size_t kCallDepth = 6;
constexpr uint64_t kInstructionsPerImage = uint64_t{1} << 25;
constexpr uint32_t kJumpTableEntries = 1024;
constexpr uint32_t kImportsPerImage = 1u << 16;
constexpr uint32_t kFastcallScan = 48;

constexpr uint64_t kImageBaseOffset = 4 + 20 + 28;   // OptionalHeader.ImageBase (PE32)
constexpr uint64_t kImportEntryOffset = 4 + 20 + 104;  // DataDirectory[1]
constexpr uint64_t kImportDescriptorSize = 20;

bool DataAt(const CodeAnalysis& a, uint32_t rva, uint64_t* offset) { return LookupRva(a.lookup, rva, offset); }

bool Executes(const CodeAnalysis& a, uint32_t rva) {
  auto it = std::upper_bound(a.executable.begin(), a.executable.end(), std::make_pair(rva, ~uint64_t{0}));
  if (it == a.executable.begin()) return false;
  --it;
  return rva >= it->first && rva < it->second;
}

// The image's virtual address as an RVA, when it lies in the image.
bool RvaOfAddress(const CodeAnalysis& a, uint32_t address, uint32_t* rva) {
  if (address < a.imageBase) return false;
  *rva = address - a.imageBase;
  return true;
}

// The string at `rva` (up to 4 KiB of it), copied into `*into`: room is made
// first, from the program's own memory, so that a read of the view that
// faults while the bytes are copied leaves no allocation unowned. False when
// no section holds it or it is empty.
bool CopyString(const CodeAnalysis& a, uint32_t rva, std::string* into) {
  uint64_t offset = 0;
  if (!DataAt(a, rva, &offset)) return false;
  ViewString s = ReadString(a.view, offset);
  size_t n = std::min<size_t>(s.length, 4096);
  if (n == 0) return false;
  into->reserve(n);
  into->assign(s.text, n);
  return true;
}

void ReadImports(CodeAnalysis* a) {
  uint32_t dirRva = 0;
  if (!ReadU32(a->view, a->layout.ntOffset + kImportEntryOffset, &dirRva) || dirRva == 0) return;
  uint64_t at = 0;
  if (!DataAt(*a, dirRva, &at)) return;
  uint32_t slots = 0;
  for (uint64_t d = at; ViewHas(a->view, d, kImportDescriptorSize); d += kImportDescriptorSize) {
    uint32_t lookupRva = 0, nameRva = 0, firstThunk = 0;
    ReadU32(a->view, d, &lookupRva);
    ReadU32(a->view, d + 12, &nameRva);
    ReadU32(a->view, d + 16, &firstThunk);
    if (nameRva == 0 && firstThunk == 0) break;
    uint64_t table = 0;
    if (!CopyString(*a, nameRva, &a->module) || !DataAt(*a, lookupRva != 0 ? lookupRva : firstThunk, &table)) {
      continue;
    }
    for (uint32_t i = 0;; ++i) {
      uint32_t entry = 0;
      if (++slots > kImportsPerImage || !ReadU32(a->view, table + uint64_t{i} * 4, &entry) || entry == 0) break;
      uint32_t slotRva = firstThunk + i * 4;
      if (entry & 0x80000000u) {
        if ((entry & 0xFFFF) == 0) continue;  // no function has ordinal 0
        CodeAnalysis::Import& import = a->importSlots[slotRva];
        import.module = a->module;
        import.name.clear();
        import.ordinal = entry & 0xFFFF;
      } else if (CopyString(*a, entry + 2, &a->name)) {
        CodeAnalysis::Import& import = a->importSlots[slotRva];
        import.module = a->module;
        import.name = a->name;
        import.ordinal = 0;
      }
    }
    if (slots > kImportsPerImage) break;
  }
}

struct Summary {
  bool returns = false;  // a ret was reached
  bool retsAgree = true;
  uint32_t retBytes = 0;
  bool argumentRead = false;
  bool importTail = false;
  bool importsAgree = true;
  uint32_t importSlot = 0;
  const char* unresolved = nullptr;  // a path that could not be followed, and why
  bool popsKnown = true;             // every ret reached with a known stack
};

Summary Explore(CodeAnalysis* a, uint32_t entry, size_t depth);

// Padding (or int3) right after a call into another DLL: the compiler put
// nothing after the call, which does not come back (ExitThread and the
// like), and what follows is the next function. A function of the image's
// own is asked instead whether it returns.
bool PaddingAt(const CodeAnalysis& a, uint32_t rva) {
  uint64_t at = 0;
  if (!Executes(a, rva) || !DataAt(a, rva, &at)) return false;
  X86Insn insn = DecodeX86(a.view.base + at, static_cast<size_t>(std::min<uint64_t>(a.view.size - at, 15)), rva);
  return insn.padding || insn.breakpoint;
}

// call [slot] through the import address table
bool ImportCall(const CodeAnalysis& a, const X86Insn& insn) {
  uint32_t slot = 0;
  return insn.memory && insn.base == kNoReg && insn.index == kNoReg &&
         RvaOfAddress(a, static_cast<uint32_t>(insn.displacement), &slot) && a.importSlots.count(slot) != 0;
}

// A stack position a function of real code reaches (within 256 MiB of its
// entry's esp); past that, as forged code makes it, the stack is not followed.
void Place(int32_t* position, int64_t value, bool* known) {
  constexpr int64_t kReach = int64_t{1} << 28;
  if (value < -kReach || value > kReach) {
    *known = false;
    value = 0;
  }
  *position = static_cast<int32_t>(value);
}

// Whether the function at `target` returns, and what it pops, learnt once.
CodeAnalysis::Callee CalleeAt(CodeAnalysis* a, uint32_t target, size_t depth) {
  auto found = a->callees.find(target);
  if (found != a->callees.end()) return found->second;  // done, or being walked: a recursion returns
  if (depth >= kCallDepth) return CodeAnalysis::Callee{};
  a->callees[target] = CodeAnalysis::Callee{};
  Summary s = Explore(a, target, depth);
  CodeAnalysis::Callee c;
  c.done = true;
  c.returns = s.returns || s.importTail || s.unresolved != nullptr;
  c.popsKnown = s.returns && s.retsAgree && !s.importTail && s.unresolved == nullptr;
  c.pops = s.retBytes;
  c.import = s.importTail && !s.returns;
  a->callees[target] = c;
  return c;
}

void Note(const char** reason, const char* why) {
  if (*reason == nullptr) *reason = why;
}

Summary Explore(CodeAnalysis* a, uint32_t entry, size_t depth) {
  Summary s;
  if (a->levels.size() <= depth) a->levels.resize(depth + 1);
  // This level's storage; deeper calls use the next ones, so no reference
  // into `levels` is held across a call.
  a->levels[depth].work.clear();
  a->levels[depth].seen.clear();
  a->levels[depth].work.push_back({entry, 0, 0, true, false, kNoReg, 0, kNoReg, 0});
  uint32_t budget = kInstructionsPerFunction;
  while (!a->levels[depth].work.empty()) {
    CodeAnalysis::Path p = a->levels[depth].work.back();
    a->levels[depth].work.pop_back();
    for (;;) {
      if (!a->levels[depth].seen.emplace(p.rva, true).second) break;
      if (budget == 0 || a->instructionsLeft == 0) {
        Note(&s.unresolved, kWorkBound);
        a->levels[depth].work.clear();
        break;
      }
      --budget;
      --a->instructionsLeft;
      uint64_t offset = 0;
      if (!Executes(*a, p.rva) || !DataAt(*a, p.rva, &offset)) {
        Note(&s.unresolved, kUnreadableCode);
        break;
      }
      uint64_t room = a->view.size - offset;
      X86Insn insn = DecodeX86(a->view.base + offset, static_cast<size_t>(std::min<uint64_t>(room, 15)), p.rva);
      if (insn.flow == X86Flow::kInvalid) {
        Note(&s.unresolved, kUnreadableCode);
        break;
      }
      // An operand at or past the caller's arguments (the return address is
      // at the entry's esp).
      // An operand at or past the caller's arguments (the return address is
      // at the entry's esp). lea reads nothing; it may set the frame register.
      bool known = false;
      int64_t at = 0;
      if (insn.memory && insn.base == kEsp && p.espKnown) {
        known = true;
        at = int64_t{p.esp} + insn.displacement;
      } else if (insn.memory && insn.base == kEbp && p.ebpKnown) {
        known = true;
        at = int64_t{p.ebp} + insn.displacement;
      } else if (insn.memory && insn.base != kNoReg && insn.base == p.frameReg) {
        known = true;
        at = int64_t{p.frame} + insn.displacement;
      }
      if (known && insn.index == kNoReg && !insn.lea && at >= 4) s.argumentRead = true;
      if (p.frameReg != kNoReg && insn.immReg == p.frameReg) {
        bool stays = true;
        Place(&p.frame, int64_t{p.frame} + insn.immAdd, &stays);
        if (!stays) p.frameReg = kNoReg;
      } else if (p.frameReg != kNoReg && (insn.regsWritten & (1u << p.frameReg)) != 0) {
        p.frameReg = kNoReg;
      }
      if (!insn.regsKnown) p.frameReg = kNoReg;
      if (insn.lea && known && insn.index == kNoReg && insn.leaReg != kEsp && insn.leaReg != kEbp &&
          at >= INT32_MIN && at <= INT32_MAX) {
        p.frameReg = insn.leaReg;
        p.frame = static_cast<int32_t>(at);
      }
      // The stack, as the instruction leaves it.
      if (insn.espUnknown) p.espKnown = false;
      Place(&p.esp, int64_t{p.esp} + insn.espChange, &p.espKnown);
      if (insn.ebpFromEsp) {
        p.ebp = p.esp;
        p.ebpKnown = p.espKnown;
      } else if (insn.espFromEbp) {
        p.esp = p.ebp;
        p.espKnown = p.ebpKnown;
      } else if (insn.leaEspFromEbp) {
        p.espKnown = p.ebpKnown;
        Place(&p.esp, int64_t{p.ebp} + insn.displacement, &p.espKnown);
      } else if (insn.leave) {
        p.espKnown = p.ebpKnown;
        Place(&p.esp, int64_t{p.ebp} + 4, &p.espKnown);
        p.ebpKnown = false;
      } else if (insn.ebpWritten) {
        p.ebpKnown = false;
      }
      if (p.boundReg != kNoReg && (insn.regsWritten & (1u << p.boundReg)) != 0) p.boundReg = kNoReg;
      if (insn.cmpReg != kNoReg && insn.cmpImm < kJumpTableEntries) {
        p.boundReg = insn.cmpReg;
        p.bound = insn.cmpImm + 1;
      }
      const uint32_t next = p.rva + insn.length;
      bool goesOn = true;
      switch (insn.flow) {
        case X86Flow::kNext:
          if (!insn.regsKnown && insn.cmpReg == kNoReg) p.boundReg = kNoReg;
          break;
        case X86Flow::kRet:
          if (s.returns && s.retBytes != insn.retBytes) s.retsAgree = false;
          s.returns = true;
          s.retBytes = insn.retBytes;
          if (!p.espKnown) s.popsKnown = false;
          goesOn = false;
          break;
        case X86Flow::kFarRet:
          Note(&s.unresolved, kFarReturn);
          goesOn = false;
          break;
        case X86Flow::kTrap: {
          // int3 then ret: a breakpoint that returns when the debugger goes
          // on (DebugBreak). Any other int3 is padding after code that does
          // not come back.
          uint64_t nextAt = 0;
          goesOn = false;
          if (insn.breakpoint && DataAt(*a, next, &nextAt) && Executes(*a, next)) {
            X86Insn after = DecodeX86(a->view.base + nextAt, static_cast<size_t>(std::min<uint64_t>(a->view.size - nextAt, 15)),
                                      next);
            goesOn = after.flow == X86Flow::kRet;
          }
          break;
        }
        case X86Flow::kInvalid:
          goesOn = false;
          break;
        case X86Flow::kJump:
          p.rva = insn.target;
          continue;
        case X86Flow::kBranch: {
          CodeAnalysis::Path taken = p;
          taken.rva = insn.target;
          taken.boundReg = kNoReg;
          a->levels[depth].work.push_back(taken);
          if (!insn.jumpIfAbove) p.boundReg = kNoReg;
          break;
        }
        case X86Flow::kCall: {
          if (insn.target == next) {  // call $+5: its own address onto the stack
            Place(&p.esp, int64_t{p.esp} - 4, &p.espKnown);
            break;
          }
          CodeAnalysis::Callee c = CalleeAt(a, insn.target, depth + 1);
          if (!c.returns || (c.import && PaddingAt(*a, next))) {
            goesOn = false;
            break;
          }
          p.frameReg = kNoReg;  // a call may change any of eax, ecx, edx
          if (c.done && c.popsKnown) {
            Place(&p.esp, int64_t{p.esp} + c.pops, &p.espKnown);
          } else {
            p.espKnown = false;
          }
          p.boundReg = kNoReg;
          break;
        }
        case X86Flow::kCallIndirect:
          if (ImportCall(*a, insn) && PaddingAt(*a, next)) {
            goesOn = false;
            break;
          }
          p.frameReg = kNoReg;
          p.espKnown = false;  // an imported function pops what it pops
          p.boundReg = kNoReg;
          break;
        case X86Flow::kJumpIndirect: {
          goesOn = false;
          if (insn.memory && insn.base == kNoReg && insn.index == kNoReg) {
            uint32_t slot = 0;
            if (RvaOfAddress(*a, static_cast<uint32_t>(insn.displacement), &slot) && a->importSlots.count(slot) != 0) {
              if (s.importTail && s.importSlot != slot) s.importsAgree = false;
              s.importTail = true;
              s.importSlot = slot;
              break;
            }
            Note(&s.unresolved, kRegisterJump);
            break;
          }
          if (insn.memory && insn.base == kNoReg && insn.index != kNoReg && insn.scale == 4 &&
              p.boundReg == insn.index) {
            uint32_t table = 0;
            uint64_t tableAt = 0;
            if (!RvaOfAddress(*a, static_cast<uint32_t>(insn.displacement), &table) || !DataAt(*a, table, &tableAt)) {
              Note(&s.unresolved, kUnboundedJumpTable);
              break;
            }
            for (uint32_t i = 0; i < p.bound; ++i) {
              uint32_t address = 0, target = 0;
              if (!ReadU32(a->view, tableAt + uint64_t{i} * 4, &address) || !RvaOfAddress(*a, address, &target) ||
                  !Executes(*a, target)) {
                Note(&s.unresolved, kUnboundedJumpTable);
                break;
              }
              CodeAnalysis::Path arm = p;
              arm.rva = target;
              arm.boundReg = kNoReg;
              a->levels[depth].work.push_back(arm);
            }
            break;
          }
          Note(&s.unresolved, insn.memory && insn.index != kNoReg ? kUnboundedJumpTable : kRegisterJump);
          break;
        }
      }
      if (!goesOn) break;
      p.rva = next;
    }
  }
  return s;
}

// ecx and edx read before anything writes them, in the straight code from
// the entry: the register arguments of fastcall. Returns their bytes.
uint32_t RegisterArgumentBytes(CodeAnalysis* a, uint32_t rva) {
  uint8_t written = 0;
  bool ecx = false, edx = false;
  constexpr unsigned kCalleeSaved = (1u << kEbx) | (1u << kEsi) | (1u << kEdi);
  for (uint32_t n = 0; n < kFastcallScan; ++n) {
    uint64_t offset = 0;
    if (!Executes(*a, rva) || !DataAt(*a, rva, &offset)) break;
    uint64_t room = a->view.size - offset;
    X86Insn insn = DecodeX86(a->view.base + offset, static_cast<size_t>(std::min<uint64_t>(room, 15)), rva);
    if (insn.flow == X86Flow::kInvalid || !insn.regsKnown) break;
    // Code that stores the caller's ebx, esi or edi into memory is saving
    // the registers (a context capture), whatever it does with ecx and edx.
    if (insn.storedReg != kNoReg && (kCalleeSaved & (1u << insn.storedReg) & ~unsigned{written}) != 0) return 0;
    uint8_t fresh = insn.regsRead & static_cast<uint8_t>(~written);
    if (fresh & (1u << kEcx)) ecx = true;
    if (fresh & (1u << kEdx)) edx = true;
    written |= insn.regsWritten;
    if (insn.flow == X86Flow::kJump) {
      rva = insn.target;
      continue;
    }
    if (insn.flow != X86Flow::kNext) break;
    rva += insn.length;
  }
  if (edx) return 8;
  return ecx ? 4 : 0;
}

}  // namespace

bool PrepareCodeAnalysis(const View& view, CodeAnalysis* a) {
  a->view = view;
  a->executable.clear();
  a->importSlots.clear();
  a->callees.clear();
  a->instructionsLeft = kInstructionsPerImage;
  uint32_t lfanew = 0;
  uint16_t machine = 0, magic = 0;
  if (!ReadU32(view, pe::kDosLfanewOffset, &lfanew) || !ReadU16(view, lfanew + pe::kMachineOffset, &machine) ||
      !ReadU16(view, lfanew + pe::kOptionalMagicOffset, &magic) || machine != 0x14C || magic != 0x10B ||
      !ReadU32(view, lfanew + kImageBaseOffset, &a->imageBase)) {
    return false;
  }
  a->layout = ReadImageLayout(view, lfanew);
  BuildSectionLookup(view, a->layout, &a->lookup);
  for (uint32_t i = 0; i < a->layout.sectionCount; ++i) {
    uint64_t h = a->layout.sectionTableOffset + uint64_t{i} * pe::kSectionHeaderSize;
    uint32_t virtualSize = 0, va = 0, rawSize = 0, characteristics = 0;
    if (!ReadU32(view, h + pe::kSectionCharacteristics, &characteristics)) break;
    ReadU32(view, h + pe::kSectionVirtualSize, &virtualSize);
    ReadU32(view, h + pe::kSectionVirtualAddress, &va);
    ReadU32(view, h + pe::kSectionSizeOfRawData, &rawSize);
    if ((characteristics & pe::kSectionMemExecute) == 0) continue;
    a->executable.emplace_back(va, uint64_t{va} + std::max(virtualSize, rawSize));
  }
  std::sort(a->executable.begin(), a->executable.end());
  ReadImports(a);
  return true;
}

CodeFacts AnalyseFunction(CodeAnalysis* a, uint32_t rva) {
  CodeFacts f;
  Summary s = Explore(a, rva, 0);
  if (s.returns && !s.retsAgree) {
    f.why = kReturnsDisagree;
    return f;
  }
  if (s.returns) {
    uint32_t registers = RegisterArgumentBytes(a, rva);
    if (registers != 0) {
      f.convention = Convention::kFastcall;
      f.bytes = s.retBytes == 0 ? registers : 8 + s.retBytes;
    } else if (s.retBytes != 0) {
      f.convention = Convention::kStdcall;
      f.bytes = s.retBytes;
    } else {
      f.convention = s.argumentRead ? Convention::kCdecl : Convention::kPlainRet;
    }
    return f;
  }
  if (s.importTail && s.importsAgree) {
    const CodeAnalysis::Import& import = a->importSlots[s.importSlot];
    f.convention = Convention::kImport;
    f.importModule = import.module;
    f.importName = import.name;
    f.importOrdinal = import.ordinal;
    return f;
  }
  f.why = s.unresolved != nullptr ? s.unresolved : kNeverReturns;
  return f;
}

CodeFactsRecorder::CodeFactsRecorder(ExportTable* table, ImageCodeFacts* facts, CodeAnalysis* work)
    : table_(table != nullptr ? *table : unused_), recorder_(&table_), facts_(*facts), work_(*work) {}

void CodeFactsRecorder::Image(const ImageFields& fields) {
  recorder_.Image(fields);
  i386_ = fields.haveMachine && fields.machine == 0x14C && fields.haveMagic && fields.magic == 0x10B;
}

void CodeFactsRecorder::Directory(const ExportDirectoryFields& fields, const ViewString& module) {
  recorder_.Directory(fields, module);
}

void CodeFactsRecorder::Entry(const ExportEntry& entry) { recorder_.Entry(entry); }

void CodeFactsRecorder::End(WalkEnd end) {
  recorder_.End(end);
  // Names and forwarders from the recorded table, which holds copies: only
  // the code is read from the view from here on.
  for (const RecordedExport& e : table_.exports) {
    for (uint32_t i = 0; i < e.nameCount; ++i) {
      const auto& [at, length] = table_.names[e.firstName + i];
      facts_.ordinalOfName.emplace(table_.String(at, length), e.ordinal);
    }
    if (e.forwarded) facts_.forwarderOf[e.ordinal] = table_.String(e.forwarderAt, e.forwarderLength);
  }
  if (!i386_) return;
  View view{gInspection.ViewBase, gInspection.ViewSize};
  ViewHas(view, 0, view.size);  // a file being read: all of it, as the decoder reads code bytes directly
  if (!PrepareCodeAnalysis(view, &work_)) return;
  facts_.analysed = true;
  for (const RecordedExport& e : table_.exports) {
    if (e.forwarded || (e.sectionCharacteristics & pe::kSectionMemExecute) == 0) continue;
    CodeFacts f = AnalyseFunction(&work_, e.rva);
    if (f.convention == Convention::kStdcall || f.convention == Convention::kFastcall) ++facts_.stdcalls;
    if (f.convention == Convention::kCdecl) ++facts_.cdecls;
    facts_.byOrdinal[e.ordinal] = std::move(f);
  }
}
