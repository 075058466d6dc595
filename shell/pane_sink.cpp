#include "pane_sink.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "build.h"
#include "ids.h"

namespace {

constexpr size_t kFirstCapacity = size_t{64} << 10;

// Bytes in one EM_REPLACESEL of a line handed over by itself under the rule.
constexpr size_t kPieceSize = 1024;
// Bytes of the line repaired into one piece: with the at most three carried
// from the piece before, each becomes at most three, and the NUL follows.
constexpr size_t kPieceInput = kPieceSize / 3 - 3;
static_assert((kPieceInput + 3) * 3 <= kPieceSize, "a repaired piece fits");

// Export names are nearly always ASCII; they then need no look at sequences.
bool IsAscii(const char* text, size_t length) {
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, 8);
    bits |= word;
  }
  for (; i < length; ++i) bits |= static_cast<unsigned char>(text[i]);
  return (bits & 0x8080808080808080u) == 0;
}

void Send(HWND dialog, UINT message, WPARAM wParam, const char* text) {
  SendDlgItemMessageA(dialog, EDIT_OUTPUT, message, wParam, reinterpret_cast<LPARAM>(text));
}

void DeselectPane(HWND dialog) {
  SendDlgItemMessageA(dialog, EDIT_OUTPUT, EM_SETSEL, static_cast<WPARAM>(-1), 0);
}

// OutputSink's operations over a window handle.
HWND DialogOf(void* dialog) { return static_cast<HWND>(dialog); }
void LineClear(void* dialog) { ClearPane(DialogOf(dialog)); }
void LineAppend(void* dialog, const char* text, size_t length) { AppendPaneLine(DialogOf(dialog), text, length); }
void LineFailure(void* dialog, const char* message) { ShowFailure(DialogOf(dialog), message); }

// Room for `more` bytes beyond what is held, and the NUL that ends the text
// when it is sent. False when the memory cannot be had.
bool Reserve(PaneBatch* batch, size_t more) {
  if (more > SIZE_MAX - 1 - batch->length) return false;
  const size_t needed = batch->length + more + 1;
  if (needed <= batch->capacity) return true;
  size_t capacity = batch->capacity != 0 ? batch->capacity : kFirstCapacity;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  void* grown = batch->reallocate(batch->text, capacity);
  if (grown == nullptr) return false;
  batch->text = static_cast<char*>(grown);
  batch->capacity = capacity;
  return true;
}

PaneBatch* BatchOf(void* dialog) { return static_cast<PaneBatch*>(dialog); }

void BatchClear(void* dialog) {
  PaneBatch* batch = BatchOf(dialog);
  FlushPaneBatch(batch);
  ClearPane(batch->dialog);
}

// EM_REPLACESEL would take the text only up to its first NUL.
size_t UpToNul(const char* text, size_t length) {
  const void* nul = std::memchr(text, '\0', length);
  return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length;
}

// Hands `text` to the pane under the rule, through a small buffer: no memory
// is taken, and a piece never ends inside a sequence (the rule carries an
// unfinished one over to the next piece).
void SendRepairedInPieces(HWND dialog, const char* text, size_t length) {
  char piece[kPieceSize + 1];
  Utf8Carry carry;
  for (size_t done = 0; done < length;) {
    const size_t fed = length - done < kPieceInput ? length - done : kPieceInput;
    const size_t used = RepairUtf8(&carry, text + done, fed, done + fed == length, piece);
    done += fed;
    piece[used] = '\0';
    if (used != 0) Send(dialog, EM_REPLACESEL, 0, piece);
  }
}

void AppendLineUnderRule(HWND dialog, const char* text, size_t length, bool repairUtf8) {
  length = UpToNul(text, length);
  if (repairUtf8 && !IsAscii(text, length)) {
    SendRepairedInPieces(dialog, text, length);
  } else {
    Send(dialog, EM_REPLACESEL, 0, text);
  }
  Send(dialog, EM_REPLACESEL, 0, "\r\n");
  DeselectPane(dialog);
}

void BatchAppend(void* dialog, const char* text, size_t length) {
  PaneBatch* batch = BatchOf(dialog);
  length = UpToNul(text, length);
  const bool repair = batch->repairUtf8 && !IsAscii(text, length);
  Utf8Carry counting, writing;
  const size_t shown = repair ? RepairUtf8(&counting, text, length, true, nullptr) : length;
  const size_t more = shown <= SIZE_MAX - 2 ? shown + 2 : SIZE_MAX;  // SIZE_MAX cannot be reserved
  const bool overChunk = more > batch->chunkLimit || batch->length > batch->chunkLimit - more;
  if (batch->length != 0 && overChunk) FlushPaneBatch(batch);
  if (!Reserve(batch, more)) {
    // Short of memory: what is held goes first, then this line by itself.
    FlushPaneBatch(batch);
    if (!Reserve(batch, more)) {
      AppendLineUnderRule(batch->dialog, text, length, batch->repairUtf8);
      return;
    }
  }
  if (shown != length) {
    RepairUtf8(&writing, text, length, true, batch->text + batch->length);
  } else {
    std::memcpy(batch->text + batch->length, text, length);  // nothing to repair
  }
  batch->length += shown;
  batch->text[batch->length++] = '\r';
  batch->text[batch->length++] = '\n';
}

void BatchFailure(void* dialog, const char* message) {
  PaneBatch* batch = BatchOf(dialog);
  FlushPaneBatch(batch);
  ShowFailure(batch->dialog, message);
}

}  // namespace

bool PaneTextIsUtf8() { return GetACP() == CP_UTF8; }

void ClearPane(HWND dialog) { SetDlgItemTextA(dialog, EDIT_OUTPUT, nullptr); }

void AppendPaneLine(HWND dialog, const char* text, size_t length) {
  AppendLineUnderRule(dialog, text, length, PaneTextIsUtf8());
}

OutputSink LineByLinePaneSink(HWND dialog) {
  return OutputSink{dialog, &LineClear, &LineAppend, &LineFailure};
}

OutputSink StartPaneBatch(PaneBatch* batch, HWND dialog) {
  batch->dialog = dialog;
  batch->text = nullptr;
  batch->length = 0;
  batch->capacity = 0;
  batch->chunkLimit = kPaneChunkLimit;
  batch->reallocate = &std::realloc;
  batch->repairUtf8 = PaneTextIsUtf8();
  return OutputSink{batch, &BatchClear, &BatchAppend, &BatchFailure};
}

void FlushPaneBatch(PaneBatch* batch) {
  if (batch->length == 0) return;
  batch->text[batch->length] = '\0';
  Send(batch->dialog, EM_REPLACESEL, 0, batch->text);
  DeselectPane(batch->dialog);
  batch->length = 0;
}

void FinishPaneBatch(PaneBatch* batch) {
  FlushPaneBatch(batch);
  std::free(batch->text);
  batch->text = nullptr;
  batch->capacity = 0;
}
