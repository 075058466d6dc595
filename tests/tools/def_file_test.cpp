// --format=def's text for small tables, and ReadDef taking it back whole:
// what dlltool and ld read, and what a --diff baseline keeps.
#include "def_file.h"

#include <gtest/gtest.h>

#include "record_output.h"

#include <cstring>
#include <string>

namespace {

// A null `forwarder` leaves the field unset, while "" sets it to an empty string. The two are
// different cases: Named(7, {"G"}, "") has to produce a forwarder comment with no bytes after it.
ModelExport Named(uint32_t ordinal, std::vector<std::string> names, const char* forwarder = nullptr,
                  bool data = false) {
  ModelExport e;
  e.ordinal = ordinal;
  e.names = std::move(names);
  if (forwarder) e.forwarder = forwarder;
  e.data = data;
  return e;
}

// The machine is i386 (0x14C), which is why the expected texts in Cases() begin with that comment.
// A test that wants no machine resets the field afterwards.
ExportModel Table(const char* module, std::vector<ModelExport> exports) {
  ExportModel m;
  m.haveDirectory = true;
  m.module = module;
  m.machine = 0x14C;
  m.exports = std::move(exports);
  return m;
}

// Compares exports by position, so both lists must be in the same order. The rva is not compared,
// because the .def text carries no address to read back.
void ExpectSame(const ExportModel& a, const ExportModel& b, const char* what) {
  EXPECT_EQ(a.haveDirectory, b.haveDirectory) << what;
  EXPECT_EQ(a.module, b.module) << what;
  EXPECT_EQ(a.machine, b.machine) << what;
  // A failed ASSERT leaves only this function, before the loop can index past the end of a shorter
  // `b`. The calling test runs on.
  ASSERT_EQ(a.exports.size(), b.exports.size()) << what;
  for (size_t i = 0; i < a.exports.size(); ++i) {
    const ModelExport &x = a.exports[i], &y = b.exports[i];
    EXPECT_EQ(x.ordinal, y.ordinal) << what << " #" << i;
    EXPECT_EQ(x.names, y.names) << what << " @" << x.ordinal;
    EXPECT_EQ(x.forwarder, y.forwarder) << what << " @" << x.ordinal;
    EXPECT_EQ(x.data, y.data) << what << " @" << x.ordinal;
  }
}

struct Case {
  const char* what;
  ExportModel model;
  const char* def;
  const char* shortfall;  // what list-exports says on standard error; "": exit 0
};

std::vector<Case> Cases() {
  return {
      {"plain names, a forwarder, DATA, ordinal-only, an alias",
       Table("kernel32.dll", {Named(1, {"AcquireSRWLockExclusive"}, "NTDLL.RtlAcquireSRWLockExclusive"),
                              Named(2, {"Beep"}), Named(3, {"gData"}, nullptr, true), Named(4, {}),
                              Named(5, {"First", "Second"})}),
       "; machine 0x14C (i386)\n"
       "LIBRARY kernel32.dll\n"
       "EXPORTS\n"
       "  AcquireSRWLockExclusive = NTDLL.RtlAcquireSRWLockExclusive @1\n"
       "  Beep @2\n"
       "  gData @3 DATA\n"
       "  ord4 @4 NONAME\n"
       "  First @5\n"
       "; alias of @5\n"
       "  Second = First\n",
       "1 alias ld links on an ordinal of its own"},
      {"aliases after the first name: of code, of data, of a forwarder, quoted",
       Table("a.dll", {Named(1, {"Alpha", "Beta", "Gamma"}), Named(2, {"gData", "gOther"}, nullptr, true),
                       Named(3, {"Fwd", "Fwd 2"}, "kernel32.Sleep"), Named(4, {"??0a@@QAE@XZ", "b c"}),
                       Named(5, {"Caf\xe9", "Late", "Later"}), Named(6, {"a.b", "c"})}),
       "; machine 0x14C (i386)\n"
       "LIBRARY a.dll\n"
       "EXPORTS\n"
       "  Alpha @1\n"
       "; alias of @1\n"
       "  Beta = Alpha\n"
       "; alias of @1\n"
       "  Gamma = Alpha\n"
       "  gData @2 DATA\n"
       "; alias of @2\n"
       "  gOther = gData DATA\n"
       "  Fwd = kernel32.Sleep @3\n"
       "; alias of @3\n"
       "  \"Fwd 2\" = kernel32.Sleep\n"
       "  \"??0a@@QAE@XZ\" @4\n"
       "; alias of @4\n"
       "  \"b c\" = \"??0a@@QAE@XZ\"\n"
       "; cannot hold: @5 name 436166e9\n"
       "  Late @5\n"
       "; alias of @5\n"
       "  Later = Late\n"
       "  \"a.b\" @6\n"
       "; alias of @6\n"
       "  c = \"a.b\"\n",
       "1 name a .def cannot hold, written as comments; 7 aliases ld links on ordinals of their own"},
      {"decorated and odd names quoted; keywords quoted; a forwarder to an ordinal; dashes in a module",
       Table("api-ms-win-x.dll", {Named(1, {"??0bad_cast@@QEAA@AEBV0@@Z"}), Named(2, {"DATA"}),
                                  Named(3, {"with space"}), Named(4, {"Caf\xc3\xa9"}),
                                  Named(9, {}, "other.#9"), Named(10, {"f"}, "api-ms-win-core-1.Sleep"),
                                  Named(11, {"semi;colon"}), Named(12, {"it's"})}),
       "; machine 0x14C (i386)\n"
       "LIBRARY api-ms-win-x.dll\n"
       "EXPORTS\n"
       "  \"??0bad_cast@@QEAA@AEBV0@@Z\" @1\n"
       "  \"DATA\" @2\n"
       "  \"with space\" @3\n"
       "  \"Caf\xc3\xa9\" @4\n"
       "  ord9 = \"other.#9\" @9 NONAME\n"
       "  f = api-ms-win-core-1.Sleep @10\n"
       "  \"semi;colon\" @11\n"
       "  \"it's\" @12\n",
       ""},
      {"the placeholder of an ordinal-only export never takes a real name",
       Table("a.dll", {Named(1, {"ord2"}), Named(2, {}), Named(3, {"ord3"}), Named(4, {"ord3_2"})}),
       "; machine 0x14C (i386)\n"
       "LIBRARY a.dll\n"
       "EXPORTS\n"
       "  ord2 @1\n"
       "  ord2_2 @2 NONAME\n"
       "  ord3 @3\n"
       "  ord3_2 @4\n",
       ""},
      {"names no .def can hold: comments with their bytes, the rest as entries",
       Table("a.dll", {Named(1, {"a\x01" "b"}), Named(2, {"Caf\xe9", "Good"}), Named(3, {"q\"uote"}, nullptr, true),
                       Named(4, {"F"}, "bad\x02.x"), Named(5, {}, "nodot"), Named(6, {""}), Named(7, {"G"}, ""),
                       Named(70000, {"Far"})}),
       "; machine 0x14C (i386)\n"
       "LIBRARY a.dll\n"
       "EXPORTS\n"
       "; cannot hold: @1 name 610162\n"
       "; cannot hold: @2 name 436166e9\n"
       "  Good @2\n"
       "; cannot hold: @3 name 7122756f7465\n"
       "; cannot hold: @3 data\n"
       "; cannot hold: @4 name 46\n"
       "; cannot hold: @4 forwarder 626164022e78\n"
       "; cannot hold: @5 noname\n"
       "; cannot hold: @5 forwarder 6e6f646f74\n"
       "; cannot hold: @6 name\n"
       "; cannot hold: @7 name 47\n"
       "; cannot hold: @7 forwarder\n"
       "; cannot hold: @70000 name 466172\n",
       "7 names, 1 export by ordinal alone and 3 forwarders a .def cannot hold, written as comments"},
  };
}

TEST(DefFile, WrittenAndReadBack) {
  for (const Case& c : Cases()) {
    std::string def;
    DefShortfall shortfall = AppendDef(&def, c.model);
    EXPECT_EQ(def, c.def) << c.what;
    EXPECT_EQ(shortfall.Text(), c.shortfall) << c.what << "\n" << def;
    EXPECT_EQ(shortfall.Rebuilds(), *c.shortfall == '\0') << c.what;
    ExportModel back;
    std::string error;
    ASSERT_TRUE(ReadDef(def.data(), def.size(), &back, &error)) << c.what << ": " << error << "\n" << def;
    ExpectSame(back, c.model, c.what);
  }
}

}  // namespace

