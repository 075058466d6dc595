// The JSON text writer's own pieces: numbers in decimal, and strings whose
// bytes it scans eight at a time (the last few of a string looked at as its
// last eight), so a byte to escape must be found wherever it falls.
#include "json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(JsonText, DecimalDigitsAtEveryLength) {
  const uint64_t values[] = {0,           1,           9,           10,          99,
                             100,         999,         1000,        65535,       99999999,
                             100000000,   4294967295u, 4294967296u, 9999999999u, 10000000000u,
                             9999999999999999999u, 10000000000000000000u, UINT64_MAX};
  for (uint64_t v : values) {
    char out[24];
    size_t n = json_text::FormatDecimal(out, v);
    EXPECT_EQ(std::to_string(v), std::string(out, n));
  }
  for (uint64_t v = 1; v != 0 && v < UINT64_MAX / 3; v = v * 3 + 1) {
    char out[24];
    EXPECT_EQ(std::to_string(v), std::string(out, json_text::FormatDecimal(out, v)));
  }
}

TEST(JsonText, EveryByteToEscapeIsFoundWhereverItFalls) {
  struct Special {
    std::string bytes;
    std::string written;
    bool valid;
  };
  const Special specials[] = {
      {"\"", "\\\"", true},          {"\\", "\\\\", true},          {"\n", "\\n", true},
      {std::string(1, '\0'), "\\u0000", true}, {"\x1f", "\\u001f", true}, {"\xC3\xA9", "\xC3\xA9", true},
      {"\xFF", "\xEF\xBF\xBD", false}, {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  // After the special byte come the plain bytes that a borrow out of it
  // would make look special in a word: '#' after a quote, ']' after a
  // backslash, a space after a control byte.
  const std::string after = "# ]#]  ]]##   ]]]###    ]]]]";
  for (size_t length = 1; length <= 24; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (const Special& s : specials) {
        // `length` plain bytes with the special one put in at `at`, and a DEL,
        // which is plain, just before it.
        std::string plain = std::string(at, 'a') + after.substr(0, length - at);
        if (at > 0) plain[at - 1] = '\x7f';
        std::string input = plain.substr(0, at) + s.bytes + plain.substr(at);
        std::string expected = "\"" + plain.substr(0, at) + s.written + plain.substr(at) + "\"";
        std::string out;
        EXPECT_EQ(s.valid, json_text::AppendString(&out, input.data(), input.size()));
        EXPECT_EQ(expected, out) << "length " << length << " at " << at;
      }
    }
  }
}

}  // namespace
