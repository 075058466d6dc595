// The 32-bit programs are large-address-aware: on 64-bit Windows (and under
// WOW64 or Wine) they get views above 2 GB, and every read of the view must
// work there as below, which it does only while no code takes an address
// for a signed number. A program of its own, since it fills the address space.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "inspection.h"
#include "pe_builder.h"
#include "recording_sink.h"
#include "temp_folder.h"
#include "win32_files.h"

namespace {

using testing_pe::Recording;

constexpr uintptr_t k2Gb = 0x80000000u;

Recording Inspect(const std::string& path) {
  Recording r;
  testing_pe::SupplyPath(path);
  InspectFile(testing_pe::RecordingSink(&r), &testing_pe::ObtainSuppliedPath);
  return r;
}

// Reserves every free stretch of address space below 2 GB, down to the 64 KB
// the system hands out, so that the next view can only land above it.
class LowAddressesTaken {
 public:
  LowAddressesTaken() {
    for (SIZE_T size = SIZE_T{1} << 28; size >= 0x10000; size /= 2) {
      for (;;) {
        void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
        if (p == nullptr) break;
        if (reinterpret_cast<uintptr_t>(p) >= k2Gb) {
          VirtualFree(p, 0, MEM_RELEASE);
          break;
        }
        held_.push_back(p);
      }
    }
  }
  ~LowAddressesTaken() {
    for (void* p : held_) VirtualFree(p, 0, MEM_RELEASE);
  }
  LowAddressesTaken(const LowAddressesTaken&) = delete;
  LowAddressesTaken& operator=(const LowAddressesTaken&) = delete;

 private:
  std::vector<void*> held_;
};

TEST(HighView, AFileMappedAbove2GbListsAsOneMappedBelow) {
  // Names and tables spread over the file, so that reads reach its end.
  const std::vector<uint8_t> image = testing_pe::BuildImage(testing_pe::SimpleRecipe(200)).bytes;
  const testing_pe::TempFolder folder("high-view-test");
  const std::string path = folder.Write("high.dll", image);
  const Recording low = Inspect(path);
  ASSERT_TRUE(low.failures.empty());
  ASSERT_NE(low.pane.find("\tFunction199\r\n"), std::string::npos);

  uintptr_t base = 0;
  Recording high;
  {
    LowAddressesTaken taken;
    high = Inspect(path);
    base = reinterpret_cast<uintptr_t>(gInspection.ViewBase);
  }
  EXPECT_GE(base, k2Gb) << std::hex << base;
  EXPECT_TRUE(high.failures.empty()) << high.failures.front();
  EXPECT_EQ(high.pane, low.pane);
  EXPECT_TRUE(OpenableForExclusiveWriting(path));
}

}  // namespace
