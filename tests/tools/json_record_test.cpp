// A JSON record read back as a --diff baseline: the file's bytes from the
// _hex companions, what the record says of its table, and a clear refusal
// for text that is no such record.
#include "json_record.h"

#include "export_diff.h"
#include "export_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One record that carries the awkward cases at once: a byte order mark in front, blank lines
// behind, ordinals listed as 7, 2, 3, and names whose text holds U+FFFD where a byte was not
// Unicode. The _hex companions give the real bytes: 6de92e646c6c is "m", E9, ".dll". A null inside
// names_hex means the text beside it is exact already. The model test checks the decoded values,
// and the flat table test reads the same text again.
const char kRecord[] =
    "\xEF\xBB\xBF{\"schema_version\":2,\"path\":\"x\\u00e9.dll\",\"path_hex\":\"78e92e646c6c\",\"machine\":34404,"
    "\"magic\":\"PE32+\",\"module\":\"m\\ufffd.dll\",\"module_hex\":\"6de92e646c6c\",\"time_date_stamp\":0,"
    "\"exports\":[{\"ordinal\":7,\"rva\":4096,\"names\":[\"Caf\\ufffd\",\"Plain\"],"
    "\"names_hex\":[\"436166e9\",null],\"forwarder\":null},\n"
    "  {\"ordinal\":2,\"rva\":8192,\"names\":[],\"forwarder\":\"k.\\ud83d\\ude00\\\"\\\\\\/\\t\"},\n"
    "  {\"ordinal\":3,\"rva\":12288,\"names\":[\"F\"],\"forwarder\":\"x\\ufffd.y\",\"forwarder_hex\":\"78ff2e79\"}],"
    "\"result\":\"listed\",\"message\":null,\"stopped\":null}\r\n\r\n";

// Reads kRecord into the model and checks each string against its bytes, not its display text,
// since a diff over U+FFFD would take different bytes for the same name.
TEST(JsonRecord, BytesComeBackFromTheHexCompanions) {
  ExportModel m;
  RecordRead read;
  std::string error;
  // The length leaves out the literal's closing NUL, which would otherwise be handed over as part
  // of the text. The assertion stops the test here, because the checks below index into exports.
  ASSERT_TRUE(ReadJsonRecord(kRecord, sizeof kRecord - 1, &m, &read, &error)) << error;
  EXPECT_EQ(read.result, ListResult::kListed);
  EXPECT_TRUE(m.haveDirectory);
  EXPECT_EQ(m.machine, 34404u);
  EXPECT_EQ(m.module, std::string("m\xe9.dll"));
  ASSERT_EQ(m.exports.size(), 3u);
  EXPECT_EQ(m.exports[0].ordinal, 2u);  // in ordinal order
  EXPECT_TRUE(m.exports[0].names.empty());
  // This forwarder has no hex companion, so its bytes come from the escapes: the pair D83D DE00
  // joins into the one character U+1F600, four bytes in UTF-8, and the quote, backslash, slash and
  // tab follow.
  EXPECT_EQ(m.exports[0].forwarder, std::string("k.\xF0\x9F\x98\x80\"\\/\t"));
  // The text says "x", U+FFFD, ".y", but forwarder_hex is 78ff2e79, so the companion wins and the
  // single byte FF comes back.
  EXPECT_EQ(m.exports[1].forwarder, std::string("x\xff.y"));
  EXPECT_EQ(m.exports[2].ordinal, 7u);
  EXPECT_EQ(m.exports[2].rva, 4096u);
  // Both ways of naming in one list: the first name is taken from 436166e9, the second from its
  // text because its companion is null. The names keep the record's order.
  EXPECT_EQ(m.exports[2].names, (std::vector<std::string>{"Caf\xe9", "Plain"}));
  EXPECT_FALSE(m.exports[2].forwarder.has_value());
}

