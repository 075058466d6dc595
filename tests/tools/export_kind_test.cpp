/*
 * Checks how an export is classed and how a forwarder's target string is taken apart. Both tests
 * run a local table of inputs through KindOf or SplitForwarder, compare the result with the
 * expected columns and print the input when a row fails. The tables share no state, so a row can
 * be added to either one alone.
 */
#include "export_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The forwarder flag outranks the section: 0x40000040 gives kData for a plain export and
// kForwarder for a forwarded one. Without the flag the execute bit 0x20000000 decides, set in
// 0x60000020 and 0xE0000020; characteristics of 0 lack it too, yet give kCode.
TEST(ExportKind, ForwarderThenDataWhereTheSectionDoesNotExecute) {
  struct Case {
    bool forwarded;
    uint32_t characteristics;
    ExportKind kind;
  } cases[] = {
      {false, 0x60000020, ExportKind::kCode},       // .text
      {false, 0x40000040, ExportKind::kData},       // .rdata
      {false, 0xC0000040, ExportKind::kData},       // .data
      {false, 0, ExportKind::kCode},                // in no section: nothing known, not marked
      {true, 0x40000040, ExportKind::kForwarder},   // a forwarder's string lies in data
      {false, 0xE0000020, ExportKind::kCode},       // writable code
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindOf(c.forwarded, c.characteristics), c.kind) << std::hex << c.characteristics;
  }
  EXPECT_STREQ(KindName(ExportKind::kData), "data");
}

// The ordinal stops at the int32_t limits instead of wrapping, and a '#' with no digits after it
// still splits, with ordinal 0.
TEST(ExportKind, AForwarderIsSplitAtItsLastDotAndHashIsAnOrdinalAsAtoiReadsIt) {
  struct Case {
    const char* target;
    bool split;
    const char* module;
    bool byOrdinal;
    const char* name;
    int32_t ordinal;
  } cases[] = {
      {"NTDLL.RtlAllocateHeap", true, "NTDLL", false, "RtlAllocateHeap", 0},
      {"api-ms-win-core-x-l1-1-0.dll.Func", true, "api-ms-win-core-x-l1-1-0.dll", false, "Func", 0},
      {"krnl386.exe16.VxDCall0", true, "krnl386.exe16", false, "VxDCall0", 0},
      {"other.#5", true, "other", true, "", 5},
      {"other.#1x", true, "other", true, "", 1},
      {"other.#x", true, "other", true, "", 0},
      {"other.#", true, "other", true, "", 0},
      {"other.#-3", true, "other", true, "", -3},
      {"other.# \t+12", true, "other", true, "", 12},
      {"other.#99999999999", true, "other", true, "", INT32_MAX},
      {"other.#-99999999999", true, "other", true, "", INT32_MIN},
      {"a.b#5", true, "a", false, "b#5", 0},  // '#' counts only right after the dot
      {"mod.", true, "mod", false, "", 0},
      {".Func", true, "", false, "Func", 0},
      {"nodot", false, "", false, "", 0},
      {"", false, "", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string target = c.target;
    ForwarderParts p = SplitForwarder(target.data(), target.size());
    EXPECT_EQ(p.split, c.split) << c.target;
    // Without a dot there are no parts to compare, so the remaining columns of such a row are
    // fillers.
    if (!p.split) continue;
    EXPECT_EQ(std::string(p.module, p.moduleLength), c.module) << c.target;
    EXPECT_EQ(p.byOrdinal, c.byOrdinal) << c.target;
    if (p.byOrdinal) {
      EXPECT_EQ(p.ordinal, c.ordinal) << c.target;
    } else {
      EXPECT_EQ(std::string(p.name, p.nameLength), c.name) << c.target;
    }
  }
}

}  // namespace
