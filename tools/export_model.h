// One export table as a .def holds it and as --diff compares it, whichever
// it was read from: a PE file's walk, a JSON line that --format=json wrote,
// or a .def that --format=def wrote. Strings are the file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ModelExport {
  uint32_t ordinal = 0;
  uint32_t rva = 0;                       // 0 when read from a .def
  std::vector<std::string> names;         // in name-array order; empty: by ordinal alone
  std::optional<std::string> forwarder;   // the target, when the entry forwards
  bool data = false;                      // its RVA lies in a section that is not executable
  bool kindKnown = true;                  // false: nothing says code or data (a record of schema 2, an RVA in no section)
  bool ordinalKnown = true;               // false: a .def entry without @N, read for --ignore-ordinals
};

struct ExportModel {
  bool haveDirectory = false;             // false: the file has no export table
  std::optional<std::string> module;      // the directory's Name string; unknown for a .def without LIBRARY
  std::optional<uint32_t> machine;        // COFF Machine; unknown for a .def written by hand
  std::vector<ModelExport> exports;       // in ordinal order
  // Whether the source says if the image is ARM64X (a PE file and a JSON
  // record do; a .def holds one view and does not), and, for one that is,
  // its EC view (one model; empty for every other image).
  bool viewsKnown = false;
  std::vector<ExportModel> ecView;
  // A .def that says it holds an ARM64X image's EC view: this model is that
  // view, and --diff compares it with the other side's EC view.
  bool ecViewOnly = false;
};

// COFF machine numbers people know by name, for text; null when unnamed.
inline const char* MachineName(uint32_t machine) {
  switch (machine) {
    case 0x14C: return "i386";
    case 0x8664: return "x86-64";
    case 0xAA64: return "ARM64";
    case 0x1C4: return "ARMv7 (Thumb-2)";
    case 0x1C0: return "ARM";
    case 0x200: return "IA-64";
    case 0xA641: return "ARM64EC";
    default: return nullptr;
  }
}

struct ExportTable;
// The model of a table recorded from a PE file's walk.
ExportModel ModelOf(const ExportTable& table);