// Checks how the result word maps to ListResult and whether the model counts as having an export
// directory. An empty exports list does not settle that: all three records have one, yet the
// partial record, which names a module, has a directory and the other two have none.
TEST(JsonRecord, WhatTheRecordSaysOfItsTable) {
  const struct {
    const char* text;
    ListResult result;
    bool directory;
  } cases[] = {
      {"{\"schema_version\":3,\"machine\":332,\"module\":null,\"exports\":[],\"result\":\"no-exports\",\"message\":null}",
       ListResult::kNoExports, false},
      {"{\"schema_version\":2,\"machine\":null,\"module\":null,\"exports\":[],\"result\":\"failed\","
       "\"message\":\"This file is not a valid PE\"}",
       ListResult::kFailed, false},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a.dll\",\"exports\":[],\"result\":\"partial\","
       "\"message\":\"The name array ends before its NumberOfNames rows\",\"stopped\":\"names-cut\"}",
       ListResult::kPartial, true},
  };
  // The model is made anew for each record, so a directory flag set by one case cannot carry over
  // into the next.
  for (const auto& c : cases) {
    ExportModel m;
    RecordRead read;
    std::string error;
    ASSERT_TRUE(ReadJsonRecord(c.text, std::strlen(c.text), &m, &read, &error)) << c.text << ": " << error;
    EXPECT_EQ(read.result, c.result) << c.text;
    EXPECT_EQ(m.haveDirectory, c.directory) << c.text;
  }
  // The partial record is read once more for its message. The return value goes unchecked here
  // because the loop above has already asserted that this same text is read.
  ExportModel m;
  RecordRead read;
  std::string error;
  ReadJsonRecord(cases[2].text, std::strlen(cases[2].text), &m, &read, &error);
  EXPECT_EQ(read.message, "The name array ends before its NumberOfNames rows");
}

// Schema 3 says per export what it is, beside fields the table does not
// keep (the file's size and hash, the directory's place, a forwarder's
// parts); schema 2 does not, so its exports' kind is unknown.
TEST(JsonRecord, KindsOfSchema3) {
  // Exports 1, 2 and 3 are code, data and a forwarder. The third also carries the split forwarder
  // fields, which the reader has to pass over without refusing the record or mistaking them for
  // the forwarder itself.
  const std::string exports =
      "\"exports\":[{\"ordinal\":1,\"rva\":4096,\"names\":[\"f\"],\"forwarder\":null,\"kind\":\"code\"},"
      "{\"ordinal\":2,\"rva\":8192,\"names\":[\"g\"],\"forwarder\":null,\"kind\":\"data\"},"
      "{\"ordinal\":3,\"rva\":12288,\"names\":[],\"forwarder\":\"k\\ufffd.#7\",\"kind\":\"forwarder\","
      "\"forwarder_module\":\"k\\ufffd\",\"forwarder_module_hex\":\"6bff\",\"forwarder_name\":null,"
      "\"forwarder_name_hex\":null,\"forwarder_ordinal\":7,\"forwarder_hex\":\"6bff2e2337\"}],";
  const std::string head = "{\"machine\":332,\"module\":\"a.dll\",\"size\":1024,\"sha256\":\"00ff\","
                           "\"export_directory_rva\":8192,\"export_directory_size\":64,";
  // The same exports are read under both versions, so the schema number alone accounts for any
  // difference in the kinds.
  for (int version : {3, 2}) {
    // schema_version is put last on purpose of the check: the reader meets every kind before it
    // knows the version, so the outcome must not depend on the order of the fields.
    std::string text = head + exports + "\"result\":\"listed\",\"schema_version\":" + std::to_string(version) + "}";
    ExportModel m;
    RecordRead read;
    std::string error;
    ASSERT_TRUE(ReadJsonRecord(text.data(), text.size(), &m, &read, &error)) << version << ": " << error;
    ASSERT_EQ(m.exports.size(), 3u);
    EXPECT_EQ(m.exports[2].forwarder, std::string("k\xff.#7"));
    // Indexed like the exports. The forwarder's kind is known under schema 3, but it does not
    // count as data.
    const bool data[] = {false, true, false};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(m.exports[i].kindKnown, version == 3) << version << " @" << i + 1;
      // Under schema 2 the flag has to stay false even for export 2, whose text says "data": a
      // kind that is not known must not leave a value behind.
      EXPECT_EQ(m.exports[i].data, version == 3 && data[i]) << version << " @" << i + 1;
    }
  }
  // Without kind, even in schema 3, nothing is said of it.
  const char bare[] = "{\"schema_version\":3,\"machine\":332,\"module\":\"a\",\"exports\":[{\"ordinal\":1,"
                      "\"names\":[],\"forwarder\":null}],\"result\":\"listed\"}";
  ExportModel m;
  RecordRead read;
  std::string error;
  // This export lacks "rva" as well as "kind" and is still read. A missing "forwarder", by
  // contrast, is refused in the table of bad records further down.
  ASSERT_TRUE(ReadJsonRecord(bare, sizeof bare - 1, &m, &read, &error)) << error;
  EXPECT_FALSE(m.exports[0].kindKnown);
}

