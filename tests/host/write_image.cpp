// Writes a DLL synthesised by the test image builder, for the tests that drive
// the programs from outside (Python has no builder of its own):
//
//   write_image COUNT PATH        COUNT exports named "Function<i>"
//   write_image PATH ITEM...      the image the items describe, in order:
//     module=HEX                  the module name, as the bytes HEX spells
//     base=N                      the ordinal base
//     name=HEX                    one more function of its own in .text (RVA
//                                 0x1000 + 16 i, .text grown to hold it) with
//                                 this name, bytes as HEX spells them
//     function=N                  one more function-array entry, RVA N (0: a hole)
//     name=HEX:I                  one more name-array entry, naming function I;
//                                 no function is added (aliases, any order)
//     forward=I:HEX               function I forwards to the string HEX spells
//     pe32plus                    a PE32+ image instead of PE32
//     no-exports                  an export directory entry of 0
//     long-name=N                 one more function named by N bytes of 'L'
//     share-first-name            every name-array entry then points at the
//                                 first name, as a forged array does
//     forwarder=HEX               one more function-array entry, forwarded to
//                                 the target HEX spells (name it with name=HEX:I)
//     marked-sections             .text marked as code, the export data as
//                                 read-only data, and a writable data section
//                                 after .text (at 0x2000 while .text holds
//                                 256 functions or fewer; an RVA there is data)
//
// Names are given in hex so any byte, NUL aside, can be in them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pe_builder.h"

namespace {

bool FromHex(const char* hex, std::string* bytes) {
  const size_t length = std::strlen(hex);
  if (length % 2 != 0) return false;
  for (size_t i = 0; i < length; i += 2) {
    const char pair[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair, &end, 16);
    if (end != pair + 2 || value == 0) return false;
    *bytes += static_cast<char>(value);
  }
  return true;
}

bool gShareFirstName = false;

bool ParseItem(const char* item, testing_pe::ImageRecipe* recipe) {
  const char* value = std::strchr(item, '=');
  const std::string key = value ? std::string(item, value) : std::string(item);
  if (value) ++value;
  if (key == "pe32plus" && !value) {
    recipe->pe32plus = true;
    return true;
  }
  if (key == "share-first-name" && !value) {
    gShareFirstName = true;
    return true;
  }
  if (key == "marked-sections" && !value) {
    recipe->markedSections = true;
    return true;
  }
  if (key == "forwarder" && value) {
    std::string target;
    if (!FromHex(value, &target)) return false;
    const auto index = static_cast<uint16_t>(recipe->functions.size());
    recipe->functions.push_back(0);
    recipe->forwarders.push_back({index, target});
    return true;
  }
  if (key == "no-exports" && !value) {
    recipe->withExports = false;
    return true;
  }
  if (!value) return false;
  if (key == "base") {
    char* end = nullptr;
    recipe->base = static_cast<uint32_t>(std::strtoul(value, &end, 0));
    return *value && !*end;
  }
  if (key == "module") {
    recipe->moduleName.clear();
    return FromHex(value, &recipe->moduleName);
  }
  if (key == "function") {
    char* end = nullptr;
    recipe->functions.push_back(static_cast<uint32_t>(std::strtoul(value, &end, 0)));
    return *value && !*end;
  }
  if (key == "long-name") {
    char* end = nullptr;
    const unsigned long length = std::strtoul(value, &end, 0);
    if (!*value || *end || length == 0 || length > (1ul << 28)) return false;
    recipe->names.push_back({std::string(length, 'L'), testing_pe::AddCodeFunction(recipe)});
    return true;
  }
  if (key == "forward") {
    const char* colon = std::strchr(value, ':');
    std::string target;
    char* end = nullptr;
    const unsigned long index = std::strtoul(value, &end, 0);
    if (colon == nullptr || end != colon || index > 0xFFFF || !FromHex(colon + 1, &target)) return false;
    recipe->forwarders.push_back({static_cast<uint16_t>(index), target});
    return true;
  }
  if (key == "name" && std::strchr(value, ':')) {
    const char* colon = std::strchr(value, ':');
    std::string name;
    char* end = nullptr;
    const unsigned long index = std::strtoul(colon + 1, &end, 0);
    if (!FromHex(std::string(value, colon).c_str(), &name) || !colon[1] || *end || index > 0xFFFF) return false;
    recipe->names.push_back({name, static_cast<uint16_t>(index)});
    return true;
  }
  if (key == "name") {
    std::string name;
    if (!FromHex(value, &name)) return false;
    recipe->names.push_back({name, testing_pe::AddCodeFunction(recipe)});
    return true;
  }
  return false;
}

int Usage() {
  std::fprintf(stderr, "usage: write_image COUNT PATH | write_image PATH ITEM... (see the source)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  testing_pe::ImageRecipe recipe;
  const char* path = nullptr;
  char* end = nullptr;
  const unsigned long count = std::strtoul(argv[1], &end, 10);
  if (argc == 3 && *argv[1] && !*end) {
    recipe = testing_pe::SimpleRecipe(static_cast<unsigned>(count));
    path = argv[2];
  } else {
    path = argv[1];
    recipe.moduleName = "sample.dll";
    for (int i = 2; i < argc; ++i) {
      if (!ParseItem(argv[i], &recipe)) {
        std::fprintf(stderr, "write_image: cannot use %s\n", argv[i]);
        return Usage();
      }
    }
  }
  auto image = testing_pe::BuildImage(recipe);
  if (gShareFirstName) testing_pe::ShareFirstName(&image);
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return 1;
  const bool written = std::fwrite(image.bytes.data(), 1, image.bytes.size(), out) == image.bytes.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
