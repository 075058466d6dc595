// @LIST as find, PowerShell, editors and scripts write it: which names come
// out of which bytes, and which lists are refused with the line named.
#include "file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Widens each char to one 16-bit unit with a zero high byte, so the input must be ASCII: "C:"
// becomes 43 00 3A 00, or 00 43 00 3A when bigEndian. No byte order mark is written; cases that
// need one put it in front.
std::string Utf16(const std::string& ascii, bool bigEndian) {
  std::string out;
  for (char c : ascii) {
    // The NUL is built with a count because the literal "\0" would convert to an empty string and
    // the unit would lose half its bytes.
    out += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
  }
  return out;
}

// bytes is a std::string so that a list can hold NULs. Such a row must pass its length, since a
// plain literal would be cut at its first NUL.
struct Case {
  const char* what;
  std::string bytes;
  Names names;
};

// The rows fix the order of the guesses: a byte order mark first, then a start of two ASCII
// characters each followed by a NUL, which means UTF-16, then a NUL anywhere, which means
// NUL-separated names, and otherwise lines.
TEST(FileList, NamesOfEachKindOfList) {
  const std::string le = Utf16("C:\\a.dll\r\nb.dll\r\n", false), be = Utf16("C:\\a.dll\r\nb.dll\r\n", true);
  // Literals are split after a hex escape where the next letter is a hex digit, as "\xBF" "a.dll"
  // would otherwise read as one escape. In the surrogate row, 3D D8 00 DE is the pair D83D DE00:
  // 0x10000 + (0x3D << 10) + 0x200 = U+1F600, in UTF-8 F0 9F 98 80.
  const Case cases[] = {
      {"LF lines", "a.dll\nb.dll\n", {"a.dll", "b.dll"}},
      {"CR LF lines, the last without a break", "a.dll\r\nb.dll", {"a.dll", "b.dll"}},
      {"blank lines left out, CR LF and LF mixed", "\n\r\na.dll\n\r\n\nb.dll\r\n\n", {"a.dll", "b.dll"}},
      {"a UTF-8 byte order mark is not part of the first name", "\xEF\xBB\xBF" "a.dll\n", {"a.dll"}},
      {"spaces are part of a name", " a b.dll \n", {" a b.dll "}},
      {"a lone CR inside a name is kept", "a\rb.dll\n", {"a\rb.dll"}},
      {"a name that is not UTF-8 is its bytes", "caf\xE9.dll\nb.dll\n", {"caf\xE9.dll", "b.dll"}},
      {"a cut UTF-8 sequence too", "x\xE2\x82\n", {"x\xE2\x82"}},
      {"NUL-ended names, each exactly its bytes", std::string("a b\n.dll\0c\xE9.dll\0", 16), {"a b\n.dll", "c\xE9.dll"}},
      {"NUL-ended, the last without its NUL, empty names left out", std::string("\0a.dll\0\0b.dll", 13),
       {"a.dll", "b.dll"}},
      {"UTF-16 LE after its byte order mark", "\xFF\xFE" + le, {"C:\\a.dll", "b.dll"}},
      {"UTF-16 BE after its byte order mark", "\xFE\xFF" + be, {"C:\\a.dll", "b.dll"}},
      {"UTF-16 LE without a byte order mark", le, {"C:\\a.dll", "b.dll"}},
      {"UTF-16 BE without a byte order mark", be, {"C:\\a.dll", "b.dll"}},
      {"UTF-16 LE: a surrogate pair and a letter beyond ASCII, as UTF-8",
       std::string("\xFF\xFE" "a\0\x3D\xD8\x00\xDE\xE9\0\n\0", 12), {"a\xF0\x9F\x98\x80\xC3\xA9"}},
      {"UTF-16 LE without a BOM: only the start needs to be ASCII",
       Utf16("C:", false) + std::string("\x16\x04\n\0", 4), {"C:\xD0\x96"}},
      {"a NUL list whose first name is longer than a byte is no UTF-16", std::string("ab\0c\0", 5), {"ab", "c"}},
      {"an empty list", "", {}},
      {"only line breaks", "\r\n\n", {}},
      {"a line of spaces is a name, not an empty line", "a.dll\n  \nb.dll\n", {"a.dll", "  ", "b.dll"}},
      {"a byte order mark alone", "\xEF\xBB\xBF", {}},
      {"a byte order mark, then CR LF lines", "\xEF\xBB\xBF\r\na.dll\r\n", {"a.dll"}},
      {"a byte order mark past the start is part of its name", "a.dll\n\xEF\xBB\xBF" "b.dll\n",
       {"a.dll", "\xEF\xBB\xBF" "b.dll"}},
      {"one NUL anywhere makes the list NUL-separated, its line breaks part of names",
       std::string("a.dll\nb.dll\0", 12), {"a.dll\nb.dll"}},
      {"a name that starts with @ is a file's name: no list inside a list", "@more.lst\na.dll\n",
       {"@more.lst", "a.dll"}},
      {"- is a file called -, not standard input", "-\n", {"-"}},
      {"a very long line is one name", std::string(1 << 20, 'x') + "\nb.dll", {std::string(1 << 20, 'x'), "b.dll"}},
      {"UTF-16: a very long line is one name", "\xFF\xFE" + Utf16(std::string(1 << 16, 'y') + "\n", false),
       {std::string(1 << 16, 'y')}},
      {"a UTF-16 byte order mark alone", "\xFF\xFE", {}},
      {"UTF-16 LE with LF lines and empty ones", "\xFF\xFE" + Utf16("\na.dll\n\n\r\nb.dll", false),
       {"a.dll", "b.dll"}},
  };
  for (const Case& c : cases) {
    // Fresh for every case, because the parser appends to the names it is given.
    Names names;
    std::string error;
    EXPECT_TRUE(ParseFileList(c.bytes, &names, &error)) << c.what << ": " << error;
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(error, "") << c.what;
  }
}

