// --diff of ARM64X images view by view, whichever side a baseline is: the
// EC view of a JSON record of shape 3, the EC view a .def says it holds, or
// no EC view where a side cannot tell.
#include "view_diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "def_file.h"
#include "json_record.h"

namespace {

// Ordinals follow the order of the names, starting at 1, so a name dropped from the front shifts
// the rest: {"OnlyEc", "Shared"} puts Shared at 2, {"Shared"} puts it at 1. The module is the same
// in every table, which keeps a module change out of the expected texts. The view fields stay at
// their defaults for the caller to set.
ExportModel Table(uint32_t machine, std::vector<std::string> names) {
  ExportModel m;
  m.haveDirectory = true;
  m.machine = machine;
  m.module = "hybrid.dll";
  uint32_t ordinal = 1;
  for (const std::string& name : names) {
    ModelExport e;
    e.ordinal = ordinal++;
    e.names = {name};
    m.exports.push_back(e);
  }
  return m;
}

// The outer model is the native table (0xAA64) and the EC view is a whole model of its own
// (0x8664) nested in it, with its own ordinals from 1.
ExportModel Arm64X(std::vector<std::string> native, std::vector<std::string> ec) {
  ExportModel m = Table(0xAA64, native);
  m.viewsKnown = true;
  m.ecView.push_back(Table(0x8664, ec));
  return m;
}

std::string Text(const ViewDiff& d) {
  std::string out;
  AppendViewDiffText(&out, d, false);
  return out;
}

TEST(ViewDiff, EachViewIsComparedWithItsOwnAndAnEcExportRemovedBreaks) {
  const ExportModel old = Arm64X({"OnlyNative", "Shared"}, {"OnlyEc", "Shared"});
  ExportModel plainArm64 = Table(0xAA64, {"OnlyNative", "Shared"});
  // Views known and ecView empty means the image surely has no EC view, so against old the diff
  // reports it gone. Without this flag the model would equal nativeDef, where a missing EC view
  // counts as no change.
  plainArm64.viewsKnown = true;
  ExportModel nativeDef = Table(0xAA64, {"OnlyNative", "Shared"});  // a .def: says nothing of views
  ExportModel ecDef = Table(0x8664, {"OnlyEc"});
  // The EC exports sit in the model's own table, not in ecView. This flag is what pairs that table
  // with the other side's EC view instead of its native one.
  ecDef.ecViewOnly = true;
  ExportModel x64Dll = Table(0x8664, {"OnlyEc", "Shared"});
  x64Dll.viewsKnown = true;
  // The text is compared whole, so the order of lines and the closing counts matter too. Removing
  // OnlyEc gives two breaking changes, because Shared then moves from ordinal 2 to 1.
  const struct {
    const char* what;
    ExportModel before, after;
    std::string text;
    bool breaks;
  } cases[] = {
      {"the same image", old, old, "0 changes: 0 break programs linked to OLD, 0 do not\n", false},
      {"an EC export removed", old, Arm64X({"OnlyNative", "Shared"}, {"Shared"}),
       "! EC view: removed OnlyEc @1\n! EC view: renumbered Shared @2 -> @1\n"
       "2 changes: 2 break programs linked to OLD, 0 do not\n", true},
      {"an EC export added", old, Arm64X({"OnlyNative", "Shared"}, {"OnlyEc", "Shared", "New"}),
       "EC view: added New @3\n1 change: 0 break programs linked to OLD, 1 does not\n", false},
      {"a native export removed, the EC view kept", old, Arm64X({"OnlyNative"}, {"OnlyEc", "Shared"}),
       "! removed Shared @2\n1 change: 1 breaks programs linked to OLD, 0 do not\n", true},
      {"the EC view gone", old, plainArm64,
       "EC view: gone: the new image is not ARM64X\n! EC view: removed OnlyEc @1\n! EC view: removed Shared @2\n"
       "2 changes: 2 break programs linked to OLD, 0 do not\n", true},
      {"a native view's .def against the image: the native views alone", nativeDef, old,
       "0 changes: 0 break programs linked to OLD, 0 do not\n", false},
      {"an EC view's .def against the image: with its EC view", ecDef, old,
       "added Shared @2\n1 change: 0 break programs linked to OLD, 1 does not\n", false},
      {"the image against an EC view's .def that lost Shared", old, ecDef,
       "! removed Shared @2\n1 change: 1 breaks programs linked to OLD, 0 do not\n", true},
      {"an x64 DLL against an EC view's .def: the x64 table is what its callers had", x64Dll, ecDef,
       "! removed Shared @2\n1 change: 1 breaks programs linked to OLD, 0 do not\n", true},
  };
  for (const auto& c : cases) {
    ViewDiff d = DiffViews(c.before, c.after, false);
    EXPECT_EQ(Text(d), c.text) << c.what;
    EXPECT_EQ(d.Breaks(), c.breaks) << c.what;
    std::string json;
    AppendViewDiffJson(&json, "old", "new", d, false);
    // Both searches must stop at the same place, so it is the first "breaks" in the JSON that has
    // to carry the expected value; a match further on, such as the EC view's own, gives a
    // different position.
    EXPECT_EQ(json.find(c.breaks ? "\"breaks\":true" : "\"breaks\":false"), json.find("\"breaks\":")) << c.what << json;
  }
}

TEST(ViewDiff, JsonOfBothViewsNamesTheEcViewsFields) {
  // The new image still has an EC view, only an empty one, so new_has_one stays true and B counts
  // as removed rather than the view as gone.
  ViewDiff d = DiffViews(Arm64X({"A"}, {"B"}), Arm64X({"A"}, {}), false);
  std::string json;
  AppendViewDiffJson(&json, "old", "new", d, false);
  EXPECT_NE(json.find(",\"breaks\":true,"), std::string::npos) << json;
  EXPECT_NE(json.find(",\"ec_view\":{\"old_has_one\":true,\"new_has_one\":true,\"breaks\":true,\"machine\":null,"
                      "\"module\":null,\"removed\":[{\"name\":\"B\",\"ordinal\":1}]"),
            std::string::npos)
      << json;
  // The native tables are equal, so this 1 can only come from the EC view.
  EXPECT_NE(json.find(",\"changes\":1,\"breaking\":1,\"ec_view\":{"), std::string::npos)
      << json << "\nthe record's counts are both views'";
  const std::string end = ",\"changes\":1,\"breaking\":1}}\n";
  // The sizes are unsigned: with a shorter json the subtraction below would wrap and substr would
  // throw.
  ASSERT_GT(json.size(), end.size());
  EXPECT_EQ(json.substr(json.size() - end.size()), end)
      << "the EC view's object, with its own counts, closes before the record's";
}

TEST(ViewDiff, BaselinesSayWhichViewsTheyHold) {
  // The machines are decimal here: 43620 is 0xAA64 and 34404 is 0x8664. The EC view carries its
  // own result, message and stopped, ahead of the record's.
  const char kRecord[] =
      "{\"schema_version\":3,\"machine\":43620,\"module\":\"h.dll\",\"exports\":[{\"ordinal\":1,\"rva\":4096,"
      "\"names\":[\"OnlyNative\"],\"forwarder\":null}],\"ec_view\":{\"fixups\":3,\"machine\":34404,"
      "\"module\":\"h.dll\",\"exports\":[{\"ordinal\":1,\"rva\":8192,\"names\":[\"OnlyEc\"],\"forwarder\":null}],"
      "\"result\":\"listed\",\"message\":null,\"stopped\":null},\"result\":\"listed\",\"message\":null,\"stopped\":null}";
  ExportModel record;
  RecordRead read;
  std::string error;
  // The length leaves out the literal's closing NUL, which is not part of the JSON.
  ASSERT_TRUE(ReadJsonRecord(kRecord, sizeof kRecord - 1, &record, &read, &error)) << error;
  EXPECT_TRUE(record.viewsKnown);
  ASSERT_EQ(record.ecView.size(), 1u);
  EXPECT_EQ(record.ecView[0].machine, 0x8664u);
  ASSERT_EQ(record.ecView[0].exports.size(), 1u);
  EXPECT_EQ(record.ecView[0].exports[0].names, std::vector<std::string>{"OnlyEc"});

  std::string partial = kRecord;
  // This text occurs twice, and find takes the first, which ends the ec_view object. The record's
  // own result therefore still says listed.
  const std::string listed = "\"result\":\"listed\",\"message\":null,\"stopped\":null}";
  partial.replace(partial.find(listed), listed.size(),
                  "\"result\":\"partial\",\"message\":\"The ARM64X relocations cannot be followed\",\"stopped\":\"fixup\"}");
  ExportModel cut;
  RecordRead cutRead;
  // The read itself succeeds; only the result in cutRead tells that the baseline is incomplete, so
  // a caller has to look at both.
  ASSERT_TRUE(ReadJsonRecord(partial.data(), partial.size(), &cut, &cutRead, &error)) << error;
  EXPECT_EQ(cutRead.result, ListResult::kPartial) << "a baseline whose EC view was not read whole is no baseline";

  std::string def = std::string(kDefEcViewLine) + "\nLIBRARY h.dll\nEXPORTS\n  OnlyEc @1\n";
  ExportModel ecDef;
  ASSERT_TRUE(ReadDef(def.data(), def.size(), &ecDef, &error)) << error;
  EXPECT_TRUE(ecDef.ecViewOnly);
  EXPECT_FALSE(ecDef.viewsKnown);
  // OnlyEc @1 meets the record's EC view and matches. Set against the native table, which has
  // OnlyNative at ordinal 1, it would show changes.
  EXPECT_EQ(Text(DiffViews(ecDef, record, false)), "0 changes: 0 break programs linked to OLD, 0 do not\n");
}

}  // namespace
