// export-lister-drop: files dropped onto the window, and failures written
// into the pane.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dialog_driver.h"
#include "drop.h"
#include "ids.h"
#include "inspection.h"
#include "main_dialog.h"
#include "obtain_path.h"
#include "pane_sink.h"
#include "pe_builder.h"
#include "recording_sink.h"

namespace {

using namespace shell_testing;

// Images built here differ only in module name and export count; everything else comes from
// SimpleRecipe.
std::vector<uint8_t> ImageNamed(const std::string& module, unsigned exports) {
  testing_pe::ImageRecipe recipe = testing_pe::SimpleRecipe(exports);
  recipe.moduleName = module;
  return testing_pe::BuildImage(recipe).bytes;
}

// Calls the procedure directly: SendMessageA on a dialog returns the dialog's message result, not
// the TRUE or FALSE that the procedure itself returned. The handle travels in wParam, as
// WM_DROPFILES carries it.
INT_PTR Drop(HWND dialog, HDROP drop) {
  return MainDialogProc(dialog, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
}

// Members are built before SetUp runs, so the dialog is already up when the record is reset. The
// reset is needed because gInspection and gDrop outlive a single test, unlike the dialog and the
// folder.
class DropBuildTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRecord(); }
  MainDialog dialog_;
  TempFolder folder_;
};

TEST_F(DropBuildTest, OfThreeDroppedFilesOnlyTheFirstIsListedAsLineByLineWould) {
  const auto first = ImageNamed("first.dll", 40);
  const std::string a = folder_.Write("a.dll", first);
  const std::string b = folder_.Write("b.dll", ImageNamed("second.dll", 2));
  const std::string c = folder_.Write("c.dll", ImageNamed("third.dll", 2));
  SetPane(dialog_.hwnd(), "typed by the user", 2, 9);

  HDROP drop = MakeDrop({a, b, c});
  WindowScript noWindows({});
  ReplaceSelCounter counter(dialog_.pane());
  EXPECT_EQ(Drop(dialog_.hwnd(), drop), TRUE);
  // Read at once, so that nothing the checks below send to the pane can add to the count.
  const int replaceSels = counter.count();

  EXPECT_TRUE(noWindows.problems().empty()) << noWindows.problems().front();  // no Open dialog
  EXPECT_TRUE(DropReleased(drop));
  EXPECT_STREQ(gInspection.FilePath, a.c_str());
  EXPECT_EQ(gDrop.PathIsDropped, 0u);
  const std::string pane = PaneText(dialog_.hwnd());
  EXPECT_EQ(pane, ExpectedListing(first, a));
  // Line by line, each line costs two EM_REPLACESEL, one for the text and one for the line break,
  // so 40 lines would count 80. A count of 1 shows that the whole listing went over in one piece.
  EXPECT_EQ(replaceSels, 1);

  // The same inspection through the three messages per line, in a pane the
  // user had typed into the same way.
  MainDialog naive;
  SetPane(naive.hwnd(), "typed by the user", 2, 9);
  testing_pe::SupplyPath(a);
  InspectFile(LineByLinePaneSink(naive.hwnd()), &testing_pe::ObtainSuppliedPath);
  EXPECT_EQ(pane, PaneText(naive.hwnd()));
  EXPECT_EQ(PaneSelection(dialog_.hwnd()), PaneSelection(naive.hwnd()));
  const DWORD end = static_cast<DWORD>(pane.size());
  // Selection positions count characters and size() counts bytes; the two agree here as long as
  // the listing, path included, is ASCII.
  EXPECT_EQ(PaneSelection(dialog_.hwnd()), (Selection{end, end}));
}

// `make` decides how the path comes about, and `bytes` is used only with Bytes. `message` is the
// whole text expected in the pane, not a part of it.
struct FailureCase {
  const char* name;
  enum Make { Bytes, Missing, Folder, LongPath } make;
  std::vector<uint8_t> bytes;
  const char* message;
};

// The rows stop at different stages. Windows cannot map a file of zero length, so the empty file
// opens but fails at the mapping, while a folder already fails at a plain open.
const FailureCase kFailures[] = {
    {"a text file", FailureCase::Bytes, {'h', 'e', 'l', 'l', 'o', '\r', '\n'}, kNotValidPe},
    {"MZ with e_lfanew past the end", FailureCase::Bytes, testing_pe::LfanewBeyondTheEnd(), kNotValidPe},
    {"an image without exports", FailureCase::Bytes, testing_pe::BuildImage(testing_pe::NoExportsRecipe()).bytes, kNoExportInformation},
    {"an empty file", FailureCase::Bytes, {}, kCannotCreateMapping},
    {"a file that does not exist", FailureCase::Missing, {}, kCannotOpenForReading},
    {"a folder", FailureCase::Folder, {}, kCannotOpenForReading},
    {"a path cut to 511 characters", FailureCase::LongPath, {}, kCannotOpenForReading},
};

