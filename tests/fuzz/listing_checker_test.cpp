// The fuzz targets are only as good as the invariant they check: show that
// the checker accepts the two shapes of result and rejects each way of
// breaking them.
#include "listing_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fuzzing::ListingChecker;

const char kPath[] = "C:\\dir\\x.dll";
// Built apart from the checker's own literal, so a change to the column header or its 46 hyphens
// on one side alone makes the good listings fail.
const std::string kColumns = "RVA\tOrd.\tName\r\n" + std::string(46, '-');

// The numbers are passed as text so that a case can spell what no 32-bit value could, such as "01"
// or "4294967296". The defaults give nBase 1 and NumberOfNames 2, which the row cases rely on.
std::string Header(const std::string& module, const std::string& base = "1", const std::string& names = "2",
                   const std::string& functionsRva = "3028") {
  return "\r\n======[ IMAGE_EXPORT_DIRECTORY ]======\r\nName of the module: " + module +
         "\r\nnBase: " + base + "\r\nNumberOfFunctions: 2\r\nNumberOfNames: " + names +
         "\r\nAddressOfFunctions: " + functionsRva + "\r\nAddressOfNames: 3030\r\nAddressOfNameOrdinals: 3038\r\n";
}

// One sink call held as data, so that a broken order is just another vector. The text is ignored
// for kClear.
struct Call {
  enum Kind { kClear, kLine, kFailure } kind;
  std::string text;
};

Call Clear() { return {Call::kClear, ""}; }
Call Line(const std::string& text) { return {Call::kLine, text}; }
Call Failure(const std::string& text) { return {Call::kFailure, text}; }

// Puts the four opening calls before `rows`, which may hold any kind of call, such as a failure
// that comes too late.
std::vector<Call> Listing(std::vector<Call> rows, const std::string& header = Header("x.dll")) {
  std::vector<Call> calls = {Clear(), Line(kPath), Line(header), Line(kColumns)};
  calls.insert(calls.end(), rows.begin(), rows.end());
  return calls;
}

// Plays the calls into a fresh checker, so no state passes between cases. c_str() supplies the NUL
// that Line expects at text[length], while size() also counts a NUL inside the text.
std::string Check(const std::vector<Call>& calls) {
  ListingChecker checker(kPath);
  OutputSink sink = checker.Sink();
  for (const Call& c : calls) {
    if (c.kind == Call::kClear) sink.Clear(sink.dialog);
    if (c.kind == Call::kLine) sink.AppendLine(sink.dialog, c.text.c_str(), c.text.size());
    if (c.kind == Call::kFailure) sink.ShowFailure(sink.dialog, c.text.c_str());
  }
  return checker.Finish();
}

// An empty result means acceptance. The rows include RVA 0, an empty name and a name with a tab
// and a line break, which the trailing %s takes whole. With nBase 4294967295, ordinal 0 stands for
// index 1.
TEST(ListingChecker, AcceptsEachFailureAloneAndWholeListings) {
  const std::vector<std::vector<Call>> good = {
      {Failure("Cannot open the file for reading")},
      {Failure("Cannot open the file for memory mapping")},
      {Failure("Cannot map the file into memory")},
      {Failure("This file is not a valid PE")},
      {Failure("No export information in this file")},
      Listing({}),
      Listing({Line("1000\t1\tAlpha"), Line("0\t2\t"), Line("FFFFFFFF\t1\ttab\tin\r\nname")},
              Header("x.dll", "1", "3")),
      // A module name holding the very text that follows it in the format.
      Listing({}, Header("evil\r\nnBase: 7\r\nNumberOfFunctions: 1")),
      Listing({Line("1\t0\tz")}, Header("", "4294967295", "4294967295", "0")),
      Listing({Line("1\t65534\tz")}, Header("", "4294967295")),  // ordinal wrapped: index 65535
  };
  for (size_t i = 0; i < good.size(); ++i) {
    EXPECT_EQ("", Check(good[i])) << "case " << i;
  }
}

// Each complaint is matched only in part. Since the checker keeps its first violation, the part
// found shows which rule fired first.
TEST(ListingChecker, RejectsEachWayOfBreakingTheResult) {
  struct Case {
    const char* what;
    std::vector<Call> calls;
    const char* complaint;  // part of what the checker must say
  };
  std::string withNul("1000\t1\tA", 8);
  // Index 6 is the second tab. The NUL lies within the 8 counted characters, so the length check
  // rejects the text before the row format is tried.
  withNul[6] = '\0';
  // The listings that use the default header sit just past its limits: ordinal 65537 minus nBase 1
  // is 65536, one above 0xFFFF, and a third row exceeds the 2 names.
  const Case cases[] = {
      {"nothing at all", {}, "neither"},
      {"failure, then Clear", {Failure("This file is not a valid PE"), Clear()}, "Clear after the failure"},
      {"failure, then a line", {Failure("This file is not a valid PE"), Line("x")}, "AppendLine after"},
      {"two failures", {Failure("This file is not a valid PE"), Failure("This file is not a valid PE")}, "second failure"},
      {"a message of its own", {Failure("Something went wrong")}, "unknown failure"},
      {"listing, then a failure", Listing({Failure("No export information in this file")}), "inside a listing"},
      {"line before Clear", {Line(kPath)}, "before Clear"},
      {"two Clears", {Clear(), Clear()}, "second Clear"},
      {"first line not the path", {Clear(), Line("C:\\other.dll")}, "not the path"},
      {"ends after the path", {Clear(), Line(kPath)}, "before its column header"},
      {"ends after the header block", {Clear(), Line(kPath), Line(Header("x"))}, "before its column header"},
      {"label Base: for nBase:", Listing({}, "\r\n======[ IMAGE_EXPORT_DIRECTORY ]======\r\nName of the module: x\r\nBase: 1\r\nNumberOfFunctions: 2\r\nNumberOfNames: 2\r\nAddressOfFunctions: 0\r\nAddressOfNames: 0\r\nAddressOfNameOrdinals: 0\r\n"), "header block"},
      {"lower-case hexadecimal in the header", Listing({}, Header("x", "1", "2", "3a28")), "header block"},
      {"leading zero in the header", Listing({}, Header("x", "01")), "header block"},
      {"decimal beyond 32 bits", Listing({}, Header("x", "4294967296")), "header block"},
      {"hexadecimal beyond 32 bits", Listing({}, Header("x", "1", "2", "100000000")), "header block"},
      {"45 hyphens", {Clear(), Line(kPath), Line(Header("x")), Line("RVA\tOrd.\tName\r\n" + std::string(45, '-'))}, "column header"},
      {"row in lower-case hexadecimal", Listing({Line("1a\t1\tX")}), "does not match"},
      {"row with a leading zero", Listing({Line("01000\t1\tX")}), "does not match"},
      {"row without its tabs", Listing({Line("1000 1 X")}), "does not match"},
      {"row without a name field", Listing({Line("1000\t1")}), "does not match"},
      {"ordinal beyond nBase + 65535", Listing({Line("1000\t65537\tX")}), "16-bit index"},
      {"more rows than NumberOfNames", Listing({Line("1\t1\ta"), Line("2\t2\tb"), Line("3\t3\tc")}), "more rows"},
      {"NUL inside the text", Listing({Line(withNul)}), "NUL-terminated"},
  };
  for (const Case& c : cases) {
    std::string complaint = Check(c.calls);
    // A case that is wrongly accepted yields an empty string, which contains none of the
    // complaints, so it fails here too.
    EXPECT_NE(std::string::npos, complaint.find(c.complaint)) << c.what << ": got \"" << complaint << "\"";
  }
}

}  // namespace
