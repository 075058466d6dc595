// The inline comparison of names against the loader's strcmp order: unsigned
// bytes, a name before any longer one it begins. Each name lies in a heap
// block of exactly its own length, so a read past it is caught under ASan.
#include "name_order.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int Sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// The order as strcmp gives it over bytes that hold no NUL.
int ReferenceOrder(const std::string& a, const std::string& b) {
  size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int CompareInOwnBlocks(const std::string& a, const std::string& b) {
  std::unique_ptr<char[]> x(new char[a.size() + 1]), y(new char[b.size() + 1]);
  // The blocks hold the names only (the extra byte keeps an empty one a
  // block): the comparison is given the names' starts at the blocks' ends.
  std::memcpy(x.get() + 1, a.data(), a.size());
  std::memcpy(y.get() + 1, b.data(), b.size());
  return CompareNames(x.get() + 1, a.size(), y.get() + 1, b.size());
}

void ExpectOrder(const std::string& a, const std::string& b) {
  SCOPED_TRACE("lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size()));
  EXPECT_EQ(Sign(CompareInOwnBlocks(a, b)), ReferenceOrder(a, b));
  EXPECT_EQ(Sign(CompareInOwnBlocks(b, a)), -ReferenceOrder(a, b));
}

TEST(CompareNames, NamesDifferingAtOneByteOrderByItAtEveryPlace) {
  // Lengths around the pieces the comparison reads: words, 16 and 32 bytes.
  for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 40u, 47u, 48u, 49u, 100u}) {
    for (size_t at = 0; at < length; ++at) {
      std::string a(length, 'k');
      for (size_t i = 0; i < length; ++i) a[i] = static_cast<char>('A' + i % 26);
      // A byte past ASCII orders after every ASCII byte, as unsigned.
      for (unsigned char other : {static_cast<unsigned char>('A' + at % 26 + 1), static_cast<unsigned char>(0x80),
                                  static_cast<unsigned char>(0xFF), static_cast<unsigned char>(0x01)}) {
        std::string b = a;
        b[at] = static_cast<char>(other);
        SCOPED_TRACE("differs at " + std::to_string(at));
        ExpectOrder(a, b);
      }
    }
  }
}

TEST(CompareNames, APrefixOrdersFirstAndEqualNamesAreEqual) {
  const std::string longest(70, 'x');
  for (size_t shorter = 0; shorter <= longest.size(); ++shorter) {
    for (size_t longer : {shorter, shorter + 1, shorter + 8, shorter + 16, longest.size()}) {
      if (longer > longest.size() || longer < shorter) continue;
      ExpectOrder(longest.substr(0, shorter), longest.substr(0, longer));
    }
  }
}

TEST(CompareNames, ThePlaceOfTheFirstDifferenceDecidesNotTheLaterBytes) {
  struct Case {
    std::string a, b;
  };
  const std::vector<Case> cases = {
      {"AudioAttachBrush6C5C", "AudioAttachBrushA3C1"},
      {"AudioAttachBrushA3C1", "AudioAttachBrushLocaleEx72A8"},
      {std::string(32, 'a') + "b", std::string(32, 'a') + "a" + std::string(20, 'z')},
      {std::string(16, 'a') + "\x80", std::string(16, 'a') + "\x7F" + std::string(30, '\xFF')},
      {"abcdefgh" "Z", "abcdefgh" "a"},
      {"short", "shorT" + std::string(40, 'z')},
  };
  for (const Case& c : cases) ExpectOrder(c.a, c.b);
}

TEST(NameOrder, RowsOutOfOrderAnywhereMakeTheArrayUnsorted) {
  struct Case {
    std::vector<std::string> names;
    NamesSorted expected;
  };
  const std::string prefix(33, 'p');
  const std::vector<Case> cases = {
      {{"a", "b", "b", "c"}, NamesSorted::kSorted},
      {{prefix + "a", prefix + "b", prefix + "c"}, NamesSorted::kSorted},
      {{prefix + "b", prefix + "a"}, NamesSorted::kUnsorted},
      {{"abc", "ab"}, NamesSorted::kUnsorted},
      {{"\x7F", "\x80", "\xFF"}, NamesSorted::kSorted},
      {{"\x80", "\x7F"}, NamesSorted::kUnsorted},
  };
  for (const Case& c : cases) {
    NameOrder order;
    order.Start();
    ExportDirectoryFields d{};
    d.numberOfNames = static_cast<uint32_t>(c.names.size());
    order.Directory(d);
    for (size_t i = 0; i < c.names.size(); ++i) {
      order.Row(ExportNameRow{static_cast<uint32_t>(i), 0, 0, {c.names[i].data(), c.names[i].size()}});
    }
    EXPECT_EQ(order.State(), c.expected) << c.names.front() << " ...";
  }
}

}  // namespace
