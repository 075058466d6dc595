// The built programs, read as files: the dialog template words the resource
// compiler wrote and the menu of the two dialog programs; the manifest,
// version information and import table of those and of the console lister
// (the core's own bounded reads parse the imports).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ids.h"
#include "rva.h"
#include "version.h"
#include "view.h"

namespace {

struct Program {
  const char* testName;
  const char* name;
  const char* unixPath;
  uint16_t subsystem;  // 2: Windows GUI, 3: console
  std::set<std::string> dlls;
  const char* description;  // what Task Manager shows beside the process
};

const Program kPrograms[] = {
    {"Drop", "export-lister-drop", EXPORT_LISTER_DROP_EXE, 2,
     {"comdlg32.dll", "kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll"},
     "Export table viewer, drop a file onto it"},
    {"Box", "export-lister", EXPORT_LISTER_EXE, 2, {"comdlg32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll"},
     "Export table viewer"},
    {"Console", "list-exports", LIST_EXPORTS_EXE, 3, {"kernel32.dll", "msvcrt.dll"},
     "Export table lister for the console"},
};

struct DialogProgram {
  const char* testName;
  const char* unixPath;
  uint32_t style, exStyle;
  const char* caption;
};

const DialogProgram kDialogPrograms[] = {
    {"Drop", EXPORT_LISTER_DROP_EXE, 0x80CA08C0, 0x118, "Tarvesk's Quillmere  + drag'n'drop"},
    {"Box", EXPORT_LISTER_EXE, 0x80C808C0, 0, "Tarvesk's Quillmere"},
};

// The build tree is on the host's file system, which Wine shows as Z:.
std::string WindowsPath(const char* unixPath) {
  std::string path = std::string("Z:") + unixPath;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads a dialog template word by word, never past its end.
class TemplateReader {
 public:
  TemplateReader(const void* data, DWORD size) : p_(static_cast<const uint8_t*>(data)), size_(size) {}
  bool ok() const { return ok_; }
  uint16_t Word() {
    if (at_ + 2 > size_) return Fail();
    uint16_t v = static_cast<uint16_t>(p_[at_] | p_[at_ + 1] << 8);
    at_ += 2;
    return v;
  }
  uint32_t Dword() {
    uint32_t low = Word();
    return low | static_cast<uint32_t>(Word()) << 16;
  }
  uint8_t Byte() {
    if (at_ + 1 > size_) return static_cast<uint8_t>(Fail());
    return p_[at_++];
  }
  // A string or an ordinal: "#<n>" for an ordinal, "" for none.
  std::string StringOrOrdinal() {
    uint16_t first = Word();
    if (first == 0xFFFF) return "#" + std::to_string(Word());
    std::string s;
    for (uint16_t c = first; c != 0 && ok_; c = Word()) s += static_cast<char>(c < 0x80 ? c : '?');
    return s;
  }
  void AlignToDword() { at_ = (at_ + 3) & ~size_t{3}; }

 private:
  uint16_t Fail() {
    ok_ = false;
    return 0;
  }
  const uint8_t* p_;
  size_t size_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The program named by the parameter's unixPath, loaded as data.
template <typename Param>
class ProgramFileTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const std::string path = WindowsPath(this->GetParam().unixPath);
    module_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr) << path;
  }
  void TearDown() override { FreeLibrary(module_); }
  std::string Resource(LPCSTR type, LPCSTR id) {
    HRSRC found = FindResourceA(module_, id, type);
    if (found == nullptr) return std::string();
    const char* data = static_cast<const char*>(LockResource(LoadResource(module_, found)));
    return std::string(data, SizeofResource(module_, found));
  }
  HMODULE module_ = nullptr;
};

using ProgramTest = ProgramFileTest<Program>;
using DialogProgramTest = ProgramFileTest<DialogProgram>;

