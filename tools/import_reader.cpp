#include "import_reader.h"

#include <utility>

#include "pe_layout.h"
#include "rva.h"

namespace {

constexpr uint32_t kImportDirectory = 1, kBoundImportDirectory = 11, kDelayImportDirectory = 13;

class Reader {
 public:
  Reader(const View& view, ImportList* out) : view_(view), out_(*out) {}

  bool Read() {
    uint32_t lfanew = 0, signature = 0;
    uint16_t magic = 0;
    if (!ReadU32(view_, pe::kDosLfanewOffset, &lfanew) || !ReadU32(view_, lfanew, &signature) ||
        signature != pe::kNtSignature || !ReadU16(view_, uint64_t{lfanew} + pe::kOptionalMagicOffset, &magic)) {
      return false;
    }
    out_.haveMachine = ReadU16(view_, uint64_t{lfanew} + pe::kMachineOffset, &out_.machine);
    plus_ = magic == pe::kOptionalMagicPe32Plus;
    ImageLayout layout = ReadImageLayout(view_, lfanew);
    BuildSectionLookup(view_, layout, &lookup_);
    const uint64_t optional = uint64_t{lfanew} + pe::kOptionalMagicOffset;
    if (plus_) {
      ReadU32(view_, optional + 24, &imageBaseLow_);
      ReadU32(view_, optional + 28, &imageBaseHigh_);
    } else {
      ReadU32(view_, optional + 28, &imageBaseLow_);
    }
    ReadU32(view_, optional + (plus_ ? 108 : 92), &directories_);
    directoryTable_ = layout.exportEntryOffset;  // the data directory's entry 0
    // Work bounded by the file: no real file has more thunks or name bytes
    // than this (each needs its own bytes of file), so a forged table whose
    // descriptors share one long array stops here.
    budget_ = view_.size * 4 + 65536;
    ReadImportDirectory();
    ReadDelayDirectory();
    ReadBoundDirectory();
    return true;
  }

 private:
  bool Directory(uint32_t index, uint32_t* rva, uint32_t* size) {
    *rva = *size = 0;
    if (index >= directories_) return false;
    ReadU32(view_, directoryTable_ + 8 * uint64_t{index}, rva);
    ReadU32(view_, directoryTable_ + 8 * uint64_t{index} + 4, size);
    return *rva != 0;
  }

  void Problem(const std::string& why) {
    if (out_.problem.empty()) out_.problem = why;
  }

  bool Spend(uint64_t cost) {
    if (cost > budget_) {
      Problem("the imports pass what the file can hold");
      return false;
    }
    budget_ -= cost;
    return true;
  }

  bool Name(uint32_t rva, std::string* out) {
    uint64_t at = 0;
    if (!LookupRva(lookup_, rva, &at)) return false;
    ViewString s = ReadString(view_, at);
    if (at + s.length >= view_.size || !Spend(s.length + 1)) return false;  // no NUL before the end
    out->assign(s.text, s.length);
    return true;
  }

  // A thunk array: by ordinal when the top bit is set, else the RVA of a
  // hint and a name (in the old delay form its VA: `nameBias` is the image
  // base's low half then). Ends at a zero thunk.
  void Thunks(uint32_t rva, ImportedModule* module, uint32_t nameBias = 0) {
    uint64_t at = 0;
    if (!LookupRva(lookup_, rva, &at)) {
      Problem("the thunks of " + module->name + " are in no section");
      return;
    }
    const uint64_t size = plus_ ? 8 : 4;
    for (;; at += size) {
      uint32_t low = 0, high = 0;
      if (!ReadU32(view_, at, &low) || (plus_ && !ReadU32(view_, at + 4, &high))) {
        Problem("the thunks of " + module->name + " run past the end of the file");
        return;
      }
      if (low == 0 && high == 0) return;
      if (!Spend(size)) return;
      ImportedFunction f;
      if (plus_ ? (high & 0x80000000u) != 0 : (low & 0x80000000u) != 0) {
        f.byOrdinal = true;
        f.ordinal = static_cast<uint16_t>(low);
      } else {
        uint32_t nameRva = low - nameBias;
        uint64_t hintAt = 0;
        if (!LookupRva(lookup_, nameRva, &hintAt) || !ReadU16(view_, hintAt, &f.hint) || !Name(nameRva + 2, &f.name)) {
          Problem("an import name of " + module->name + " is not in the file");
          return;
        }
      }
      module->functions.push_back(std::move(f));
    }
  }

