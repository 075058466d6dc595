// What an export is, as the structured formats say it: the module's code, its
// data, or a forwarder; and a forwarder's target split as the loader splits
// it. One place for the rules, so the .def's DATA, the JSON's and the CSV's
// kind never disagree.
#pragma once

#include <cstddef>
#include <cstdint>

enum class ExportKind { kCode, kData, kForwarder };

// Data: not forwarded, and the section holding the RVA (see ExportEntry) does
// not execute. An RVA in no section says nothing of what it is: code.
// Inline: every export of every structured listing asks it.
inline ExportKind KindOf(bool forwarded, uint32_t sectionCharacteristics) {
  constexpr uint32_t kSectionExecutes = 0x20000000;  // IMAGE_SCN_MEM_EXECUTE: code may run there
  if (forwarded) return ExportKind::kForwarder;
  if (sectionCharacteristics != 0 && (sectionCharacteristics & kSectionExecutes) == 0) return ExportKind::kData;
  return ExportKind::kCode;
}
const char* KindName(ExportKind kind);  // "code", "data", "forwarder"

// A forwarder "MODULE.NAME" or "MODULE.#N", split at its last dot (a module
// part may hold dots of its own: "api-ms-win-core-x-l1-1-0.Func"). After the
// dot, '#' makes the rest an ordinal, read as C's atoi reads it (white space,
// a sign, the decimal digits up to the first other byte; "#1x" is 1, "#x" is
// 0), held to a 32-bit int. A target without a dot has no parts.
struct ForwarderParts {
  bool split = false;  // false: no dot
  const char* module = nullptr;
  size_t moduleLength = 0;
  bool byOrdinal = false;
  const char* name = nullptr;  // when split and not by ordinal
  size_t nameLength = 0;
  int32_t ordinal = 0;  // when by ordinal
};

ForwarderParts SplitForwarder(const char* bytes, size_t length);
