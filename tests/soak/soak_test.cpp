// Soak: 10,000 inspections in one process through the real Win32 platform
// layer, mixing valid DLLs with every kind of failure. Afterwards the process
// holds no more handles, mapped views or committed memory than before, and
// every file can be opened for exclusive writing, so nothing was left open.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inspection.h"
#include "pe_builder.h"
#include "recording_sink.h"
#include "temp_folder.h"
#include "win32_files.h"
#include "win32_handles.h"

namespace {

using testing_pe::BuildImage;
using testing_pe::ImageRecipe;
using testing_pe::Recording;
using testing_pe::SimpleRecipe;

constexpr int kInspections = 10000;
// Slack for what the process may grow by for reasons of its own (the C
// runtime's heap, Wine's bookkeeping). One leaked view or handle per
// inspection would be thousands; one leaked allocation of a hundred bytes
// per inspection would be about a megabyte.
constexpr int kHandleSlack = 2;
constexpr SIZE_T kMemorySlack = 512 * 1024;

// Wine 8 answers 0 for GetProcessHandleCount and for PrivateUsage, so the
// checks also count for themselves: handles in the system's handle table,
// and mapped views and committed private memory from the address space.
struct Figures {
  DWORD handleCount = 0;  // GetProcessHandleCount
  int ownHandles = 0;     // from the system's handle table
  int mappedViews = 0;
  SIZE_T committedPrivate = 0;  // committed MEM_PRIVATE pages
  SIZE_T privateUsage = 0;
  SIZE_T pagefileUsage = 0;
  SIZE_T workingSet = 0;
};

Figures Measure() {
  Figures f;
  GetProcessHandleCount(GetCurrentProcess(), &f.handleCount);
  f.ownHandles = OwnHandleCount();
  const AddressSpaceFigures space = WalkAddressSpace();
  f.mappedViews = space.mappedViews;
  f.committedPrivate = space.committedPrivate;
  PROCESS_MEMORY_COUNTERS_EX counters;
  std::memset(&counters, 0, sizeof counters);
  counters.cb = sizeof counters;
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
    f.privateUsage = counters.PrivateUsage;
    f.pagefileUsage = counters.PagefileUsage;
    f.workingSet = counters.WorkingSetSize;
  }
  return f;
}

void Print(const char* when, const Figures& f) {
  std::printf("%-6s GetProcessHandleCount %lu, handles in the system table %d, mapped views %d, "
              "committed private %lu KiB, PrivateUsage %lu KiB, PagefileUsage %lu KiB, working set %lu KiB\n",
              when, static_cast<unsigned long>(f.handleCount), f.ownHandles, f.mappedViews,
              static_cast<unsigned long>(f.committedPrivate / 1024), static_cast<unsigned long>(f.privateUsage / 1024),
              static_cast<unsigned long>(f.pagefileUsage / 1024), static_cast<unsigned long>(f.workingSet / 1024));
}

struct Kind {
  std::string what;
  std::string path;
  const char* failure;   // nullptr: a listing
  std::string row;       // with a listing: a row it must hold
  bool isFile = true;    // false: missing, or a folder
};

class Soak : public ::testing::Test {
 protected:
  testing_pe::TempFolder dir_{"export-lister-soak"};
  std::vector<Kind> kinds_;
};

