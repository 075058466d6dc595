#include "pane_sink.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "build.h"
#include "ids.h"

namespace {

constexpr size_t kFirstCapacity = size_t{64} << 10;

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

void BatchAppend(void* dialog, const char* text, size_t length) {
  PaneBatch* batch = BatchOf(dialog);
  // EM_REPLACESEL would take the text only up to its first NUL.
  if (const void* nul = std::memchr(text, '\0', length)) length = static_cast<const char*>(nul) - text;
  const size_t more = length + 2;
  const bool overChunk = more > batch->chunkLimit || batch->length > batch->chunkLimit - more;
  if (batch->length != 0 && overChunk) FlushPaneBatch(batch);
  if (!Reserve(batch, more)) {
    // Short of memory: what is held goes first, then this line by itself.
    FlushPaneBatch(batch);
    if (!Reserve(batch, more)) {
      AppendPaneLine(batch->dialog, text, length);
      return;
    }
  }
  std::memcpy(batch->text + batch->length, text, length);
  batch->length += length;
  batch->text[batch->length++] = '\r';
  batch->text[batch->length++] = '\n';
}

void BatchFailure(void* dialog, const char* message) {
  PaneBatch* batch = BatchOf(dialog);
  FlushPaneBatch(batch);
  ShowFailure(batch->dialog, message);
}

}  // namespace

void ClearPane(HWND dialog) { SetDlgItemTextA(dialog, EDIT_OUTPUT, nullptr); }

void AppendPaneLine(HWND dialog, const char* text, size_t) {
  Send(dialog, EM_REPLACESEL, 0, text);
  Send(dialog, EM_REPLACESEL, 0, "\r\n");
  DeselectPane(dialog);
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
