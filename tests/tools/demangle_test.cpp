// The demangled text list-exports shows, on every twin: what c++filt and
// llvm-undname print for the same names, and the raw name kept for every
// name the demanglers refuse or that would cost them without bound.
#include "demangle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Case {
  const char* what;
  const char* name;
  const char* text;  // null: kept raw
};

const Case kCases[] = {
    {"MSVC constructor", "??0bad_cast@@QEAA@AEBV0@@Z", "public: __cdecl bad_cast::bad_cast(class bad_cast const &)"},
    {"MSVC variable", "?x@@3HA", "int x"},
    {"MSVC __stdcall function", "?Fn@@YGXH@Z", "void __stdcall Fn(int)"},
    {"MSVC vbtable: LLVM leaves the closing @ unread, as llvm-undname prints it",
     "??_8?$basic_fstream@DU?$char_traits@D@std@@@std@@7B?$basic_istream@DU?$char_traits@D@std@@@1@@",
     "const std::basic_fstream<char, struct std::char_traits<char>>::`vbtable'{for "
     "`std::basic_istream<char, struct std::char_traits<char>>'}"},
    {"MSVC name with bytes after its end: raw, not hidden", "?x@@3HAX", nullptr},
    {"a lone ?", "?", nullptr},
    {"GNU constructor", "_ZNSt8ios_base4InitC1Ev", "std::ios_base::Init::Init()"},
    {"GNU std::string written in full, as c++filt does", "_ZNKSs6lengthEv",
     "std::basic_string<char, std::char_traits<char>, std::allocator<char> >::length() const"},
    {"GNU std::istream in full", "_ZNSi5ungetEv", "std::basic_istream<char, std::char_traits<char> >::unget()"},
    {"GNU: a space between closing brackets after a full form", "_ZNKSt4hashISsEclESs",
     "std::hash<std::basic_string<char, std::char_traits<char>, std::allocator<char> > >::operator()"
     "(std::basic_string<char, std::char_traits<char>, std::allocator<char> >) const"},
    {"GNU: a real std::foo::string is no short form", "_ZNSt3foo6stringE", "std::foo::string"},
    {"GNU name the demangler refuses", "_Zfoo", nullptr},
    {"a C name", "GetTickCount", nullptr},
    {"an empty name", "", nullptr},
    {"Z without the underscore", "Zfoo", nullptr},
};

TEST(Demangle, TableOfNames) {
  for (const Case& c : kCases) {
    std::string text = "left over";
    bool ok = Demangle(c.name, std::strlen(c.name), &text);
    if (c.text == nullptr) {
      EXPECT_FALSE(ok) << c.what << ": got " << text;
      EXPECT_EQ(text, "") << c.what;
    } else {
      EXPECT_TRUE(ok) << c.what;
      EXPECT_EQ(text, c.text) << c.what;
    }
  }
}

TEST(Demangle, KindByFirstBytes) {
  EXPECT_EQ(DecorationOf("?a", 2), Decoration::kMsvc);
  EXPECT_EQ(DecorationOf("_Z", 2), Decoration::kGnu);
  EXPECT_EQ(DecorationOf("_", 1), Decoration::kNone);
  EXPECT_EQ(DecorationOf("__Z1fv", 6), Decoration::kNone);
}

TEST(Demangle, NulInsideIsRefused) {
  const char name[] = "_ZN1a\0" "1bE";
  std::string text;
  EXPECT_FALSE(Demangle(name, sizeof name - 1, &text));
}

// Each level doubles the text: 40 levels would be terabytes. The demangler
// is stopped at the output limit and the name stays raw, at once.
std::string Doubling(int levels) {
  const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s = "_Z1f1A4pairIS_S_E";
  for (int k = 1; k < levels; ++k) {
    std::string ref = k < 36 ? std::string(1, digits[k]) : std::string(1, digits[k / 36]) + digits[k % 36];
    s += "S0_IS" + ref + "_S" + ref + "_E";
  }
  return s;
}

TEST(Demangle, ExpandingGnuNameIsStoppedAtTheLimit) {
  std::string text;
  std::string small = Doubling(6);
  ASSERT_TRUE(Demangle(small.data(), small.size(), &text));
  EXPECT_EQ(text.compare(0, 23, "f(A, pair<A, A>, pair<p"), 0) << text;
  std::string huge = Doubling(40);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Demangle(huge.data(), huge.size(), &text));
  EXPECT_EQ(text, "");
  // Not a timing test: a run without the stop would not end at all.
  std::printf("40 doubling levels refused in %.3f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  // And the next name is demangled as usual after a stop.
  ASSERT_TRUE(Demangle("_ZNSt8ios_base4InitC1Ev", 23, &text));
  EXPECT_EQ(text, "std::ios_base::Init::Init()");
}

TEST(Demangle, NamesPastTheInputLimitStayRaw) {
  std::string name = "_ZN";
  while (name.size() < kDemangleInputLimit) name += "1a";
  name += "E";
  std::string text;
  EXPECT_FALSE(Demangle(name.data(), name.size(), &text));
  std::string msvc = "?" + std::string(kDemangleInputLimit, 'a') + "@@3HA";
  EXPECT_FALSE(Demangle(msvc.data(), msvc.size(), &text));
}

}  // namespace
