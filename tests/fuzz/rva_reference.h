// RVA translation written straight from the rule, as an oracle for the
// rva_lookup fuzz target. It lives in its own file, built without coverage
// feedback, so the fuzzer's time goes to the code under test.
#pragma once

#include <cstdint>

#include "view.h"

namespace fuzzing {

// The first of `count` section headers from `table`, in table order, whose
// [VirtualAddress, VirtualAddress + SizeOfRawData) holds `rva` (sum in 32
// bits) decides; its place is PointerToRawData + (rva - VirtualAddress), and
// none when that is outside the view. The table ends at the first header
// whose three fields are not all in the view.
bool ReferenceTranslate(const View& view, uint64_t table, uint32_t count, uint32_t rva, uint64_t* offset);

}  // namespace fuzzing