// An ARM64X image's record holds its EC view, read into a table of its own
// as the record's is, with what is wrong in it said as such.
TEST(JsonRecord, AnEcViewIsATableOfItsOwn) {
  // The pieces below are joined into whole records. This one opens the outer object and ends in a
  // comma, so a further field has to follow it.
  const std::string native =
      "{\"schema_version\":3,\"machine\":43620,\"module\":\"h.dll\",\"exports\":[{\"ordinal\":1,\"rva\":4096,"
      "\"names\":[\"OnlyNative\"],\"kind\":\"code\",\"forwarder\":null}],";
  // Ends with a closing brace, so it finishes whichever object is open: used twice in a row, the
  // first closes ec_view and the second closes the record.
  const std::string listed = "\"result\":\"listed\",\"message\":null,\"stopped\":null}";
  const std::string ecHead = "\"ec_view\":{\"fixups\":3,\"machine\":34404,\"magic\":\"PE32+\",\"module\":\"h\\ufffd.dll\","
                             "\"module_hex\":\"68ff2e646c6c\",\"exports\":[";
  const std::string ecExports =
      "{\"ordinal\":4,\"rva\":8192,\"names\":[\"EcData\"],\"kind\":\"data\",\"forwarder\":null},"
      "{\"ordinal\":2,\"rva\":12288,\"names\":[\"OnlyEc\",\"Alias\"],\"kind\":\"code\",\"forwarder\":null}";
  {
    // The inner table is complete, with its own result, before the outer result comes. A reader
    // that mixed the two levels would show it in the export counts checked below.
    const std::string text = native + ecHead + ecExports + "]," + listed + "," + listed;
    ExportModel m;
    RecordRead read;
    std::string error;
    ASSERT_TRUE(ReadJsonRecord(text.data(), text.size(), &m, &read, &error)) << error;
    EXPECT_EQ(read.result, ListResult::kListed);
    EXPECT_TRUE(m.viewsKnown);
    ASSERT_EQ(m.exports.size(), 1u) << "the EC view's exports are not the record's";
    // The view is held as a list of models with one entry here, and none when the image has no
    // such view. The assertion guards the reference taken next.
    ASSERT_EQ(m.ecView.size(), 1u);
    const ExportModel& ec = m.ecView[0];
    // 0x8664 is the 34404 of ec_view; the outer record says 43620. The view therefore keeps its
    // own machine and does not inherit the record's.
    EXPECT_EQ(ec.machine, 0x8664u);
    EXPECT_EQ(ec.module, std::string("h\xff.dll"));
    EXPECT_TRUE(ec.haveDirectory);
    ASSERT_EQ(ec.exports.size(), 2u);
    EXPECT_EQ(ec.exports[0].ordinal, 2u) << "in ordinal order";
    EXPECT_EQ(ec.exports[0].names, (std::vector<std::string>{"OnlyEc", "Alias"}));
    // The text lists ordinal 4 before 2, so after ordering index 1 is EcData, the data export.
    EXPECT_TRUE(ec.exports[1].data);
  }
  // Schema 3 without ec_view, or with null, says there is no such view, so viewsKnown is true with
  // zero views. The schema 2 row, made by swapping what stands before native's first comma, cannot
  // say so and leaves it false. In the refused rows the last two members are placeholders that the
  // loop does not look at.
  const struct {
    std::string text;
    bool read;
    const char* error;  // or the result's message when read
    size_t ecViews;
    bool viewsKnown;
  } cases[] = {
      {native + listed, true, "", 0, true},
      {native + "\"ec_view\":null," + listed, true, "", 0, true},
      {"{\"schema_version\":2" + native.substr(native.find(',')) + listed, true, "", 0, false},
      {native + "\"ec_view\":[]," + listed, false, "ec_view is not an object", 0, false},
      {native + ecHead + ecExports + "]}," + listed, false,
       "ec_view: the record has no 'result': it was cut before its end", 0, false},
      {native + ecHead + ecExports + "," + ecExports + "]," + listed + "," + listed, false,
       "ec_view: ordinal 2 is listed twice", 0, false},
      {native + ecHead + "{\"ordinal\":1}]," + listed + "," + listed, false, "ec_view: export @1: no list of names", 0,
       false},
      {native + "\"ec_view\":{\"fixups\":0,\"exports\":[],\"result\":\"listed\"}," + listed, false,
       "ec_view: the record has no 'machine'", 0, false},
      // A view not read whole is no baseline: the record is partial, and says why.
      {native + ecHead + "],\"result\":\"partial\",\"message\":\"The ARM64X relocations cannot be followed\","
                         "\"stopped\":\"fixup\"}," + listed,
       true, "its EC view: The ARM64X relocations cannot be followed", 1, true},
  };
  for (const auto& c : cases) {
    ExportModel m;
    RecordRead read;
    std::string error;
    EXPECT_EQ(ReadJsonRecord(c.text.data(), c.text.size(), &m, &read, &error), c.read) << c.text << ": " << error;
    // A refused record is judged by its error alone; what the model holds after a refusal is not
    // checked.
    if (!c.read) {
      EXPECT_EQ(error, c.error) << c.text;
      continue;
    }
    EXPECT_EQ(read.message, c.error) << c.text;
    // The expected result follows from the message: an empty one goes with kListed, any other with
    // kPartial. So a partial EC view makes the whole record partial although its own result says
    // "listed".
    EXPECT_EQ(read.result, *c.error != '\0' ? ListResult::kPartial : ListResult::kListed) << c.text;
    EXPECT_EQ(m.ecView.size(), c.ecViews) << c.text;
    EXPECT_EQ(m.viewsKnown, c.viewsKnown) << c.text;
    // Holds for each row that is read: there is either no view at all, or the partial one, whose
    // export list is empty.
    for (const ExportModel& ec : m.ecView) EXPECT_TRUE(ec.exports.empty()) << c.text;
  }
}

