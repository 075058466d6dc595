/*
 * Checks the text formatting of numbers and export rows against fixed strings and against the C
 * library's printf. FormatText expands a format into a string, while the two forms of FormatRow
 * write RVA, ordinal and name into a buffer the caller has sized, and return the length. One form
 * takes the ordinal as a number, the other takes a RunningDecimal, which carries its digits from
 * one ordinal to the next and must be given the value with Take before it is used.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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
    // The values from 0x80000000 up would come out negative if any conversion treated them as
    // signed.
    FormatText(&out, "%u|%lu|%lX", {c.value, c.value, c.value});
    EXPECT_EQ(std::string(c.decimal) + "|" + c.decimal + "|" + c.hex, out) << "value " << c.value;
  }
}

TEST(Format, TextIsCopiedWholeHoweverLong) {
  // wsprintf stops at 1024 characters. The distinct ending shows that the tail of a longer name
  // arrives too.
  std::string name(5000, 'x');
  name += "end";
  std::string out;
  FormatText(&out, "%lX\t%u\t%s", {0x1000u, 7u, FormatArg(name.data(), name.size())});
  EXPECT_EQ("1000\t7\t" + name, out);
}

TEST(Format, RowIsWhatTheRowFormatGives) {
  struct RowCase {
    uint32_t rva;
    uint32_t ordinal;
    std::string name;
  };
  const RowCase cases[] = {
      {0, 0, ""},
      {0x1000, 1, "Function0"},
      {0xFFFFFFFFu, 0xFFFFFFFFu, "max"},
      {0xABCDEF, 4294967295u, std::string(5000, 'n') + "end"},
      {0x10, 65535, "_ZN4core6detail6BufferIcE6appendEPKcj"},
      // Where the count of digits changes.
      {0xF, 9, "a"},
      {0x10, 10, "b"},
      {0xFF, 99, "c"},
      {0x100, 100, "d"},
      {0xFFFFFFF, 999999999, "e"},
      {0x10000000, 1000000000, "f"},
  };
  std::string expected;
  for (const RowCase& c : cases) {
    FormatText(&expected, "%lX\t%u\t%s", {c.rva, c.ordinal, FormatArg(c.name.data(), c.name.size())});
    // The '#' filler makes the check for '\0' below meaningful: the terminator can be there only
    // if FormatRow wrote it. It is not part of the returned length.
    std::string out(kRowRoom + c.name.size(), '#');
    size_t length = FormatRow(&out[0], c.rva, c.ordinal, c.name.data(), c.name.size());
    EXPECT_EQ(expected, out.substr(0, length)) << "rva " << c.rva;
    // Stops the test before out[length] is read outside the row's room.
    ASSERT_LT(length, out.size());
    EXPECT_EQ('\0', out[length]) << "rva " << c.rva;
  }
}

// The C library's printf as the oracle: every count of digits, in decimal and
// in hexadecimal, at both of its edges, by both row writers. The running
// ordinal counts on through 9, 99 ... and starts afresh on any other step.
std::string PrintfRow(uint32_t rva, uint32_t ordinal, const std::string& name) {
  char head[32];
  // The longest head is 8 hexadecimal digits, 10 decimal ones, two tabs and the terminator, 21
  // bytes in all.
  std::snprintf(head, sizeof head, "%X\t%u\t", rva, ordinal);
  return head + name;
}

TEST(Format, RowsAsPrintfWritesThem) {
  std::vector<uint32_t> values = {0, 1, 0xFFFFFFFFu, 0xFFFFFFFEu, 4294967294u, 43698, 43699, 43700};
  // The power is 64 bits wide so that the loop ends: after 1000000000 comes 10000000000, which a
  // 32-bit counter could not hold. Each power gives both sides of a change in length, such as 9,
  // 10 and 11.
  for (uint64_t power = 1; power <= 0xFFFFFFFFu; power *= 10) {
    for (int64_t delta : {-1, 0, 1}) values.push_back(static_cast<uint32_t>(power + delta));
  }
  for (uint64_t power = 1; power <= 0xFFFFFFFFu; power *= 16) {
    for (int64_t delta : {-1, 0, 1}) values.push_back(static_cast<uint32_t>(power + delta));
  }
  RunningDecimal running;
  const std::string name = "Name\tWith a tab";
  for (uint32_t ordinal : values) {
    for (uint32_t step : {0u, 1u, 2u}) {  // ordinal, then one that follows it, then one more
      // Wraps on purpose at the top, 0xFFFFFFFF plus 1 giving 0. The RVA is the complement, so a
      // short ordinal goes with a long RVA and the other way round.
      uint32_t value = ordinal + step;
      uint32_t rva = ~value;
      std::string expected = PrintfRow(rva, value, name);
      std::string plain(kRowRoom + name.size(), '#');
      plain.resize(FormatRow(&plain[0], rva, value, name.data(), name.size()));
      EXPECT_EQ(expected, plain) << value;
      // One RunningDecimal serves all the values, so steps 1 and 2 count on from the one before,
      // while step 0 mostly jumps.
      running.Take(value);
      std::string counted(kRunningRowRoom + name.size(), '#');
      counted.resize(FormatRow(&counted[0], rva, running, name.data(), name.size()));
      EXPECT_EQ(expected, counted) << value << " after step " << step;
    }
  }
}

// Every number below 2^20, and a stride over the rest of the 32 bits, in the
// row's decimal digits as printf writes them (the digits come from scaled
// fractions, whose rounding would show first at such numbers).
TEST(Format, DecimalDigitsAsPrintfWritesThemAcrossTheRange) {
  std::string out;
  auto check = [&](uint32_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%u", value);
    FormatText(&out, "%u", {value});
    return out == digits;
  };
  for (uint32_t value = 0; value < (1u << 20); ++value) {
    ASSERT_TRUE(check(value)) << value;
  }
  // The 64-bit counter can pass 0xFFFFFFFF and end the loop. The stride leaves about a million
  // values to check.
  for (uint64_t value = 1u << 20; value <= 0xFFFFFFFFu; value += 4093) {
    ASSERT_TRUE(check(static_cast<uint32_t>(value))) << value;
  }
}

TEST(Format, RunningOrdinalsCountOnAndStartAfresh) {
  // Holds carries (9 to 10, 99999 to 100000), jumps both ways, a step back by one, the wrap from
  // 4294967295 to 0, and a repeated value.
  const uint32_t sequence[] = {8, 9, 10, 11, 99, 100, 5, 6, 99999, 100000, 100001, 100000, 4294967294u,
                               4294967295u, 0, 1, 1, 2};
  RunningDecimal running;
  for (uint32_t value : sequence) {
    running.Take(value);
    EXPECT_EQ(std::to_string(value), std::string(running.text(), running.length()));
  }
}

TEST(Format, LiteralTextControlCharactersAndPercent) {
  std::string out;
  FormatText(&out, "a\r\nb\tc 100%% %s!", {FormatArg("x", 1)});
  EXPECT_EQ("a\r\nb\tc 100% x!", out);
}

TEST(Format, MissingOrMismatchedArgumentsExpandToNothing) {
  std::string out;
  // The text argument does not fit %u but is used up by it, so %s finds nothing left and both
  // brackets stay empty.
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
