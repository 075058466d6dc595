// Any bytes as an API-set schema (the .apiset section of an apisetschema.dll
// found beside the files, or one --apiset-schema names), and as an image to
// find that section in: the reader refuses them with a reason or gives a
// schema whose every lookup stays inside what it read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "apiset_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> section;
  CopyApiSetSection(View{data, size}, &section);
  if (section.size() > size) std::abort();
  std::vector<uint8_t> bytes(data, data + size);
  ApiSetSchema schema;
  std::string error;
  if (!schema.Parse(bytes, &error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const char* names[] = {"api-ms-win-core-synch-l1-2-0", "API-MS-WIN-CORE-SYNCH-L1-2-0.DLL", "ext-ms-win-x-l1-1-0",
                         "api-", "api-ms-win-core-file-l1-1-0"};
  for (const char* name : names) {
    std::string host;
    if (schema.Find(name, "kernel32.dll", &host) == ApiSetSchema::Found::kHost && host.empty()) std::abort();
  }
  return 0;
}
