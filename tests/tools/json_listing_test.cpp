// The JSON listing's exports: most are written in one piece with their names
// copied as they are checked (sixteen or eight bytes at a time, the last few
// of a name looked at as its last sixteen or eight), the rest by the string
// encoder. Either way a name must come out as the encoder writes it, wherever
// a byte to escape falls in it and however long it is.
#include "json_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_text.h"

namespace {

std::string gWritten;

bool Collect(const char* bytes, size_t length) {
  gWritten.append(bytes, length);
  return true;
}

// The exports' array of a record holding one export with `names`.
std::string ExportsOf(const std::vector<std::string>& names) {
  gWritten.clear();
  RecordOutput out(&Collect);
  JsonListing json(&out);
  FileFacts facts;
  facts.sized = true;
  facts.size = 4096;
  json.Start("t.dll", &facts);
  ExportDirectoryFields directory{};
  directory.base = 1;
  directory.numberOfFunctions = 1;
  directory.numberOfNames = static_cast<uint32_t>(names.size());
  json.Directory(directory, {"t.dll", 5});
  std::vector<ExportNameRow> rows;
  for (size_t i = 0; i < names.size(); ++i) {
    rows.push_back({static_cast<uint32_t>(i), 1, 0x1000, {names[i].data(), names[i].size()}});
  }
  json.Entry({1, 2, 0x1000, rows.data(), static_cast<uint32_t>(rows.size()), false, {"", 0}, 0x60000020});
  json.Finish({ListResult::kListed, nullptr, TableStop::kNone});
  out.EndRecord();
  size_t from = gWritten.find("\"exports\":[");
  size_t to = gWritten.find("],\"names_sorted\"");
  if (from == std::string::npos || to == std::string::npos) return "no exports in " + gWritten;
  from += 11;
  return gWritten.substr(from, to - from);
}

// The export as the encoder writes its names: each as a JSON string, and
// the bytes of those that are not UTF-8 beside them.
std::string Expected(const std::vector<std::string>& names) {
  std::string text = "{\"ordinal\":2,\"rva\":4096,\"names\":[";
  std::vector<bool> invalid;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ',';
    invalid.push_back(!json_text::AppendString(&text, names[i].data(), names[i].size()));
  }
  text += ']';
  bool anyInvalid = false;
  for (bool b : invalid) anyInvalid = anyInvalid || b;
  if (anyInvalid) {
    text += ",\"names_hex\":[";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) text += ',';
      if (!invalid[i]) {
        text += "null";
        continue;
      }
      json_text::EncodeHex(names[i].data(), names[i].size(), [&text](const char* b, size_t n) { text.append(b, n); });
    }
    text += ']';
  }
  return text + ",\"kind\":\"code\",\"forwarder\":null}";
}

TEST(JsonListing, NamesAsTheEncoderWritesThemWhereverAByteToEscapeFalls) {
  const std::string specials[] = {"\"", "\\", std::string(1, '\x01'), "\x7F", "\xC3\xA9", "\xFF", "\xE2\x82"};
  for (size_t length = 0; length <= 40; ++length) {
    std::string plain;
    for (size_t i = 0; i < length; ++i) plain += static_cast<char>('a' + i % 26);
    ASSERT_EQ(Expected({plain}), ExportsOf({plain})) << "plain, " << length << " bytes";
    for (const std::string& special : specials) {
      for (size_t at = 0; at < length; ++at) {
        std::string name = plain.substr(0, at) + special + plain.substr(at + 1);
        ASSERT_EQ(Expected({name}), ExportsOf({name})) << length << " bytes, special at " << at;
        // A plain name first, then this one: the export cannot be written in
        // one piece once its second name needs the encoder.
        ASSERT_EQ(Expected({plain, name}), ExportsOf({plain, name})) << length << " bytes, second name";
      }
    }
  }
}

}  // namespace
