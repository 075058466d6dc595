#include "pane_sink.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "build.h"
#include "ids.h"

namespace {

constexpr size_t kFirstCapacity = size_t{64} << 10;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kReplacementSize = sizeof(kReplacement) - 1;

// Bytes in one EM_REPLACESEL of a line handed over by itself under the rule.
constexpr size_t kPieceSize = 1024;

// Length of the well-formed UTF-8 sequence at the start of `p` (the Unicode
// standard's table of well-formed byte sequences: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when none starts there.
size_t SequenceLength(const unsigned char* p, size_t available) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // shorter forms are overlong
    if (lead == 0xED) high = 0x9F;  // above are the surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (available < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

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
// is taken, and a piece never ends inside a sequence.
void SendRepairedInPieces(HWND dialog, const char* text, size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  char piece[kPieceSize + 1];
  size_t used = 0;
  for (size_t i = 0; i < length;) {
    const size_t sequence = SequenceLength(bytes + i, length - i);
    const char* shown = sequence != 0 ? text + i : kReplacement;
    const size_t size = sequence != 0 ? sequence : kReplacementSize;
    i += sequence != 0 ? sequence : 1;
    if (used + size > kPieceSize) {
      piece[used] = '\0';
      Send(dialog, EM_REPLACESEL, 0, piece);
      used = 0;
    }
    std::memcpy(piece + used, shown, size);
    used += size;
  }
  piece[used] = '\0';
  if (used != 0) Send(dialog, EM_REPLACESEL, 0, piece);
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
  const size_t shown = repair ? RepairUtf8(text, length, nullptr) : length;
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
    RepairUtf8(text, length, batch->text + batch->length);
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

size_t RepairUtf8(const char* text, size_t length, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t written = 0;
  for (size_t i = 0; i < length;) {
    const size_t sequence = SequenceLength(bytes + i, length - i);
    if (written > SIZE_MAX - 4) return SIZE_MAX;  // only a name of gigabytes on 32 bits
    if (sequence == 0) {
      if (out != nullptr) std::memcpy(out + written, kReplacement, kReplacementSize);
      written += kReplacementSize;
      ++i;
    } else {
      if (out != nullptr) std::memcpy(out + written, text + i, sequence);
      written += sequence;
      i += sequence;
    }
  }
  return written;
}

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
