// Which faults the listing's guard takes as the file's: a file truncated by
// another program, or on a disk or share that went away, loses the pages of
// its view while it is mapped, and the next read of them faults. The guard
// ends the listing then; a fault anywhere else is a fault of the program's
// own and goes on to whoever handled it before, so it stays visible instead
// of being reported as a damaged file.
#pragma once

#include <cstdint>

#include "view.h"

// True for an access fault (access violation, in-page error, SIGBUS, SIGSEGV)
// at `address` inside the pages of `view`, rounded up to whole pages of
// `pageSize` bytes, since that is what the mapping spans.
inline bool IsViewFault(const View& view, uint64_t pageSize, bool accessFault, uintptr_t address) {
  if (!accessFault || view.base == nullptr || pageSize == 0) return false;
  const uintptr_t first = reinterpret_cast<uintptr_t>(view.base);
  const uint64_t spanned = (view.size + pageSize - 1) / pageSize * pageSize;
  return address >= first && address - first < spanned;
}
