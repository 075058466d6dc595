// Any bytes as an export name given to --demangle: the two demanglers within
// their bounds, a refused name with no text, and a text within the limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "demangle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text;
  const char* name = reinterpret_cast<const char*>(data);
  bool ok = Demangle(name, size, &text);
  if (ok && (text.empty() || text.size() > kDemangleOutputLimit)) std::abort();
  if (!ok && !text.empty()) std::abort();
  if (ok && (DecorationOf(name, size) == Decoration::kNone || size > kDemangleInputLimit)) std::abort();
  return 0;
}
