#include "utf8_repair.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kReplacementSize = sizeof(kReplacement) - 1;

// What a sequence starting at `p` is, given `available` bytes.
constexpr size_t kInvalid = 0;
constexpr size_t kUnfinished = SIZE_MAX;  // well-formed so far, more bytes needed

// Length of the well-formed UTF-8 sequence at the start of `p` (the Unicode
// standard's table of well-formed byte sequences: no overlong forms, no
// surrogates, nothing above U+10FFFF), kInvalid when none starts there, or
// kUnfinished when the bytes run out inside one that is well-formed so far.
size_t SequenceAt(const unsigned char* p, size_t available) {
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
    return kInvalid;
  }
  const size_t seen = available < length ? available : length;
  if (seen >= 2 && (p[1] < low || p[1] > high)) return kInvalid;
  for (size_t i = 2; i < seen; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return kInvalid;
  }
  return seen == length ? length : kUnfinished;
}

// Where the repaired bytes go, and how many there are.
struct Output {
  char* out;
  size_t written = 0;
  bool overflow = false;

  void Put(const void* bytes, size_t size) {
    if (overflow || written > SIZE_MAX - size) {  // only a name of gigabytes on 32 bits
      overflow = true;
      return;
    }
    if (out != nullptr) std::memcpy(out + written, bytes, size);
    written += size;
  }
  size_t Result() const { return overflow ? SIZE_MAX : written; }
};

}  // namespace

size_t RepairUtf8(Utf8Carry* carry, const char* text, size_t length, bool ends, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  Output shown{out};
  // First the sequence the last piece ended inside, joined with the first
  // bytes of this one. When it turns out not to be well-formed, its lead
  // byte is one replacement and the bytes after it are looked at again.
  while (carry->count != 0) {
    unsigned char joined[4];
    const size_t held = carry->count;
    const size_t taken = length < 4 - held ? length : 4 - held;
    std::memcpy(joined, carry->held, held);
    std::memcpy(joined + held, bytes, taken);
    size_t sequence = SequenceAt(joined, held + taken);
    if (sequence == kUnfinished && !ends) {
      // Still unfinished, so this whole piece was fewer bytes than it needs.
      std::memcpy(carry->held + held, bytes, taken);
      carry->count = held + taken;
      return shown.Result();
    }
    if (sequence == kUnfinished) sequence = kInvalid;
    if (sequence != kInvalid) {
      shown.Put(joined, sequence);
      bytes += sequence - held;
      length -= sequence - held;
      carry->count = 0;
    } else {
      shown.Put(kReplacement, kReplacementSize);
      std::memmove(carry->held, carry->held + 1, held - 1);
      carry->count = held - 1;
    }
  }
  for (size_t i = 0; i < length;) {
    size_t sequence = SequenceAt(bytes + i, length - i);
    if (sequence == kUnfinished && !ends) {
      carry->count = length - i;  // fewer than four bytes are left
      std::memcpy(carry->held, bytes + i, carry->count);
      break;
    }
    if (sequence == kUnfinished) sequence = kInvalid;
    if (sequence != kInvalid) {
      shown.Put(bytes + i, sequence);
      i += sequence;
    } else {
      shown.Put(kReplacement, kReplacementSize);
      ++i;
    }
  }
  return shown.Result();
}

size_t WellFormedUtf8Length(const unsigned char* p, size_t available) {
  const size_t sequence = SequenceAt(p, available);
  return sequence == kUnfinished ? 0 : sequence;
}
