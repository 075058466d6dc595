// A JSON record read back as a --diff baseline: the file's bytes from the
// _hex companions, what the record says of its table, and a clear refusal
// for text that is no such record.
#include "json_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char kRecord[] =
    "\xEF\xBB\xBF{\"schema_version\":2,\"path\":\"x\\u00e9.dll\",\"path_hex\":\"78e92e646c6c\",\"machine\":34404,"
    "\"magic\":\"PE32+\",\"module\":\"m\\ufffd.dll\",\"module_hex\":\"6de92e646c6c\",\"time_date_stamp\":0,"
    "\"exports\":[{\"ordinal\":7,\"rva\":4096,\"names\":[\"Caf\\ufffd\",\"Plain\"],"
    "\"names_hex\":[\"436166e9\",null],\"forwarder\":null},\n"
    "  {\"ordinal\":2,\"rva\":8192,\"names\":[],\"forwarder\":\"k.\\ud83d\\ude00\\\"\\\\\\/\\t\"},\n"
    "  {\"ordinal\":3,\"rva\":12288,\"names\":[\"F\"],\"forwarder\":\"x\\ufffd.y\",\"forwarder_hex\":\"78ff2e79\"}],"
    "\"result\":\"listed\",\"message\":null,\"stopped\":null}\r\n\r\n";

TEST(JsonRecord, BytesComeBackFromTheHexCompanions) {
  ExportModel m;
  RecordRead read;
  std::string error;
  ASSERT_TRUE(ReadJsonRecord(kRecord, sizeof kRecord - 1, &m, &read, &error)) << error;
  EXPECT_EQ(read.result, ListResult::kListed);
  EXPECT_TRUE(m.haveDirectory);
  EXPECT_EQ(m.machine, 34404u);
  EXPECT_EQ(m.module, std::string("m\xe9.dll"));
  ASSERT_EQ(m.exports.size(), 3u);
  EXPECT_EQ(m.exports[0].ordinal, 2u);  // in ordinal order
  EXPECT_TRUE(m.exports[0].names.empty());
  EXPECT_EQ(m.exports[0].forwarder, std::string("k.\xF0\x9F\x98\x80\"\\/\t"));
  EXPECT_EQ(m.exports[1].forwarder, std::string("x\xff.y"));
  EXPECT_EQ(m.exports[2].ordinal, 7u);
  EXPECT_EQ(m.exports[2].rva, 4096u);
  EXPECT_EQ(m.exports[2].names, (std::vector<std::string>{"Caf\xe9", "Plain"}));
  EXPECT_FALSE(m.exports[2].forwarder.has_value());
}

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
  for (const auto& c : cases) {
    ExportModel m;
    RecordRead read;
    std::string error;
    ASSERT_TRUE(ReadJsonRecord(c.text, std::strlen(c.text), &m, &read, &error)) << c.text << ": " << error;
    EXPECT_EQ(read.result, c.result) << c.text;
    EXPECT_EQ(m.haveDirectory, c.directory) << c.text;
  }
  ExportModel m;
  RecordRead read;
  std::string error;
  ReadJsonRecord(cases[2].text, std::strlen(cases[2].text), &m, &read, &error);
  EXPECT_EQ(read.message, "The name array ends before its NumberOfNames rows");
}

TEST(JsonRecord, TextThatIsNoRecordIsRefusedSayingWhere) {
  const std::string good = "{\"schema_version\":2,\"machine\":332,\"module\":\"a\",\"exports\":[],\"result\":\"listed\"}";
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
  };
  for (const auto& c : cases) {
    ExportModel m;
    RecordRead read;
    std::string error;
    EXPECT_FALSE(ReadJsonRecord(c.text.data(), c.text.size(), &m, &read, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
