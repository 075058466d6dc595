// The programs' DLL search (hardening/system_dll_search.cpp), linked here as
// into every program: a DLL named without a path is not taken from the
// current folder, where a user inspecting DLLs often stands and where one
// planted beside them would otherwise load into the program. The DLL here
// lies in a folder of its own below this program's, which is made the
// current folder; loaded by its full path it loads, so the one thing that
// keeps it out by name is the search order.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

std::wstring PlantedFolder() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\')) + L"\\planted";
}

class SystemDllSearch : public testing::Test {
 protected:
  void SetUp() override {
    DWORD n = GetCurrentDirectoryW(MAX_PATH, before_);
    ASSERT_GT(n, 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(PlantedFolder().c_str())) << "error " << GetLastError();
  }
  void TearDown() override { SetCurrentDirectoryW(before_); }
  wchar_t before_[MAX_PATH] = {};
};

TEST_F(SystemDllSearch, ADllInTheCurrentFolderIsNotLoadedByItsName) {
  std::wstring full = PlantedFolder() + L"\\planted_probe.dll";
  ASSERT_NE(GetFileAttributesW(full.c_str()), INVALID_FILE_ATTRIBUTES) << "the planted DLL was not built there";

  SetLastError(0);
  HMODULE byName = LoadLibraryW(L"planted_probe.dll");
  DWORD error = GetLastError();
  EXPECT_EQ(byName, nullptr) << "the current folder's DLL was loaded by its name";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  if (byName != nullptr) FreeLibrary(byName);

  HMODULE byPath = LoadLibraryW(full.c_str());
  EXPECT_NE(byPath, nullptr) << "the DLL does not load even by its full path (error " << GetLastError() << ")";
  if (byPath != nullptr) {
    EXPECT_NE(GetProcAddress(byPath, "PlantedProbe"), nullptr);
    FreeLibrary(byPath);
  }
}

}  // namespace
