#include "format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NumberCase {
  uint32_t value;
  const char* decimal;
  const char* hex;
};

TEST(Format, NumbersAsWsprintfWritesThem) {
  const NumberCase cases[] = {
      {0, "0", "0"},
      {1, "1", "1"},
      {9, "9", "9"},
      {10, "10", "A"},
      {0x1000, "4096", "1000"},
      {0xABCDEF, "11259375", "ABCDEF"},
      {0x7FFFFFFF, "2147483647", "7FFFFFFF"},
      {0x80000000u, "2147483648", "80000000"},
      {0xFFFFFFFFu, "4294967295", "FFFFFFFF"},
  };
  std::string out;
  for (const NumberCase& c : cases) {
    FormatText(&out, "%u|%lu|%lX", {c.value, c.value, c.value});
    EXPECT_EQ(std::string(c.decimal) + "|" + c.decimal + "|" + c.hex, out) << "value " << c.value;
  }
}

TEST(Format, TextIsCopiedWholeHoweverLong) {
  std::string name(5000, 'x');
  name += "end";
  std::string out;
  FormatText(&out, "%lX\t%u\t%s", {0x1000u, 7u, FormatArg(name.data(), name.size())});
  EXPECT_EQ("1000\t7\t" + name, out);
}

TEST(Format, LiteralTextControlCharactersAndPercent) {
  std::string out;
  FormatText(&out, "a\r\nb\tc 100%% %s!", {FormatArg("x", 1)});
  EXPECT_EQ("a\r\nb\tc 100% x!", out);
}

TEST(Format, MissingOrMismatchedArgumentsExpandToNothing) {
  std::string out;
  FormatText(&out, "[%u][%s]", {FormatArg("t", 1)});
  EXPECT_EQ("[][]", out);
  FormatText(&out, "[%u][%u]", {5u});
  EXPECT_EQ("[5][]", out);
}

TEST(Format, ReplacesPreviousContent) {
  std::string out = "old text";
  FormatText(&out, "new", {});
  EXPECT_EQ("new", out);
}

}  // namespace