TEST(FileList, NamesAreAppendedToThoseGiven) {
  Names names{"first.dll"};
  std::string error;
  ASSERT_TRUE(ParseFileList("a.dll\n", &names, &error));
  EXPECT_EQ(names, (Names{"first.dll", "a.dll"}));
}

struct Refusal {
  const char* what;
  std::string bytes;
  const char* error;
};

TEST(FileList, Utf16ThatIsNotValidIsRefusedNamingTheLine) {
  const char kGuessed[] =
      " (read as UTF-16 without a byte order mark: its first bytes are two letters each followed by a NUL)";
  const Refusal cases[] = {
      {"a lone high surrogate on line 2", std::string("\xFF\xFE" "a\0\n\0\x3D\xD8" "b\0", 10),
       "line 2 is not valid UTF-16"},
      {"a lone low surrogate", std::string("\xFE\xFF\xDC\x00", 4), "line 1 is not valid UTF-16"},
      {"a NUL character", std::string("\xFF\xFE" "a\0\0\0", 6), "line 1 is not valid UTF-16"},
      {"half a unit at the end", std::string("\xFF\xFE" "a\0\n\0b", 7), "line 2 is not valid UTF-16"},
      {"without a BOM, half a unit at the end", std::string("a\0b\0c", 5), nullptr},
  };
  for (const Refusal& c : cases) {
    Names names;
    std::string error;
    EXPECT_FALSE(ParseFileList(c.bytes, &names, &error)) << c.what;
    // The note is expected just where no byte order mark was given, so a user with a NUL-separated
    // list of one-letter names can see why it was refused.
    std::string expected = c.error != nullptr ? c.error : std::string("line 1 is not valid UTF-16") + kGuessed;
    EXPECT_EQ(error, expected) << c.what;
  }
}

}  // namespace
