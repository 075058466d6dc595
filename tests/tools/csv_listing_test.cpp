// CSV's and TSV's name field for names whose bytes need more than a copy
// at every place of the eight-byte steps the writer checks them in, against
// the quoting written out here by rule.
#include "csv_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string gOut;
bool Collect(const char* bytes, size_t length) {
  gOut.append(bytes, length);
  return true;
}

// The row of one export named `name`, as the listing writes it into a file.
std::string RowOf(Delimited dialect, const std::string& name) {
  gOut.clear();
  RecordOutput out(&Collect);
  CsvListing rows(&out, dialect);
  FileFacts facts;
  rows.StartGuessing("a.dll", &facts);
  ImageFields image{};
  rows.Image(image);
  rows.Begin();
  rows.Directory(ExportDirectoryFields{}, ViewString{"a.dll", 5});
  ExportNameRow row{0, 0, 0x1000, ViewString{name.data(), name.size()}};
  rows.NameRow(row);
  rows.Entries(WalkEnd::kWhole);
  rows.Entry(ExportEntry{0, 1, 0x1000, &row, 1, false, ViewString{"", 0}, 0x60000020});
  rows.End(WalkEnd::kWhole);
  EXPECT_TRUE(rows.Finish(TableResult{ListResult::kListed, nullptr, TableStop::kNone}));
  out.EndRecord();
  return gOut;
}

// The name's field by rule: CSV quotes a field holding a comma, a quote or a
// line end and doubles its quotes; TSV shows a tab, CR or LF as '?'. Every
// byte here is ASCII or part of "é".
std::string FieldOf(Delimited dialect, const std::string& name) {
  if (dialect == Delimited::kTsv) {
    std::string field = name;
    for (char& c : field) {
      if (c == '\t' || c == '\r' || c == '\n') c = '?';
    }
    return field;
  }
  if (name.find_first_of(",\"\r\n") == std::string::npos) return name;
  std::string field = "\"";
  for (char c : name) {
    if (c == '"') field += '"';
    field += c;
  }
  return field + "\"";
}

TEST(CsvListing, NameFieldsQuotedAsTheRuleSaysWhereverTheirSpecialByteIs) {
  const std::vector<std::string> specials = {",", "\"", "\r", "\n", "\t", " ", "$", "+", "\xc3\xa9"};
  for (Delimited dialect : {Delimited::kCsv, Delimited::kTsv}) {
    const char separator = dialect == Delimited::kCsv ? ',' : '\t';
    const std::string before = std::string("a.dll") + separator + "listed" + separator +
                               (dialect == Delimited::kCsv ? ",a.dll," : "") + "1" + separator + "4096" + separator;
    for (const std::string& special : specials) {
      // Past two sixteen-byte steps and a tail read again in part.
      for (size_t length = 1; length <= 40; ++length) {
        for (size_t at = 0; at < length; ++at) {
          std::string name(length, 'N');
          name.replace(at, 1, special);
          SCOPED_TRACE(testing::Message() << (dialect == Delimited::kCsv ? "CSV" : "TSV") << " name of "
                                          << name.size() << " bytes, special at " << at);
          const std::string row = RowOf(dialect, name);
          const std::string field = FieldOf(dialect, name);
          ASSERT_EQ(row.compare(0, before.size(), before), 0) << row;
          EXPECT_EQ(row.compare(before.size(), field.size() + 1, field + separator), 0) << row;
        }
      }
    }
  }
}

}  // namespace