namespace {

TEST(DefFile, HandWrittenSyntaxIsRead) {
  // Covers syntax that AppendDef does not write in these tests: a byte order mark, CR LF, single
  // quotes, a first entry on the EXPORTS line, a space inside "@ 2", and keywords in lower case.
  // BASE, DESCRIPTION, PRIVATE and CONSTANT are accepted and leave no trace in the model. "Gamma =
  // Beta" has no dot on its right side, so it is an internal name and is dropped, while
  // "other.Target" is kept as a forwarder.
  const char def[] =
      "\xEF\xBB\xBF; a baseline kept by hand\r\n"
      "LIBRARY 'my lib.dll' BASE=0x10000000\r\n"
      "DESCRIPTION \"the library\"\r\n"
      "EXPORTS Alpha @1\r\n"
      "  Beta@4 @ 2 PRIVATE   ; stdcall-looking name, an ordinal after a space\r\n"
      "  Gamma = Beta @3 CONSTANT\r\n"
      "  Hidden @4 NONAME DATA\r\n"
      "  Fwd = other.Target @5\r\n"
      "  \"data\" @6 data\r\n";
  ExportModel m;
  std::string error;
  // The size leaves out the literal's closing NUL.
  ASSERT_TRUE(ReadDef(def, sizeof def - 1, &m, &error)) << error;
  EXPECT_EQ(m.module, "my lib.dll");
  EXPECT_FALSE(m.machine.has_value());
  // Filled by hand rather than with Table(), which would set a machine that this text does not
  // state.
  ExportModel want;
  want.haveDirectory = true;
  want.module = "my lib.dll";
  want.exports = {Named(1, {"Alpha"}), Named(2, {"Beta@4"}), Named(3, {"Gamma"}), Named(4, {}, nullptr, true),
                  Named(5, {"Fwd"}, "other.Target"), Named(6, {"data"}, nullptr, true)};
  ExpectSame(m, want, "hand-written");
}

TEST(DefFile, WhatIsNoBaselineIsRefusedWithItsLine) {
  const struct {
    const char* def;
    const char* error;
  } cases[] = {
      {"EXPORTS\nAlpha\n",
       "line 2: Alpha has no @ordinal: a baseline needs every export's ordinal (names alone: --ignore-ordinals)"},
      {"EXPORTS\nAlpha @x\n", "line 2: '@x' is not an ordinal"},
      {"EXPORTS\n\"Alpha @1\n", "line 2: a quote that does not end on its line"},
      {"Alpha @1\n", "line 1: 'Alpha' before EXPORTS"},
      {"EXPORTS\nAlpha @1 FAST\n", "line 2: 'FAST' after the entry of Alpha"},
      {"EXPORTS\na = x.y @1\nb = x.z @1\n", "line 3: two forwarders for @1"},
      {"EXPORTS\na @1\nord1 @1 NONAME\n", "@1 is NONAME and has a name"},
      {"EXPORTS\n; cannot hold: 1 name 61\n", "line 2: a \"cannot hold\" comment without its @ordinal"},
      {"EXPORTS\n; cannot hold: @1 name 6\n", "line 2: a \"cannot hold\" comment of no known kind"},
      {"EXPORTS\n= x.y @1\n", "line 2: an entry without its name"},
      {"; only a comment\n\n", "no LIBRARY, NAME or EXPORTS: not a .def"},
      {"EXPORTS\n; alias of @x\nb = a\n", "line 2: an alias comment without its ordinal"},
      {"EXPORTS\na @1\n; alias of @1\n\nEXPORTS\nb = a\n",
       "line 6: b has no @ordinal: a baseline needs every export's ordinal (names alone: --ignore-ordinals)"},
  };
  for (const auto& c : cases) {
    ExportModel m;
    std::string error;
    EXPECT_FALSE(ReadDef(c.def, std::strlen(c.def), &m, &error)) << c.def;
    EXPECT_EQ(error, c.error) << c.def;
  }
}

// dlltool's usual form, without ordinals: with --ignore-ordinals each named
// entry is an export matched by its name; an export by ordinal alone still
// needs its ordinal, and without the option every entry does.
TEST(DefFile, EntriesWithoutOrdinalsForNamesAlone) {
  const char def[] =
      "LIBRARY a.dll\n"
      "EXPORTS\n"
      "  Alpha\n"
      "  Beta = Alpha\n"
      "  Fwd = k.Sleep\n"
      "  gData DATA\n"
      "  Num @7\n"
      "  Hidden @8 NONAME\n";
  ExportModel m;
  std::string error;
  ASSERT_TRUE(ReadDef(def, sizeof def - 1, &m, &error, true)) << error;
  ExportModel want = Table("a.dll", {Named(7, {"Num"}), Named(8, {}), Named(0, {"Alpha"}), Named(0, {"Beta"}),
                                     Named(0, {"Fwd"}, "k.Sleep"), Named(0, {"gData"}, nullptr, true)});
  want.machine.reset();
  ExpectSame(m, want, "without ordinals");
  const bool known[] = {true, true, false, false, false, false};
  for (size_t i = 0; i < m.exports.size() && i < 6; ++i) EXPECT_EQ(m.exports[i].ordinalKnown, known[i]) << i;

  EXPECT_FALSE(ReadDef(def, sizeof def - 1, &m, &error));
  EXPECT_EQ(error, "line 3: Alpha has no @ordinal: a baseline needs every export's ordinal (names alone: --ignore-ordinals)");
  const char noname[] = "EXPORTS\n  Hidden NONAME\n";
  EXPECT_FALSE(ReadDef(noname, sizeof noname - 1, &m, &error, true));
  EXPECT_EQ(error, "line 2: Hidden is NONAME without its @ordinal, all a program has of it");
}

std::string gWritten;
bool Collect(const char* bytes, size_t length) {
  gWritten.append(bytes, length);
  return true;
}

// `model` as a walk gives it to DefListing: the image, the directory, every
// name row, then the entries in ordinal order with their rows; what it wrote.
std::string DefOfWalk(const ExportModel& model, uint16_t machine, uint16_t magic, DefShortfall* shortfall,
                      bool* declined) {
  gWritten.clear();
  RecordOutput out(&Collect);
  DefListing def(&out, size_t{1} << 20);
  ImageFields image{};
  image.haveMachine = model.machine.has_value();
  image.machine = machine;
  image.haveMagic = true;
  image.magic = magic;
  def.Image(image);
  if (model.haveDirectory) {
    def.Begin();
    ExportDirectoryFields fields{};
    def.Directory(fields, ViewString{model.module->data(), model.module->size()});
    std::vector<std::vector<ExportNameRow>> rows(model.exports.size());
    uint32_t row = 0;
    for (size_t i = 0; i < model.exports.size(); ++i) {
      for (const std::string& name : model.exports[i].names) {
        rows[i].push_back(ExportNameRow{row++, 0, 0x1000, ViewString{name.data(), name.size()}});
        def.NameRow(rows[i].back());
      }
    }
    def.Entries(WalkEnd::kWhole);
    for (size_t i = 0; i < model.exports.size(); ++i) {
      const ModelExport& e = model.exports[i];
      ExportEntry entry{e.ordinal - 1u, e.ordinal, 0x1000, rows[i].empty() ? nullptr : rows[i].data(),
                        static_cast<uint32_t>(rows[i].size()), e.forwarder.has_value(),
                        e.forwarder ? ViewString{e.forwarder->data(), e.forwarder->size()} : ViewString{"", 0},
                        e.data ? 0x40000040u : 0x60000020u};  // data: read only; code: executes
      def.Entry(entry);
    }
    def.End(WalkEnd::kWhole);
  }
  *declined = def.declined();
  *shortfall = def.Finish();
  out.EndRecord();
  return gWritten;
}

// The .def written as the walk goes is the one written from the recorded
// table, byte for byte and with the same shortfall; an image that may have
// an EC view is left to the recorded table, with nothing written.
TEST(DefFile, WrittenAsTheWalkGoesAsFromTheRecordedTable) {
  std::vector<Case> cases = Cases();
  ExportModel none;
  none.machine = 0x8664;
  cases.push_back({"no export table", none, "; machine 0x8664 (x86-64)\n; no export table\n", ""});
  ExportModel unknownMachine = Table("a.dll", {Named(1, {"A"}), Named(2, {})});
  unknownMachine.machine.reset();
  cases.push_back({"no machine field", unknownMachine, "LIBRARY a.dll\nEXPORTS\n  A @1\n  ord2 @2 NONAME\n", ""});
  ExportModel odd =
      Table("a b.dll", {Named(1, {"name", "BASE", "ord1"}), Named(2, {}), Named(3, {"ord2"}), Named(4, {"ord2_2"})});
  cases.push_back({"keywords in any case, a placeholder past the names of later entries, a quoted module", odd,
                   "; machine 0x14C (i386)\nLIBRARY \"a b.dll\"\nEXPORTS\n  \"name\" @1\n; alias of @1\n"
                   "  \"BASE\" = \"name\"\n; alias of @1\n  ord1 = \"name\"\n  ord2_3 @2 NONAME\n  ord2 @3\n"
                   "  ord2_2 @4\n",
                   "2 aliases ld links on ordinals of their own"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string recorded;
    DefShortfall fromModel = AppendDef(&recorded, c.model);
    EXPECT_EQ(recorded, c.def);
    DefShortfall fromWalk;
    bool declined = true;
    EXPECT_EQ(DefOfWalk(c.model, static_cast<uint16_t>(c.model.machine.value_or(0)), 0x10B, &fromWalk, &declined),
              recorded);
    EXPECT_FALSE(declined);
    EXPECT_EQ(fromWalk.Text(), fromModel.Text());
    EXPECT_EQ(fromWalk.Rebuilds(), fromModel.Rebuilds());
    // A PE32+ ARM64 image may be ARM64X, whose .def starts with the view
    // it holds: nothing of it is written as the walk goes.
    ExportModel arm64 = c.model;
    arm64.machine = 0xAA64;
    EXPECT_EQ(DefOfWalk(arm64, 0xAA64, 0x20B, &fromWalk, &declined), "");
    EXPECT_TRUE(declined);
  }
}

TEST(DefFile, NoExportTable) {
  ExportModel none;
  none.machine = 0x8664;
  std::string def;
  EXPECT_TRUE(AppendDef(&def, none).Rebuilds());
  EXPECT_EQ(def, "; machine 0x8664 (x86-64)\n; no export table\n");
  ExportModel back;
  std::string error;
  ASSERT_TRUE(ReadDef(def.data(), def.size(), &back, &error)) << error;
  ExpectSame(back, none, "no export table");
}

TEST(DefFile, ModuleNamesQuotedOrKeptAsBytes) {
  const struct {
    const char* module;
    const char* line;
    const char* shortfall;
  } cases[] = {
      {"msvcp90.dll", "LIBRARY msvcp90.dll\n", ""},
      {"3dfx.dll", "LIBRARY \"3dfx.dll\"\n", ""},
      {"my lib.dll", "LIBRARY \"my lib.dll\"\n", ""},
      {"x\ty.dll", "; cannot hold: module 7809792e646c6c\n", "the module name a .def cannot hold, written as comments"},
  };
  for (const auto& c : cases) {
    ExportModel m = Table(c.module, {Named(1, {"A"})});
    m.machine.reset();
    std::string def;
    EXPECT_EQ(AppendDef(&def, m).Text(), c.shortfall) << c.module;
    EXPECT_EQ(def.substr(0, def.find("EXPORTS\n")), c.line) << c.module;
    ExportModel back;
    std::string error;
    ASSERT_TRUE(ReadDef(def.data(), def.size(), &back, &error)) << error;
    EXPECT_EQ(back.module, c.module);
  }
}

}  // namespace