TEST_P(DialogProgramTest, DialogTemplateHoldsExactlyTheStylesFontAndPane) {
  const DialogProgram& program = GetParam();
  const std::string bytes = Resource(MAKEINTRESOURCEA(5) /* RT_DIALOG */, MAKEINTRESOURCEA(DLG_MAIN));
  ASSERT_FALSE(bytes.empty());
  TemplateReader t(bytes.data(), static_cast<DWORD>(bytes.size()));
  EXPECT_EQ(t.Word(), 1);       // dlgVer: an extended template
  EXPECT_EQ(t.Word(), 0xFFFF);  // signature
  EXPECT_EQ(t.Dword(), 0u);     // helpID
  EXPECT_EQ(t.Dword(), program.exStyle);
  EXPECT_EQ(t.Dword(), program.style);
  EXPECT_EQ(t.Word(), 1);  // one control
  EXPECT_EQ(t.Word(), 0);  // x, y, cx, cy
  EXPECT_EQ(t.Word(), 0);
  EXPECT_EQ(t.Word(), 244);
  EXPECT_EQ(t.Word(), 144);
  EXPECT_EQ(t.StringOrOrdinal(), "#" + std::to_string(MENU_MAIN));
  EXPECT_EQ(t.StringOrOrdinal(), "");  // the default dialog class
  EXPECT_EQ(t.StringOrOrdinal(), program.caption);
  EXPECT_EQ(t.Word(), 8);  // point size
  EXPECT_EQ(t.Word(), 0);  // weight
  EXPECT_EQ(t.Byte(), 0);  // not italic
  EXPECT_EQ(t.Byte(), 1);  // DEFAULT_CHARSET
  EXPECT_EQ(t.StringOrOrdinal(), "MS Sans Serif");

  t.AlignToDword();
  EXPECT_EQ(t.Dword(), 0u);  // helpID
  EXPECT_EQ(t.Dword(), static_cast<uint32_t>(WS_EX_CLIENTEDGE));
  EXPECT_EQ(t.Dword(), 0x50A110C4u);
  EXPECT_EQ(t.Word(), 7);
  EXPECT_EQ(t.Word(), 7);
  EXPECT_EQ(t.Word(), 230);
  EXPECT_EQ(t.Word(), 130);
  EXPECT_EQ(t.Dword(), static_cast<uint32_t>(EDIT_OUTPUT));
  const std::string controlClass = t.StringOrOrdinal();
  EXPECT_TRUE(controlClass == "#129" || Lower(controlClass) == "edit") << controlClass;  // 0x81: Edit
  EXPECT_EQ(t.StringOrOrdinal(), "");  // no text
  EXPECT_EQ(t.Word(), 0);              // no creation data
  EXPECT_TRUE(t.ok());
}

TEST_P(DialogProgramTest, MenuIsTheFileMenu) {
  HMENU menu = LoadMenuA(module_, MAKEINTRESOURCEA(MENU_MAIN));
  ASSERT_NE(menu, nullptr);
  HMENU file = GetSubMenu(menu, 0);
  ASSERT_NE(file, nullptr);
  // The one place the menu is checked: the dialogs get it from their template.
  char text[32] = {};
  ASSERT_EQ(GetMenuItemCount(menu), 1);
  GetMenuStringA(menu, 0, text, sizeof text, MF_BYPOSITION);
  EXPECT_STREQ(text, "&File");
  ASSERT_EQ(GetMenuItemCount(file), 3);
  EXPECT_EQ(GetMenuItemID(file, 0), static_cast<UINT>(CMD_OPEN));
  GetMenuStringA(file, 0, text, sizeof text, MF_BYPOSITION);
  EXPECT_STREQ(text, "&Open");
  EXPECT_NE(GetMenuState(file, 1, MF_BYPOSITION) & MF_SEPARATOR, 0u);
  EXPECT_EQ(GetMenuItemID(file, 2), static_cast<UINT>(CMD_EXIT));
  GetMenuStringA(file, 2, text, sizeof text, MF_BYPOSITION);
  EXPECT_STREQ(text, "E&xit");
  DestroyMenu(menu);
}