TEST(JsonRecord, TextThatIsNoRecordIsRefusedSayingWhere) {
  // This record is 78 bytes long. Joined to itself by a line break, the second one starts at byte
  // 80, which is the place the error names: bytes are counted from 1, and white space after a
  // record is passed over.
  const std::string good = "{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[],\"result\":\"listed\"}";
  // Each row pairs a text with the exact error. The nesting rows agree on one limit, the 18th
  // level: forty brackets fail at byte 18, and inside an export, where three levels are open and
  // the brackets begin at byte 41, the fifteenth of them fails at byte 55.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "byte 1: the text ends where a value should be"},
      {"[1,2]", "not a record of list-exports: a JSON object is one"},
      {"{\"path\":\"a\"}", "a record without schema_version, from an earlier list-exports: list the file again with this one"},
      {"{\"schema_version\":1}", "schema_version is not 2 or 3, the shapes this list-exports reads"},
      {"{\"schema_version\":4}", "schema_version is not 2 or 3, the shapes this list-exports reads"},
      {good + "\n" + good, "byte 80: more after the record: a baseline is one file's record"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[]}", "the record has no 'result': it was cut before its end"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[{\"ordinal\":1,\"names\":[],\"forwarder\":null},"
       "{\"ordinal\":1,\"names\":[],\"forwarder\":null}],\"result\":\"listed\"}",
       "ordinal 1 is listed twice"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[{\"ordinal\":-1}],\"result\":\"listed\"}",
       "an export without its ordinal"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[{\"ordinal\":1,\"names\":[\"a\"],"
       "\"names_hex\":[],\"forwarder\":null}],\"result\":\"listed\"}",
       "export @1: names_hex is not a list beside names"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[{\"ordinal\":1,\"names\":[],"
       "\"forwarder\":\"a\",\"forwarder_hex\":\"6\"}],\"result\":\"listed\"}",
       "export @1: forwarder_hex is not hexadecimal"},
      {"{\"a\":\"\\ud800\"}", "byte 13: a lone surrogate: not Unicode text"},
      {"{\"a\":\"\xe9\"}", "byte 7: bytes that are not UTF-8"},
      {"{\"a\":\"x\ny\"}", "byte 8: a control character inside a string"},
      {"{\"a\":1,}", "byte 8: a key should be here"},
      {"{\"a\":01}", "byte 7: ',' or '}' should be here"},
      {"{\"a\":tru}", "byte 6: not JSON"},
      {std::string(40, '[') + std::string(40, ']'), "byte 18: nested deeper than any record"},
      {"{\"schema_version\":3,\"machine\":332,\"module\":\"a\",\"exports\":[{\"ordinal\":1,\"names\":[],"
       "\"forwarder\":null,\"kind\":\"thunk\"}],\"result\":\"listed\"}",
       "export @1: kind is not code, data or forwarder"},
      // The whole text is JSON before a field is judged; the record's own
      // fields before its exports, the first wrong export first.
      {"{\"schema_version\":2,\"exports\":[{\"ordinal\":-1}],\"machine\":332,\"module\":\"a\",\"x\":tru}",
       "byte 79: not JSON"},
      {"{\"schema_version\":2,\"exports\":[{\"ordinal\":-1}],\"machine\":332,\"module\":\"a\"}",
       "the record has no 'result': it was cut before its end"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[{\"ordinal\":1,\"names\":[1]},"
       "{\"ordinal\":-1}],\"result\":\"listed\"}",
       "export @1: a name that is not a string"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[[],{\"ordinal\":-1}],"
       "\"result\":\"listed\"}",
       "an export that is not an object"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":{},\"result\":\"listed\"}",
       "exports is not a list"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"result\":\"listed\"}",
       "the record has no 'exports'"},
      {"{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[{\"ordinal\":1,\"names\":[]}],"
       "\"result\":\"listed\"}",
       "export @1: the record has no 'forwarder'"},
      // Deep inside an export, as anywhere.
      {"{\"schema_version\":2,\"exports\":[{\"names\":" + std::string(20, '[') + std::string(20, ']') + "}]}",
       "byte 55: nested deeper than any record"},
  };
  // Each text goes through both overloads of ReadJsonRecord, chosen by the type of the table
  // argument, and both have to give the same wording.
  for (const auto& c : cases) {
    ExportModel m;
    RecordRead read;
    std::string error;
    EXPECT_FALSE(ReadJsonRecord(c.text.data(), c.text.size(), &m, &read, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    // --diff's flat table is read by the same parser, as strictly.
    ExportTable t;
    // A string of its own, so the message left by the first read cannot pass for the second one's.
    std::string tableError;
    EXPECT_FALSE(ReadJsonRecord(c.text.data(), c.text.size(), &t, &read, &tableError)) << c.text;
    EXPECT_EQ(tableError, c.error) << c.text;
  }
}

// Every field --diff compares, the same through a side over the model and
// one over the flat table.
void ExpectSameSides(const DiffSide& m, const DiffSide& t, const std::string& what) {
  // Has to hold before the loop, which uses the model's count to index both sides.
  ASSERT_EQ(m.Count(), t.Count()) << what;
  for (size_t i = 0; i < m.Count(); ++i) {
    EXPECT_EQ(m.Ordinal(i), t.Ordinal(i)) << what << " #" << i;
    EXPECT_EQ(m.OrdinalKnown(i), t.OrdinalKnown(i)) << what << " #" << i;
    // Asserted because the next line reads names from both sides up to the model's count.
    ASSERT_EQ(m.NameCount(i), t.NameCount(i)) << what << " #" << i;
    for (uint32_t k = 0; k < m.NameCount(i); ++k) EXPECT_EQ(m.Name(i, k), t.Name(i, k)) << what << " #" << i;
    ASSERT_EQ(m.Forwarded(i), t.Forwarded(i)) << what << " #" << i;
    if (m.Forwarded(i)) {
      EXPECT_EQ(m.Forwarder(i), t.Forwarder(i)) << what << " #" << i;
    }
    // A forwarder is neither code nor data: its kind is never compared.
    if (!m.Forwarded(i)) {
      EXPECT_EQ(m.KindKnown(i), t.KindKnown(i)) << what << " #" << i;
      // Data is compared where the kind is known; for an unknown kind its value carries no
      // meaning.
      if (m.KindKnown(i)) {
        EXPECT_EQ(m.Data(i), t.Data(i)) << what << " #" << i;
      }
    }
  }
  EXPECT_EQ(m.Machine(), t.Machine()) << what;
  EXPECT_EQ(m.Module(), t.Module()) << what;
  EXPECT_EQ(m.ViewsKnown(), t.ViewsKnown()) << what;
  EXPECT_EQ(m.EcViewOnly(), t.EcViewOnly()) << what;
  // Both sides must agree before Ec() is called on either. The EC view is then compared by the
  // same rules, and the label grows so that a failure says which view it came from.
  ASSERT_EQ(m.HasEc(), t.HasEc()) << what;
  if (m.HasEc()) ExpectSameSides(m.Ec(), t.Ec(), what + " (EC view)");
}

// Reads each text into both forms and compares them through DiffSide, so a diff gives the same
// answer whichever form holds the baseline.
TEST(JsonRecord, TheFlatTableOfDiffHoldsWhatTheModelHolds) {
  const std::string cases[] = {
      kRecord,  // hex companions beside names and forwarders, escapes, ordinals out of order
      // Schema 3: kinds; an escaped name beside a plain one; a module of null
      // with exports (a directory, no module); no machine.
      "{\"schema_version\":3,\"machine\":null,\"module\":null,\"exports\":["
      "{\"ordinal\":1,\"rva\":16,\"names\":[\"A\\u0001\\\"b\",\"plain\"],\"forwarder\":null,\"kind\":\"data\"},"
      "{\"ordinal\":2,\"rva\":32,\"names\":[\"c\"],\"forwarder\":null,\"kind\":\"code\"},"
      "{\"ordinal\":4,\"rva\":0,\"names\":[],\"forwarder\":\"k.#3\",\"kind\":\"forwarder\"}],"
      "\"result\":\"listed\",\"message\":null}",
      // Schema 2 says no kind, nor whether the image is ARM64X.
      "{\"schema_version\":2,\"machine\":332,\"module\":\"a.dll\",\"exports\":["
      "{\"ordinal\":9,\"rva\":16,\"names\":[\"z\",\"\\u00e9\"],\"names_hex\":[null,\"e9\"],\"forwarder\":null}],"
      "\"result\":\"listed\",\"message\":null}",
      // An ARM64X image's record: its EC view a table of its own.
      "{\"schema_version\":3,\"machine\":43620,\"module\":\"x.dll\",\"exports\":["
      "{\"ordinal\":1,\"rva\":16,\"names\":[\"n\"],\"forwarder\":null,\"kind\":\"code\"}],"
      "\"ec_view\":{\"machine\":34404,\"module\":\"x.dll\",\"exports\":["
      "{\"ordinal\":1,\"rva\":32,\"names\":[\"e\"],\"forwarder\":null,\"kind\":\"data\"}],"
      "\"result\":\"listed\",\"message\":null},\"result\":\"listed\",\"message\":null}",
      // No exports at all.
      "{\"schema_version\":3,\"machine\":332,\"module\":null,\"exports\":[],\"result\":\"no-exports\",\"message\":null}",
  };
  // The model and the table are filled from the same text by separate reads, each with its own
  // RecordRead, so result and message can be compared as well.
  for (const std::string& text : cases) {
    ExportModel m;
    ExportTable t;
    RecordRead modelRead, tableRead;
    std::string error;
    ASSERT_TRUE(ReadJsonRecord(text.data(), text.size(), &m, &modelRead, &error)) << text << ": " << error;
    ASSERT_TRUE(ReadJsonRecord(text.data(), text.size(), &t, &tableRead, &error)) << text << ": " << error;
    EXPECT_EQ(modelRead.result, tableRead.result) << text;
    EXPECT_EQ(modelRead.message, tableRead.message) << text;
    ExpectSameSides(DiffSide(m), DiffSide(t), text);
    // The field by field check above finds where the two forms differ; this one runs the real
    // comparison over them and expects no change, also for records whose kinds are unknown or
    // whose machine is null.
    EXPECT_EQ(DiffSides(DiffSide(m), DiffSide(t), false).Changes(), 0u) << text;
  }
}

}  // namespace
