// Writes a synthesised DLL with COUNT exports named "Function<i>" to PATH,
// for tests that drive list-exports from outside.
#include <cstdio>
#include <cstdlib>

#include "pe_builder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_image COUNT PATH\n");
    return 2;
  }
  const auto image = testing_pe::BuildImage(testing_pe::SimpleRecipe(static_cast<unsigned>(std::atoi(argv[1]))));
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  const bool written = std::fwrite(image.bytes.data(), 1, image.bytes.size(), out) == image.bytes.size();
  return std::fclose(out) == 0 && written ? 0 : 1;
}