TEST_P(ProgramTest, ManifestAsksForWhatASmallToolShould) {
  const std::string manifest = Resource(MAKEINTRESOURCEA(24) /* RT_MANIFEST */, MAKEINTRESOURCEA(1));
  ASSERT_FALSE(manifest.empty());
  for (const std::string& part :
       {std::string("name=\"") + GetParam().name + "\"", std::string("level=\"asInvoker\""),
        std::string(">true</dpiAware>"), std::string(">PerMonitorV2, system</dpiAwareness>"),
        std::string(">true</longPathAware>"), std::string("Microsoft.Windows.Common-Controls"),
        std::string("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

TEST_P(ProgramTest, ManifestMakesUtf8TheProcessCodePage) {
  // The ANSI calls then carry paths and names in any script.
  const std::string manifest = Resource(MAKEINTRESOURCEA(24) /* RT_MANIFEST */, MAKEINTRESOURCEA(1));
  const std::string setting =
      "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>";
  const size_t at = manifest.find(setting);
  ASSERT_NE(at, std::string::npos) << manifest;
  // Honoured only among the application's windowsSettings.
  EXPECT_LT(manifest.rfind("<windowsSettings>", at), at);
  EXPECT_EQ(manifest.rfind("</windowsSettings>", at), std::string::npos);
  EXPECT_NE(manifest.find("</windowsSettings>", at), std::string::npos);
}

std::string VersionString(const std::vector<char>& info, const char* key) {
  char* value = nullptr;
  UINT length = 0;
  std::string query = std::string("\\StringFileInfo\\040904B0\\") + key;
  if (!VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) return "<none>";
  return std::string(value);
}

TEST_P(ProgramTest, VersionInformationNamesTheProgram) {
  const std::string path = WindowsPath(GetParam().unixPath);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_NE(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
  // One product from one maker; each program described on its own.
  EXPECT_EQ(VersionString(info, "ProductName"), "export-lister");
  EXPECT_EQ(VersionString(info, "CompanyName"), "the export-lister authors");
  EXPECT_EQ(VersionString(info, "LegalCopyright"), "Copyright (c) 2026 the export-lister authors");
  EXPECT_EQ(VersionString(info, "InternalName"), GetParam().name);
  EXPECT_EQ(VersionString(info, "OriginalFilename"), std::string(GetParam().name) + ".exe");
  EXPECT_EQ(VersionString(info, "FileDescription"), GetParam().description);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  // The project's one version, as the build wrote it into version.h.
  EXPECT_EQ(VersionString(info, "FileVersion"), EXPORT_LISTER_VERSION_TEXT);
  EXPECT_EQ(fixed->dwFileVersionMS,
            static_cast<DWORD>(EXPORT_LISTER_VERSION_MAJOR << 16 | EXPORT_LISTER_VERSION_MINOR));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(EXPORT_LISTER_VERSION_PATCH << 16));
}

TEST_P(ProgramTest, IconComesInEverySizeFrom16To256Pixels) {
  // The group Explorer shows is the one of the lowest id; each of its images
  // must load as an icon of the size the group names.
  HRSRC found = FindResourceA(module_, MAKEINTRESOURCEA(ICON_MAIN), MAKEINTRESOURCEA(14) /* RT_GROUP_ICON */);
  ASSERT_NE(found, nullptr);
  const auto* group = static_cast<const uint8_t*>(LockResource(LoadResource(module_, found)));
  const DWORD size = SizeofResource(module_, found);
  ASSERT_GE(size, 6u);
  const unsigned count = group[4] | group[5] << 8;
  ASSERT_EQ(size, 6 + 14 * count);
  std::set<int> sizes;
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t* entry = group + 6 + 14 * i;
    const int pixels = entry[0] == 0 ? 256 : entry[0];
    EXPECT_EQ(entry[0], entry[1]);
    EXPECT_EQ(entry[6] | entry[7] << 8, 32);  // bits per pixel: with alpha
    const unsigned id = entry[12] | entry[13] << 8;
    HRSRC image = FindResourceA(module_, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(3) /* RT_ICON */);
    ASSERT_NE(image, nullptr) << id;
    HICON icon = CreateIconFromResourceEx(static_cast<PBYTE>(LockResource(LoadResource(module_, image))),
                                          SizeofResource(module_, image), TRUE, 0x00030000, pixels, pixels, 0);
    EXPECT_NE(icon, nullptr) << pixels;
    ICONINFO iconInfo = {};
    BITMAP bitmap = {};
    ASSERT_TRUE(GetIconInfo(icon, &iconInfo)) << pixels;
    GetObjectA(iconInfo.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, pixels);
    DeleteObject(iconInfo.hbmColor);
    DeleteObject(iconInfo.hbmMask);
    DestroyIcon(icon);
    sizes.insert(pixels);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
  // What Explorer asks for: the big icon of the file.
  HICON shown = nullptr;
  const std::string path = WindowsPath(GetParam().unixPath);
  EXPECT_EQ(ExtractIconExA(path.c_str(), 0, &shown, nullptr, 1), 1u);
  if (shown != nullptr) DestroyIcon(shown);
}

// What the tree's processor makes of a program: machine, optional header
// magic, and where the data directories start in the optional header.
#if defined(__x86_64__)
constexpr uint16_t kMachine = 0x8664, kMagic = 0x20B;  // AMD64, PE32+
constexpr uint32_t kDataDirectories = 112;
constexpr char kManifestArchitecture[] = "processorArchitecture=\"amd64\"";
#else
constexpr uint16_t kMachine = 0x14C, kMagic = 0x10B;  // i386, PE32
constexpr uint32_t kDataDirectories = 96;
constexpr char kManifestArchitecture[] = "processorArchitecture=\"x86\"";
#endif

TEST_P(ProgramTest, ManifestNamesTheProcessorForTheProgramAndItsControls) {
  // A 64-bit program whose manifest asks for the x86 common controls does
  // not load; both identities must name the processor built for.
  const std::string manifest = Resource(MAKEINTRESOURCEA(24) /* RT_MANIFEST */, MAKEINTRESOURCEA(1));
  size_t count = 0;
  for (size_t at = manifest.find("processorArchitecture="); at != std::string::npos;
       at = manifest.find("processorArchitecture=", at + 1)) {
    EXPECT_EQ(manifest.compare(at, std::strlen(kManifestArchitecture), kManifestArchitecture), 0)
        << manifest.substr(at, 40);
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

TEST_P(ProgramTest, IsAProgramOfItsSubsystemForItsProcessorImportingOnlyThePlatformsDlls) {
  const std::vector<uint8_t> file = ReadWhole(WindowsPath(GetParam().unixPath));
  View view;
  view.base = file.data();
  view.size = file.size();
  uint32_t nt = 0, signature = 0, importRva = 0, delayRva = 0;
  uint16_t machine = 0, magic = 0, subsystem = 0;
  ASSERT_TRUE(ReadU32(view, 0x3C, &nt));
  ASSERT_TRUE(ReadU32(view, nt, &signature));
  ASSERT_EQ(signature, 0x4550u);
  ASSERT_TRUE(ReadU16(view, nt + 4, &machine));
  ASSERT_TRUE(ReadU16(view, nt + 24, &magic));
  ASSERT_TRUE(ReadU16(view, nt + 24 + 68, &subsystem));
  EXPECT_EQ(machine, kMachine);
  EXPECT_EQ(magic, kMagic);
  EXPECT_EQ(subsystem, GetParam().subsystem);
  // Data directories 1 (imports) and 13 (delay-load imports).
  ASSERT_TRUE(ReadU32(view, nt + 24 + kDataDirectories + 1 * 8, &importRva));
  ASSERT_TRUE(ReadU32(view, nt + 24 + kDataDirectories + 13 * 8, &delayRva));
  EXPECT_EQ(delayRva, 0u);

  uint64_t descriptor = 0;
  ASSERT_TRUE(RvaToViewAddress(view, importRva, &descriptor));
  std::set<std::string> dlls;
  for (;; descriptor += 20) {
    uint32_t nameRva = 0, firstThunk = 0;
    ASSERT_TRUE(ReadU32(view, descriptor + 12, &nameRva));
    ASSERT_TRUE(ReadU32(view, descriptor + 16, &firstThunk));
    if (nameRva == 0 && firstThunk == 0) break;
    uint64_t nameAt = 0;
    ASSERT_TRUE(RvaToViewAddress(view, nameRva, &nameAt));
    ViewString name = ReadString(view, nameAt);
    dlls.insert(Lower(std::string(name.text, name.length)));
  }
  EXPECT_EQ(dlls, GetParam().dlls);
}

template <typename Param>
std::string TestNameOf(const ::testing::TestParamInfo<Param>& param) {
  return param.param.testName;
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ProgramTest, ::testing::ValuesIn(kPrograms), TestNameOf<Program>);
INSTANTIATE_TEST_SUITE_P(BothDialogPrograms, DialogProgramTest, ::testing::ValuesIn(kDialogPrograms),
                         TestNameOf<DialogProgram>);

}  // namespace