  void ReadImportDirectory() {
    uint32_t rva = 0, size = 0;
    if (!Directory(kImportDirectory, &rva, &size)) return;
    uint64_t at = 0;
    if (!LookupRva(lookup_, rva, &at)) {
      Problem("the import directory is in no section");
      return;
    }
    for (;; at += 20) {
      uint32_t d[5];
      for (int i = 0; i < 5; ++i) {
        if (!ReadU32(view_, at + 4 * i, &d[i])) {
          Problem("the import directory runs past the end of the file");
          return;
        }
      }
      if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0) return;
      if (!Spend(20)) return;
      ImportedModule module;
      if (!Name(d[3], &module.name)) {
        Problem("an imported module's name is not in the file");
        return;
      }
      // The name table, or the address table where the linker left none.
      Thunks(d[0] != 0 ? d[0] : d[4], &module);
      out_.modules.push_back(std::move(module));
      if (!out_.problem.empty()) return;
    }
  }

  // An RVA of a delay descriptor: the old form holds VAs instead.
  uint32_t DelayRva(uint32_t value, bool rvas) const {
    if (rvas || value == 0 || imageBaseHigh_ != 0) return value;
    return value - imageBaseLow_;
  }

  void ReadDelayDirectory() {
    uint32_t rva = 0, size = 0;
    if (!out_.problem.empty() || !Directory(kDelayImportDirectory, &rva, &size)) return;
    uint64_t at = 0;
    if (!LookupRva(lookup_, rva, &at)) {
      Problem("the delay-import directory is in no section");
      return;
    }
    // As many descriptors as the directory's size holds, or up to an empty
    // one, whichever comes first.
    for (uint64_t k = 0; size == 0 || k < size / 32; ++k, at += 32) {
      uint32_t d[8];
      for (int i = 0; i < 8; ++i) {
        if (!ReadU32(view_, at + 4 * i, &d[i])) {
          Problem("the delay-import directory runs past the end of the file");
          return;
        }
      }
      if (d[1] == 0 && d[4] == 0) return;  // no name, no name table: the end
      if (!Spend(32)) return;
      const bool rvas = (d[0] & 1) != 0;
      ImportedModule module;
      module.delay = true;
      if (!Name(DelayRva(d[1], rvas), &module.name)) {
        Problem("a delay-loaded module's name is not in the file");
        return;
      }
      // Names and ordinals as the import name table gives them; its entries
      // are VAs in the old form too.
      if (rvas) {
        Thunks(d[4], &module);
      } else {
        Thunks(DelayRva(d[4], false), &module, imageBaseLow_);
      }
      out_.modules.push_back(std::move(module));
      if (!out_.problem.empty()) return;
    }
  }

  // Bound imports: {TimeDateStamp, OffsetModuleName u16, forwarder refs u16},
  // each followed by its forwarder refs of 8 bytes; names from the
  // directory's start. The directory lies in the headers as often as not,
  // so it is read by file offset when no section holds it.
  void ReadBoundDirectory() {
    uint32_t rva = 0, size = 0;
    if (!out_.problem.empty() || !Directory(kBoundImportDirectory, &rva, &size)) return;
    uint64_t start = 0;
    if (!LookupRva(lookup_, rva, &start)) start = rva;
    for (uint64_t at = start;;) {
      uint32_t stamp = 0;
      uint16_t nameOffset = 0, refs = 0;
      if (!ReadU32(view_, at, &stamp) || !ReadU16(view_, at + 4, &nameOffset) || !ReadU16(view_, at + 6, &refs)) {
        Problem("the bound-import directory runs past the end of the file");
        return;
      }
      if (stamp == 0 && nameOffset == 0 && refs == 0) return;
      if (!Spend(8 + 8 * uint64_t{refs})) return;
      ViewString s = ReadString(view_, start + nameOffset);
      out_.bound.emplace_back(s.text, s.length);
      at += 8 + 8 * uint64_t{refs};
    }
  }

  const View& view_;
  ImportList& out_;
  SectionLookup lookup_;
  bool plus_ = false;
  uint32_t imageBaseLow_ = 0, imageBaseHigh_ = 0;
  uint32_t directories_ = 0;
  uint64_t directoryTable_ = 0;
  uint64_t budget_ = 0;
};

}  // namespace

bool ReadImports(const View& view, ImportList* out) {
  *out = ImportList();
  return Reader(view, out).Read();
}