TEST_F(DropBuildTest, AFailureReplacesTheListingInThePane) {
  const auto good = ImageNamed("good.dll", 5);
  const std::string goodPath = folder_.Write("good.dll", good);
  for (const FailureCase& f : kFailures) {
    SCOPED_TRACE(f.name);
    // Each round first puts a good listing in the pane, so a message that is added to the old
    // text, or never written, cannot pass.
    Drop(dialog_.hwnd(), MakeDrop({goodPath}));
    ASSERT_EQ(PaneText(dialog_.hwnd()), ExpectedListing(good, goodPath));

    std::string path;
    switch (f.make) {
      case FailureCase::Bytes: path = folder_.Write("bad.bin", f.bytes); break;
      case FailureCase::Missing: path = folder_.PathOf("missing.dll"); break;
      case FailureCase::Folder: path = folder_.path(); break;
      // The separator and 600 letters exceed 511 bytes whatever the folder's length, so the path
      // is always cut, and the cut name matches no file.
      case FailureCase::LongPath: path = folder_.path() + "\\" + std::string(600, 'x'); break;
    }
    WindowScript noWindows({});
    Drop(dialog_.hwnd(), MakeDrop({path}));
    EXPECT_EQ(PaneText(dialog_.hwnd()), f.message);
    EXPECT_TRUE(noWindows.problems().empty()) << noWindows.problems().front();
    // substr leaves paths of up to 511 bytes whole, so one check serves every row. The failed path
    // stays in the record.
    EXPECT_EQ(std::string(gInspection.FilePath), path.substr(0, 511));
  }
}

