// The Win32 side of the core, under the real platform: how files held by
// others are treated, that every path releases its handles, and that the
// text formatting matches the platform's own wsprintfA.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format.h"
#include "inspection.h"
#include "pe_builder.h"
#include "recording_sink.h"
#include "temp_folder.h"
#include "win32_files.h"
#include "win32_handles.h"

namespace {

using testing_pe::Recording;

Recording Inspect(const std::string& path) {
  Recording r;
  testing_pe::SupplyPath(path);
  InspectFile(testing_pe::RecordingSink(&r), &testing_pe::ObtainSuppliedPath);
  return r;
}


TEST(Win32Inspection, FileOpenForWritingElsewhereCannotBeOpenedForReading) {
  const testing_pe::TempFolder dir("win32-platform-test");
  std::string path = dir.Write("held.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(1)).bytes);
  HANDLE writer = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  Recording held = Inspect(path);
  CloseHandle(writer);
  EXPECT_EQ(std::vector<std::string>{kCannotOpenForReading}, held.failures);
  // Once the writer is gone the same file lists.
  Recording free = Inspect(path);
  EXPECT_TRUE(free.failures.empty());
  EXPECT_NE(std::string::npos, free.pane.find("1000\t1\tFunction0\r\n"));
}

// Every path through InspectFile ends with the file, the mapping object and
// the view released: the file can be opened exclusively and no handle is left.
TEST(Win32Inspection, EveryPathReleasesWhatItAcquired) {
  const testing_pe::TempFolder dir("win32-platform-test");
  struct Case {
    const char* what;
    std::string path;
    const char* failure;  // nullptr: a listing
  };
  const Case cases[] = {
      {"listing", dir.Write("good.dll", testing_pe::BuildImage(testing_pe::SimpleRecipe(3)).bytes), nullptr},
      {"empty file", dir.Write("empty.dll", {}), kCannotCreateMapping},
      {"swapped ZM", dir.Write("zm.dll", {'Z', 'M', 0, 0}), kNotValidPe},
      {"e_lfanew beyond the end", dir.Write("far.dll", testing_pe::LfanewBeyondTheEnd()), kNotValidPe},
      {"no exports", dir.Write("noexp.dll", testing_pe::BuildImage(testing_pe::NoExportsRecipe()).bytes), kNoExportInformation},
  };
  Inspect(cases[0].path);  // let the first call's one-time allocations happen
  int before = OwnHandleCount();
  ASSERT_GT(before, 0);
  for (const Case& c : cases) {
    Recording r = Inspect(c.path);
    if (c.failure) {
      EXPECT_EQ(std::vector<std::string>{c.failure}, r.failures) << c.what;
    } else {
      EXPECT_TRUE(r.failures.empty()) << c.what;
    }
    EXPECT_TRUE(OpenableForExclusiveWriting(c.path)) << c.what;
    EXPECT_EQ(before, OwnHandleCount()) << c.what;
    // The view, where one was made, is gone too (ViewBase keeps its stale value).
    if (c.failure != kCannotCreateMapping) {
      EXPECT_FALSE(IsInMappedView(gInspection.ViewBase)) << c.what;
    }
  }
  std::string folder = dir.PathOf("folder");
  CreateDirectoryA(folder.c_str(), nullptr);
  EXPECT_EQ(std::vector<std::string>{kCannotOpenForReading}, Inspect(folder).failures);
  EXPECT_EQ(before, OwnHandleCount());
}

// Our formatter against the platform's, for the conversions and values the
// listing uses, on texts short enough for wsprintfA's 1,024-character limit.
TEST(Win32Format, SameCharactersAsWsprintfA) {
  const uint32_t values[] = {0, 1, 9, 10, 15, 16, 0x1000, 0x2A7F0, 65535, 65536, 0x7FFFFFFF, 0x80000000u,
                             0xFFFFFFFEu, 0xFFFFFFFFu};
  const char* texts[] = {"", "a", "GetFileVersionInfoA", "?Method@Class@@QAEXXZ", "with\ttab"};
  char expected[1100];
  std::string ours;
  for (uint32_t v : values) {
    for (const char* t : texts) {
      wsprintfA(expected, "%lX\t%u\t%s", static_cast<unsigned long>(v), static_cast<unsigned>(v), t);
      FormatText(&ours, "%lX\t%u\t%s", {v, v, FormatArg(t, std::strlen(t))});
      EXPECT_EQ(std::string(expected), ours) << v << " " << t;
      std::vector<char> row(kRowRoom + std::strlen(t));
      size_t length = FormatRow(row.data(), v, v, t, std::strlen(t));
      EXPECT_EQ(std::string(expected), std::string(row.data(), length)) << v << " " << t;
      wsprintfA(expected, "nBase: %lu\r\n", static_cast<unsigned long>(v));
      FormatText(&ours, "nBase: %lu\r\n", {v});
      EXPECT_EQ(std::string(expected), ours) << v;
    }
  }
}

}  // namespace