TEST_F(Soak, TenThousandInspectionsLeaveNoHandleViewMemoryOrLock) {
  ImageRecipe plus = SimpleRecipe(30);
  plus.pe32plus = true;
  std::string folder = dir_.PathOf("folder");
  CreateDirectoryA(folder.c_str(), nullptr);

  kinds_ = {
      {"PE32 DLL", dir_.Write("good.dll", BuildImage(SimpleRecipe(200)).bytes), nullptr,
       "\r\n1C70\t200\tFunction199\r\n"},
      {"PE32+ DLL", dir_.Write("plus.dll", BuildImage(plus).bytes), nullptr, "\r\n1010\t2\tFunction1\r\n"},
      {"missing file", dir_.PathOf("missing.dll"), kCannotOpenForReading, "", false},
      {"folder", folder, kCannotOpenForReading, "", false},
      {"empty file", dir_.Write("empty.dll", {}), kCannotCreateMapping, ""},
      {"text file", dir_.Write("notes.txt", {'n', 'o', 't', 'e', 's', '\r', '\n'}), kNotValidPe, ""},
      {"e_lfanew beyond the end", dir_.Write("beyond.dll", testing_pe::LfanewBeyondTheEnd()), kNotValidPe, ""},
      {"no exports", dir_.Write("noexp.exe", BuildImage(testing_pe::NoExportsRecipe(3)).bytes), kNoExportInformation, ""},
      {"held open for writing", dir_.Write("held.dll", BuildImage(SimpleRecipe(2)).bytes),
       kCannotOpenForReading, ""},
  };
  // A DLL nobody here wrote, when the prefix has one.
  char system[MAX_PATH];
  GetSystemDirectoryA(system, sizeof system);
  std::string real = dir_.PathOf("kernel32.dll");
  if (CopyFileA((std::string(system) + "\\kernel32.dll").c_str(), real.c_str(), FALSE)) {
    kinds_.push_back({"Wine's kernel32.dll", real, nullptr, "\tCreateFileA\r\n"});
  } else {
    std::printf("no kernel32.dll in %s to copy; soaking with synthesised DLLs only\n", system);
  }

  // Shared for reading, so only a second writer or an exclusive open is refused.
  HANDLE writer = CreateFileA(dir_.PathOf("held.dll").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);

  auto inspect = [](const Kind& k, int i) {
    Recording r;
    testing_pe::SupplyPath(k.path);
    InspectFile(testing_pe::RecordingSink(&r), &testing_pe::ObtainSuppliedPath);
    bool ok = k.failure ? r.failures == std::vector<std::string>{k.failure} && r.clears == 0
                        : r.failures.empty() && r.clears == 1 && r.pane.find(k.row) != std::string::npos &&
                              r.pane.compare(0, k.path.size() + 2, k.path + "\r\n") == 0;
    if (!ok) {
      ADD_FAILURE() << "inspection " << i << " of " << k.what << ": "
                    << (r.failures.empty() ? "listing of " + std::to_string(r.pane.size()) + " bytes"
                                           : "failure " + r.failures[0]);
    }
    return ok;
  };

  // One round first, so that allocations made once per process (the C
  // runtime's, Wine's) are not counted as growth.
  for (const Kind& k : kinds_) inspect(k, -1);
  Figures before = Measure();

  int wrong = 0;
  for (int i = 0; i < kInspections && wrong < 10; ++i) {
    if (!inspect(kinds_[static_cast<size_t>(i) % kinds_.size()], i)) ++wrong;
  }
  Figures after = Measure();

  std::printf("%d inspections of %zu kinds\n", kInspections, kinds_.size());
  Print("before", before);
  Print("after", after);
  EXPECT_EQ(0, wrong);
  ASSERT_GT(before.ownHandles, 0) << "the system's handle table could not be read";
  EXPECT_LE(after.ownHandles, before.ownHandles + kHandleSlack);
  EXPECT_LE(after.handleCount, before.handleCount + kHandleSlack);
  EXPECT_EQ(before.mappedViews, after.mappedViews);
  EXPECT_LE(after.committedPrivate, before.committedPrivate + kMemorySlack);
  EXPECT_LE(after.privateUsage, before.privateUsage + kMemorySlack);
  EXPECT_LE(after.pagefileUsage, before.pagefileUsage + kMemorySlack);

  // Our own writer aside, nobody holds any of the files.
  CloseHandle(writer);
  for (const Kind& k : kinds_) {
    if (k.isFile) {
      EXPECT_TRUE(OpenableForExclusiveWriting(k.path)) << k.what;
    }
  }
}

// The figures the soak relies on do move when something is left behind, so
// an unchanged figure means nothing leaked, not that nothing was measured.
TEST_F(Soak, FiguresSeeALeftHandleViewAndCommittedMemory) {
  std::string path = dir_.Write("probe.dll", BuildImage(SimpleRecipe(1)).bytes);
  kinds_ = {{"probe", path, nullptr, ""}};
  Figures before = Measure();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(nullptr, mapping);
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(nullptr, view);
  void* memory = VirtualAlloc(nullptr, 2 * kMemorySlack, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(nullptr, memory);
  Figures held = Measure();
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(file);
  VirtualFree(memory, 0, MEM_RELEASE);
  Figures after = Measure();
  Print("before", before);
  Print("held", held);
  Print("after", after);
  EXPECT_EQ(before.ownHandles + 2, held.ownHandles);
  EXPECT_EQ(before.mappedViews + 1, held.mappedViews);
  EXPECT_GE(held.committedPrivate, before.committedPrivate + 2 * kMemorySlack);
  EXPECT_EQ(before.ownHandles, after.ownHandles);
  EXPECT_EQ(before.mappedViews, after.mappedViews);
}

}  // namespace