// A file at a path of exactly `total` bytes below `base` (ASCII), in folders
// made through the wide calls with \\?\, as the ANSI ones stop at MAX_PATH;
// removed again at the end of its scope.
class FileAtLongPath {
 public:
  FileAtLongPath(const std::string& base, size_t total, const std::vector<uint8_t>& bytes) : path_(base) {
    // Each turn adds 61 bytes. From a base of 40 to a total of 400, the rest goes 360, 299, 238,
    // 177, 116, 55: five folders, then a name of 50 letters. The base must be at least 5 bytes
    // shorter than the total, as these subtractions are unsigned.
    while (total - path_.size() > 80) {
      path_ += "\\" + std::string(60, 'd');
      folders_.push_back(path_);
      CreateDirectoryW(Long(path_).c_str(), nullptr);
    }
    // The 5 bytes taken off are the backslash and ".dll".
    path_ += "\\" + std::string(total - path_.size() - 5, 'v') + ".dll";
    HANDLE h = CreateFileW(Long(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // The handle shares nothing, so the program could not open the file while it stayed open.
    CloseHandle(h);
  }
  // The file goes first and then the folders from the deepest up, because RemoveDirectoryW removes
  // only empty ones.
  ~FileAtLongPath() {
    DeleteFileW(Long(path_).c_str());
    for (auto f = folders_.rbegin(); f != folders_.rend(); ++f) RemoveDirectoryW(Long(*f).c_str());
  }
  // A copy's destructor would delete the file and folders while the other object still needs them.
  FileAtLongPath(const FileAtLongPath&) = delete;
  FileAtLongPath& operator=(const FileAtLongPath&) = delete;
  const std::string& path() const { return path_; }
  // True when nobody holds the file open any more.
  bool Unheld() const {
    // With a share mode of 0 the open fails while another handle to the file exists. OPEN_EXISTING
    // keeps the check from creating a missing file.
    HANDLE h = CreateFileW(Long(path_).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }

 private:
  // The prefix turns off path normalisation, so the path must be absolute and use backslashes.
  // Widening byte by byte is right only for ASCII.
  static std::wstring Long(const std::string& ascii) { return L"\\\\?\\" + std::wstring(ascii.begin(), ascii.end()); }
  std::string path_;
  std::vector<std::string> folders_;
};

TEST_F(DropBuildTest, AFileAtAPathLongerThanMaxPathIsListed) {
  // Up to the 511 bytes the path buffer holds: beyond MAX_PATH the ANSI open
  // fails on Windows without long paths enabled, and always under Wine.
  const auto image = ImageNamed("deep.dll", 3);
  // With its ending NUL, 259 just fits MAX_PATH, 260 is the first that does not, and 511 fills the
  // 512-byte buffer.
  for (size_t total : {size_t{259}, size_t{260}, size_t{400}, size_t{511}}) {
    SCOPED_TRACE(total);
    FileAtLongPath file(folder_.path(), total, image);
    ASSERT_EQ(file.path().size(), total);
    WindowScript noWindows({});
    Drop(dialog_.hwnd(), MakeDrop({file.path()}));
    EXPECT_EQ(PaneText(dialog_.hwnd()), ExpectedListing(image, file.path()));
    EXPECT_TRUE(noWindows.problems().empty()) << noWindows.problems().front();
    EXPECT_TRUE(file.Unheld());  // released after the listing, as every file
  }
}

TEST_F(DropBuildTest, AFailureAfterHeldLinesStillReplacesThePane) {
  PaneBatch batch;
  OutputSink sink = StartPaneBatch(&batch, dialog_.hwnd());
  sink.AppendLine(sink.dialog, "held", 4);
  sink.ShowFailure(sink.dialog, kNotValidPe);
  // Finishing after the failure would bring out a held line that was still waiting to be sent.
  FinishPaneBatch(&batch);
  EXPECT_EQ(PaneText(dialog_.hwnd()), kNotValidPe);
}

// As every failure: the message replaces the rows listed before the fault.
TEST_F(DropBuildTest, AFaultWhileListingReplacesThePaneWithCannotMap) {
  WindowScript noWindows({});
  ListImageWithUnreadableTail(dialog_.hwnd());
  EXPECT_EQ(PaneText(dialog_.hwnd()), kCannotMapView);
  EXPECT_TRUE(noWindows.problems().empty()) << noWindows.problems().front();
}

TEST_F(DropBuildTest, ADropWhileTheOpenDialogIsShownIsReleasedAndIgnored) {
  const auto wanted = ImageNamed("wanted.dll", 3);
  const std::string chosen = folder_.Write("chosen.dll", wanted);
  const std::string dropped = folder_.Write("dropped.dll", ImageNamed("dropped.dll", 3));
  // The starting values -1 and 99 fail the checks below if the step never runs.
  INT_PTR returned = -1;
  std::string pathDuring;
  uint32_t flagDuring = 99;
  bool released = false;
  WindowScript script({{WindowKind::OpenDialog, [&](HWND open) {
                          HDROP drop = MakeDrop({dropped});
                          // This runs inside the Open dialog's own message loop, while the
                          // WM_COMMAND sent below has not yet returned.
                          returned = Drop(dialog_.hwnd(), drop);
                          released = DropReleased(drop);
                          // Captured before the choice, which overwrites FilePath and would hide a
                          // path left by the drop.
                          pathDuring = gInspection.FilePath;
                          flagDuring = gDrop.PathIsDropped;
                          ChooseFile(open, chosen);
                        }}});
  SendMessageA(dialog_.hwnd(), WM_COMMAND, CMD_OPEN, 0);
  ASSERT_TRUE(script.finished());
  EXPECT_TRUE(script.problems().empty()) << script.problems().front();
  EXPECT_EQ(returned, TRUE);
  EXPECT_TRUE(released);
  EXPECT_EQ(pathDuring, "");
  EXPECT_EQ(flagDuring, 0u);
  // The dialog may return the path in another letter case, so the listing is then compared using
  // the path as recorded.
  EXPECT_STRCASEEQ(gInspection.FilePath, chosen.c_str());
  EXPECT_EQ(PaneText(dialog_.hwnd()), ExpectedListing(wanted, gInspection.FilePath));
}

TEST_F(DropBuildTest, OpenAfterADropShowsTheDroppedPath) {
  const auto image = ImageNamed("dropped.dll", 2);
  const std::string dropped = folder_.Write("dropped.dll", image);
  Drop(dialog_.hwnd(), MakeDrop({dropped}));
  const std::string listing = PaneText(dialog_.hwnd());
  ASSERT_EQ(listing, ExpectedListing(image, dropped));

  std::string field, pathDuring;
  WindowScript script({{WindowKind::OpenDialog, [&](HWND open) {
                          field = FileNameField(open);
                          pathDuring = gInspection.FilePath;
                          CancelDialog(open);
                        }}});
  SendMessageA(dialog_.hwnd(), WM_COMMAND, CMD_OPEN, 0);
  ASSERT_TRUE(script.finished());
  EXPECT_EQ(pathDuring, dropped);
  // A search rather than an exact match, so the field may show the bare name or a fuller path.
  EXPECT_NE(field.find("dropped.dll"), std::string::npos) << field;
  EXPECT_EQ(PaneText(dialog_.hwnd()), listing);
}

}  // namespace
