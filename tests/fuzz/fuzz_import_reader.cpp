// Any bytes as a consumer's image for --diff --consumer: the import reader
// either reads its imports or says why not, reading only inside the bytes
// and doing work that follows their size.
#include <cstdint>
#include <cstdlib>

#include "import_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ImportList imports;
  if (!ReadImports(View{data, size}, &imports)) {
    if (!imports.modules.empty()) std::abort();  // no PE, no imports
    return 0;
  }
  uint64_t functions = 0;
  for (const ImportedModule& m : imports.modules) functions += m.functions.size();
  // Each import needs its own bytes of the file, or a share of the budget.
  if (functions > uint64_t{size} * 4 + 65536) std::abort();
  return 0;
}
