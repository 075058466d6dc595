// The batched pane sink against the three messages per line: the same
// operations on two real panes must leave the same text, caret and
// selection, while the batched one sends far fewer EM_REPLACESEL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dialog_driver.h"
#include "ids.h"
#include "pane_sink.h"
#include "utf8_cases.h"

namespace {

using namespace shell_testing;

struct Op {
  enum Kind { Line, Clear } kind;
  std::string text;  // may hold a NUL: AppendLine gets text.size() as length
};

std::vector<Op> Lines(int count, const std::string& stem) {
  std::vector<Op> ops;
  for (int i = 0; i < count; ++i) ops.push_back({Op::Line, stem + std::to_string(i % 10)});
  return ops;
}

std::vector<Op> Join(std::vector<Op> a, const std::vector<Op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr int kAnyCount = -1;
constexpr int kUnlimited = -1;

struct SinkCase {
  const char* name;
  std::string paneBefore;
  DWORD selStart, selEnd;  // as the user left them
  std::vector<Op> ops;
  size_t chunkLimit;   // 0: the sink's own
  int growthsAllowed;  // kUnlimited, or how many buffer growths succeed
  int replaceSels;     // EM_REPLACESEL the batched pane gets, or kAnyCount
};

int gGrowthsLeft = kUnlimited;

void* LimitedRealloc(void* block, size_t size) {
  if (gGrowthsLeft == 0) return nullptr;
  if (gGrowthsLeft > 0) --gGrowthsLeft;
  return std::realloc(block, size);
}

const std::string kWide(100, 'w');

const SinkCase kCases[] = {
    {"lines into an empty pane", "", 0, 0,
     {{Op::Line, "C:\\dir\\a.dll"}, {Op::Line, ""}, {Op::Line, "1000\t1\tFirst"}}, 0, kUnlimited, 1},
    {"replacing the text the user selected", "hello wide world", 6, 10,
     {{Op::Line, "one"}, {Op::Line, "two"}}, 0, kUnlimited, 1},
    {"at a caret in the middle of the text", "top\r\nbottom", 5, 5, Lines(20, "row "), 0, kUnlimited, 1},
    {"a selection made from its end backwards", "0123456789", 8, 2, Lines(3, "x"), 0, kUnlimited, 1},
    {"Clear between lines sends what came before it first", "old", 0, 3,
     Join(Join(Lines(4, "before "), {{Op::Clear, ""}}), Lines(5, "after ")), 0, kUnlimited, 2},
    {"lines in chunks of at most 64 bytes", "", 0, 0, Lines(50, "123456789"), 64, kUnlimited, 10},
    {"a line longer than a chunk", "", 0, 0,
     Join(Join(Lines(3, "short"), {{Op::Line, kWide}}), Lines(3, "short")), 16, kUnlimited, kAnyCount},
    {"no memory at all: line by line", "kept", 4, 4, Lines(6, "row "), 0, 0, 12},
    {"memory runs out midway: what is held goes first", "", 0, 0, Lines(40, std::string(2000, 'n')), 0, 1, 2},
    {"a NUL inside the length ends the text there", "", 0, 0,
     {{Op::Line, std::string("abc\0def", 7)}, {Op::Line, "next"}}, 0, kUnlimited, 1},
    {"bytes above 127", "", 0, 0, {{Op::Line, "caf\xE9\t\xFF\x80"}, {Op::Line, "\xA0"}}, 0, kUnlimited, 1},
};

void Apply(const OutputSink& sink, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (op.kind == Op::Clear) {
      sink.Clear(sink.dialog);
    } else {
      sink.AppendLine(sink.dialog, op.text.c_str(), op.text.size());
    }
  }
}

TEST(PaneSink, BatchedEndsExactlyAsLineByLine) {
  for (const SinkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    MainDialog naive, batched;
    SetPane(naive.hwnd(), c.paneBefore, c.selStart, c.selEnd);
    SetPane(batched.hwnd(), c.paneBefore, c.selStart, c.selEnd);

    Apply(LineByLinePaneSink(naive.hwnd()), c.ops);

    int replaceSels = 0;
    {
      ReplaceSelCounter counter(batched.pane());
      PaneBatch batch;
      OutputSink sink = StartPaneBatch(&batch, batched.hwnd());
      if (c.chunkLimit != 0) batch.chunkLimit = c.chunkLimit;
      gGrowthsLeft = c.growthsAllowed;
      batch.reallocate = &LimitedRealloc;
      Apply(sink, c.ops);
      FinishPaneBatch(&batch);
      replaceSels = counter.count();
    }
    gGrowthsLeft = kUnlimited;

    const std::string expected = PaneText(naive.hwnd());
    EXPECT_EQ(PaneText(batched.hwnd()), expected);
    EXPECT_EQ(PaneSelection(batched.hwnd()), PaneSelection(naive.hwnd()))
        << "caret " << PaneSelection(naive.hwnd()).start << "," << PaneSelection(naive.hwnd()).end;
    if (c.replaceSels != kAnyCount) {
      EXPECT_EQ(replaceSels, c.replaceSels);
    }
  }
}

using testing_pe::Utf8Case;
const std::string& R = testing_pe::kReplacementBytes;

TEST(PaneSinkRule, TheProgramsRunWithUtf8AsTheirCodePage) {
  // This test program carries the program's manifest, as the programs do.
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  EXPECT_TRUE(PaneTextIsUtf8());
}

std::wstring Wide(const std::string& utf8) {
  std::wstring wide(utf8.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                    &wide[0], static_cast<int>(wide.size()));
  EXPECT_TRUE(n != 0 || utf8.empty()) << "expected text is not UTF-8";
  wide.resize(static_cast<size_t>(n));
  return wide;
}

std::wstring PaneWideText(HWND dialog) {
  HWND pane = GetDlgItem(dialog, EDIT_OUTPUT);
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(pane)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(pane, &text[0], static_cast<int>(text.size()))));
  return text;
}

