// Fuzz target: the whole examination of a mapped file (guarded signature
// check, RVA translation, export listing) on arbitrary bytes, through the
// same ExamineView that InspectFile runs once the view is mapped. The input
// buffer is exactly the view, so AddressSanitizer reports any read past it.
//
// Besides the sanitizers, every input must give one whole result (see
// listing_checker.h), and the result must agree with the few rules that can
// be told from the bytes alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inspection.h"
#include "listing_checker.h"

namespace {

const char kPath[] = "C:\\fuzz\\input.dll";

bool Read16(const uint8_t* data, size_t size, uint64_t at, uint32_t* out) {
  if (at > size || size - at < 2) return false;
  *out = static_cast<uint32_t>(data[at] | data[at + 1] << 8);
  return true;
}

bool Read32(const uint8_t* data, size_t size, uint64_t at, uint32_t* out) {
  if (at > size || size - at < 4) return false;
  *out = static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
         static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
  return true;
}

std::string AgainstTheRules(const uint8_t* data, size_t size, const fuzzing::ListingChecker& result) {
  // "MZ" at 0 and "PE\0\0" at e_lfanew, or "not a valid PE"; nothing else decides.
  uint32_t magic = 0, lfanew = 0, signature = 0;
  bool valid = Read16(data, size, 0, &magic) && magic == 0x5A4D && Read32(data, size, 0x3C, &lfanew) &&
               Read32(data, size, lfanew, &signature) && signature == 0x00004550;
  if (gInspection.IsValidPe != (valid ? 1u : 0u)) return "IsValidPe disagrees with the signatures";
  bool notPe = result.failed() && result.failure() == kNotValidPe;
  if (notPe != !valid) return valid ? "a PE file was refused as not a PE" : "a file that is not a PE passed";
  if (!valid) return std::string();

  // An export entry of 0, or one that is not in the file, lists nothing.
  uint32_t optionalMagic = 0, exportRva = 0;
  bool plus = Read16(data, size, uint64_t{lfanew} + 24, &optionalMagic) && optionalMagic == 0x20B;
  bool haveEntry = Read32(data, size, uint64_t{lfanew} + (plus ? 0x88 : 0x78), &exportRva);
  if ((!haveEntry || exportRva == 0) && !(result.failed() && result.failure() == kNoExportInformation)) {
    return "an image without an export entry was not reported as having no exports";
  }
  if (result.failed() && result.failure() != kNoExportInformation) {
    return "a PE file ended in \"" + result.failure() + "\"";
  }
  // Each row takes four bytes of name array and two of index array.
  if (result.rows() > size / 4) return "more rows than the file has room for";
  return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PutFilePath(kPath, sizeof kPath - 1);
  gInspection.ViewBase = data;
  gInspection.ViewSize = size;
  gInspection.IsValidPe = 2;  // neither answer, so the check must write one

  fuzzing::ListingChecker checker(kPath);
  ExamineView(checker.Sink());
  std::string problem = checker.Finish();
  if (problem.empty()) problem = AgainstTheRules(data, size, checker);
  if (!problem.empty()) {
    std::fprintf(stderr, "examine_view: %s (input of %zu bytes)\n", problem.c_str(), size);
    std::abort();
  }
  return 0;
}
