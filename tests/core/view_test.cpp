// The length of a string in the view, found inline for its first bytes and by
// memchr past them: the NUL wherever it lies, or the view's end when there is
// none. The view is a heap block of exactly its size, so a read past it is
// caught under ASan.
#include "view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(ReadString, StopsAtTheNulOrTheViewsEndWhereverTheyLie) {
  for (size_t size : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 80u, 200u}) {
    for (size_t start = 0; start < size; start += (size > 40 ? 7 : 1)) {
      // The NUL at every place after the start, and nowhere.
      for (size_t nul = start; nul <= size; ++nul) {
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 2 ? 0x80 + i % 100 : 'a' + i % 26);
        if (nul < size) bytes[nul] = 0;
        View view;
        view.base = bytes.get();
        view.size = size;
        ViewString s = ReadString(view, start);
        SCOPED_TRACE("size " + std::to_string(size) + " start " + std::to_string(start) + " nul " +
                     std::to_string(nul));
        EXPECT_EQ(s.text, reinterpret_cast<const char*>(bytes.get() + start));
        EXPECT_EQ(s.length, nul - start);
      }
    }
  }
}

TEST(ReadString, AnOffsetAtOrPastTheEndIsAnEmptyString) {
  uint8_t bytes[4] = {'a', 'b', 'c', 'd'};
  View view;
  view.base = bytes;
  view.size = sizeof bytes;
  for (uint64_t offset : {uint64_t{4}, uint64_t{5}, UINT64_MAX}) EXPECT_EQ(ReadString(view, offset).length, 0u);
}

}  // namespace