// Each way the sink can hand a line over: gathered, line by line, and in
// pieces when no memory can be had.
enum class Way { Batched, LineByLine, NoMemory };

void AppendThrough(Way way, HWND dialog, const std::vector<std::string>& lines) {
  if (way == Way::LineByLine) {
    for (const std::string& line : lines) AppendPaneLine(dialog, line.c_str(), line.size());
    return;
  }
  PaneBatch batch;
  OutputSink sink = StartPaneBatch(&batch, dialog);
  if (way == Way::NoMemory) batch.reallocate = [](void*, size_t) -> void* { return nullptr; };
  for (const std::string& line : lines) sink.AppendLine(sink.dialog, line.c_str(), line.size());
  FinishPaneBatch(&batch);
}

TEST(PaneSinkRule, ThePaneShowsEachInvalidByteAsOneReplacementWithLineEndsInPlace) {
  // A line longer than one piece, with a sequence across the piece's end.
  std::string longIn = std::string(1023, 'a') + "\xE6\x97\xA5\xFF" + std::string(1500, 'b') + "\xE6\x97";
  std::string longShown = std::string(1023, 'a') + "\xE6\x97\xA5" + R + std::string(1500, 'b') + R + R;
  std::vector<std::string> in, shown;
  for (const Utf8Case& c : testing_pe::Utf8Cases()) {
    in.push_back(c.in);
    shown.push_back(c.shown);
  }
  in.push_back(longIn);
  shown.push_back(longShown);
  // Sequences, whole and cut short, starting at every byte around the first
  // pieces' ends, whatever size of piece the sink uses.
  for (size_t at : {330u, 335u, 336u, 337u, 338u, 339u, 340u, 676u, 677u, 678u, 1021u, 1022u, 1023u, 1024u}) {
    in.push_back(std::string(at, 'a') + "\xF0\x9F\x98\x80" + std::string(at % 7, 'b') + "\xE6\x97" + "\xC3\xA9" +
                 std::string(400, 'c') + "\xF0\x9F");
    shown.push_back(std::string(at, 'a') + "\xF0\x9F\x98\x80" + std::string(at % 7, 'b') + R + R + "\xC3\xA9" +
                    std::string(400, 'c') + R + R);
  }
  // A lead byte where the core's text ends: the NUL after it ends the line.
  in.push_back(std::string("\xE0\0tail", 6));
  shown.push_back(R);
  // Handed as they are, the last line break would go: Wine's conversion takes
  // a lead byte that needs more bytes than the text has left with all of them.
  in.push_back("last\xF3");
  shown.push_back("last" + R);
  std::string expected;
  for (const std::string& line : shown) expected += line + "\r\n";

  for (Way way : {Way::Batched, Way::LineByLine, Way::NoMemory}) {
    SCOPED_TRACE(static_cast<int>(way));
    MainDialog dialog;
    AppendThrough(way, dialog.hwnd(), in);
    EXPECT_TRUE(PaneWideText(dialog.hwnd()) == Wide(expected));
    EXPECT_EQ(PaneText(dialog.hwnd()), expected);
    const DWORD end = static_cast<DWORD>(Wide(expected).size());
    EXPECT_EQ(PaneSelection(dialog.hwnd()), (Selection{end, end}));
  }
}

TEST(PaneSinkRule, WithoutUtf8TheBytesGoAsTheyAre) {
  // Where the system ignores the manifest's code page, the pane gets the
  // listing's own bytes, as one EM_REPLACESEL of them would leave it.
  const std::vector<std::string> lines = {"caf\xE9\t\xFF\x80", "\xE6\x97\xA5 plain", "ascii"};
  std::string joined;
  for (const std::string& line : lines) joined += line + "\r\n";
  MainDialog reference, batched;
  SendDlgItemMessageA(reference.hwnd(), EDIT_OUTPUT, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(joined.c_str()));
  PaneBatch batch;
  OutputSink sink = StartPaneBatch(&batch, batched.hwnd());
  batch.repairUtf8 = false;
  ReplaceSelCounter counter(batched.pane());
  for (const std::string& line : lines) sink.AppendLine(sink.dialog, line.c_str(), line.size());
  FinishPaneBatch(&batch);
  EXPECT_TRUE(PaneWideText(batched.hwnd()) == PaneWideText(reference.hwnd()));
  EXPECT_EQ(counter.count(), 1);
}

TEST(PaneSink, NaiveSinkIsTheThreeMessagesPerLine) {
  // The reference itself: text, CR LF, caret after them, per line.
  MainDialog dialog;
  SetPane(dialog.hwnd(), "abcdef", 2, 4);
  ReplaceSelCounter counter(dialog.pane());
  OutputSink sink = LineByLinePaneSink(dialog.hwnd());
  sink.AppendLine(sink.dialog, "X", 1);
  sink.AppendLine(sink.dialog, "Y", 1);
  EXPECT_EQ(PaneText(dialog.hwnd()), "abX\r\nY\r\nef");
  EXPECT_EQ(PaneSelection(dialog.hwnd()), (Selection{8, 8}));
  EXPECT_EQ(counter.count(), 4);
  sink.Clear(sink.dialog);
  EXPECT_EQ(PaneText(dialog.hwnd()), "");
}

}  // namespace
