/*
 * Builds the exact text a listing should show and holds tables of ways to spoil an image, each
 * with the result expected. A damage entry first edits an Image in place, and its expectation is
 * then worked out from that same damaged Image. Edits through PutU16 and PutU32 reach only the raw
 * bytes, so the offsets and RVAs recorded in the Image still describe it as built. Expectations
 * therefore pass a changed RVA explicitly or read it back from the bytes. The header and row
 * builders join into one string, so a test can compare a whole pane at once.
 */
#include "image_cases.h"

#include <cstdio>
#include <cstring>

#include "inspection.h"

namespace testing_pe {

namespace {

// The length must not exceed the size of `whole`, or the end iterator would lie outside it; the
// longest prefix taken here is 0x84 bytes.
Bytes Prefix(const Bytes& whole, size_t length) { return Bytes(whole.begin(), whole.begin() + length); }

// The listing of a SimpleRecipe(3) image with the given module name and all
// three rows, as several rules leave it.
std::string WholeListing(const Image& i, const std::string& path, const std::string& module) {
  return ListingHeader(path, module, 1, 3, 3, i) + SimpleRows(0, 3);
}

}  // namespace

// An RVA argument of 0 means "as recorded in the image", so an expected RVA of 0 cannot be asked
// for. The arguments come in the order names, indices, functions, while the text prints functions,
// names, indices.
std::string ListingHeader(const std::string& path, const std::string& module, uint32_t base,
                          uint32_t functions, uint32_t names, const Image& image, uint32_t namesRva,
                          uint32_t indicesRva, uint32_t functionsRva) {
  char hex[3][16];
  std::snprintf(hex[0], sizeof hex[0], "%X", functionsRva ? functionsRva : image.functionsRva);
  std::snprintf(hex[1], sizeof hex[1], "%X", namesRva ? namesRva : image.namesRva);
  std::snprintf(hex[2], sizeof hex[2], "%X", indicesRva ? indicesRva : image.indicesRva);
  return path + "\r\n" + "\r\n======[ IMAGE_EXPORT_DIRECTORY ]======\r\n" + "Name of the module: " + module +
         "\r\n" + "nBase: " + std::to_string(base) + "\r\n" + "NumberOfFunctions: " + std::to_string(functions) +
         "\r\n" + "NumberOfNames: " + std::to_string(names) + "\r\n" + "AddressOfFunctions: " + hex[0] + "\r\n" +
         "AddressOfNames: " + hex[1] + "\r\n" + "AddressOfNameOrdinals: " + hex[2] + "\r\n" + "\r\n" +
         "RVA\tOrd.\tName\r\n" + std::string(46, '-') + "\r\n";
}

// The name is appended outside the buffer, so its length is unlimited. The two numbers need at
// most 8 hex digits, 10 decimal digits, two tabs and a NUL, 21 bytes of the 32.
std::string ListingRow(uint32_t rva, unsigned ordinal, const std::string& name) {
  char head[32];
  std::snprintf(head, sizeof head, "%X\t%u\t", rva, ordinal);
  return head + name + "\r\n";
}

// The range is half open and counts from 0, while ordinals start at 1: i = 1 gives RVA 1010,
// ordinal 2, Function1.
std::string SimpleRows(unsigned from, unsigned to) {
  std::string out;
  for (unsigned i = from; i < to; ++i) out += ListingRow(0x1000 + 16 * i, i + 1, "Function" + std::to_string(i));
  return out;
}

// Each entry derives its bytes from a whole valid image whose signature occupies 0x80 to 0x83; the
// flag says whether that signature should be accepted. Cutting at 0x84 keeps just enough, cutting
// at 0x82 does not.
const std::vector<SignatureCase>& SignatureCases() {
  static const std::vector<SignatureCase> cases = {
      {"valid-signature-whole-image", [](const Bytes& w) { return w; }, true},
      {"not-pe-empty", [](const Bytes&) { return Bytes(); }, false},
      {"not-pe-one-byte", [](const Bytes& w) { return Prefix(w, 1); }, false},
      {"not-pe-text", [](const Bytes&) { return Bytes{'h', 'e', 'l', 'l', 'o', '\r', '\n'}; }, false},
      {"not-pe-zm-swapped",
       [](const Bytes& w) {
         Bytes b = w;
         b[0] = 'Z';
         b[1] = 'M';
         return b;
       },
       false},
      {"not-pe-mz-only", [](const Bytes& w) { return Prefix(w, 2); }, false},
      {"not-pe-no-e-lfanew", [](const Bytes& w) { return Prefix(w, 0x3C); }, false},
      {"not-pe-e-lfanew-beyond-end",
       [](const Bytes& w) {
         // 0x40 bytes keep the e_lfanew field at 0x3C complete, so it can be read and it is its
         // value that leads outside the file.
         Bytes b = Prefix(w, 0x40);
         PutU32(&b, 0x3C, 0x10000);
         return b;
       },
       false},
      {"not-pe-e-lfanew-near-4gib",
       [](const Bytes& w) {
         Bytes b = w;
         // Adding the 4 signature bytes to this offset gives exactly 2^32, which is 0 in 32 bits,
         // so a bounds check done in 32 bits would let it through.
         PutU32(&b, 0x3C, 0xFFFFFFFCu);
         return b;
       },
       false},
      {"not-pe-signature-cut-short", [](const Bytes& w) { return Prefix(w, 0x82); }, false},
      {"not-pe-signature-without-nuls",
       [](const Bytes& w) {
         // Replaces the first of the two NULs after "PE".
         Bytes b = w;
         b[0x82] = 'x';
         return b;
       },
       false},
      {"valid-signature-ends-the-file", [](const Bytes& w) { return Prefix(w, 0x84); }, true},
  };
  return cases;
}

// In each entry either the failure message or the expectation function is set and the other is
// nullptr. The edits assume an image of three exports with ordinal base 1, as SimpleRows expects.
const std::vector<DamageCase>& DamageCases() {
  static const std::vector<DamageCase> cases = {
      {"file-ends-inside-optional-header", [](Image* i) { i->bytes.resize(i->ntOffset + 100); },
       kNoExportInformation, nullptr},
      {"export-rva-in-no-section", [](Image* i) { PutU32(&i->bytes, i->exportEntryOffset, kNowhere); },
       kNoExportInformation, nullptr},
      {"export-directory-cut-by-end-of-file",
       [](Image* i) {
         // The 40-byte export directory starts 16 bytes before the end, so its start is inside the
         // file and its last 24 bytes are not. A file offset becomes an RVA by adding its distance
         // from edataOffset to edataRva.
         uint32_t last = static_cast<uint32_t>(i->bytes.size()) - 0x10;
         PutU32(&i->bytes, i->exportEntryOffset, i->edataRva + (last - i->edataOffset));
       },
       kNoExportInformation, nullptr},
      {"module-name-in-no-section", [](Image* i) { PutU32(&i->bytes, i->exportDirOffset + 0x0C, kNowhere); },
       nullptr, [](const Image& i, const std::string& path) { return WholeListing(i, path, ""); }},
      {"module-name-runs-into-end-of-file",
       [](Image* i) {
         // The three letters fill the file to its last byte, leaving no NUL; the name is expected
         // to stop there as "abc".
         uint32_t at = static_cast<uint32_t>(i->bytes.size()) - 3;
         PutU32(&i->bytes, i->exportDirOffset + 0x0C, i->edataRva + (at - i->edataOffset));
         std::memcpy(i->bytes.data() + at, "abc", 3);
       },
       nullptr, [](const Image& i, const std::string& path) { return WholeListing(i, path, "abc"); }},
      {"name-array-in-no-section", [](Image* i) { PutU32(&i->bytes, i->exportDirOffset + 0x20, kNowhere); },
       nullptr,
       [](const Image& i, const std::string& path) {
         // The header still shows the bad RVA, but no rows follow; the 0 keeps the indices RVA
         // from the image.
         return ListingHeader(path, "sample.dll", 1, 3, 3, i, kNowhere, 0);
       }},
      {"index-array-in-no-section", [](Image* i) { PutU32(&i->bytes, i->exportDirOffset + 0x24, kNowhere); },
       nullptr,
       [](const Image& i, const std::string& path) {
         return ListingHeader(path, "sample.dll", 1, 3, 3, i, 0, kNowhere);
       }},
      {"function-array-in-no-section", [](Image* i) { PutU32(&i->bytes, i->exportDirOffset + 0x1C, kNowhere); },
       nullptr,
       [](const Image& i, const std::string& path) {
         return ListingHeader(path, "sample.dll", 1, 3, 3, i, 0, 0, kNowhere);
       }},
      // An array that is never read stops nothing, as real DLLs need.
      {"no-names-arrays-in-no-section",
       [](Image* i) {
         // With the count at 0 neither array is needed, so the header is listed with both bad RVAs
         // and no failure.
         PutU32(&i->bytes, i->exportDirOffset + 0x18, 0);
         PutU32(&i->bytes, i->exportDirOffset + 0x20, kNowhere);
         PutU32(&i->bytes, i->exportDirOffset + 0x24, kNowhere);
       },
       nullptr,
       [](const Image& i, const std::string& path) {
         return ListingHeader(path, "sample.dll", 1, 3, 0, i, kNowhere, kNowhere);
       }},
      {"function-index-beyond-file", [](Image* i) { PutU16(&i->bytes, i->indicesOffset + 2, 0xFFFF); }, nullptr,
       [](const Image& i, const std::string& path) {
         // Entry 0xFFFF would lie 262,140 bytes into the function array, past the file. That ends
         // the listing, so the intact third row is missing too.
         return ListingHeader(path, "sample.dll", 1, 3, 3, i) + SimpleRows(0, 1);
       }},
      {"function-index-beyond-number-of-functions",
       [](Image* i) { PutU16(&i->bytes, i->indicesOffset + 2, 4); }, nullptr,
       [](const Image& i, const std::string& path) {
         // Index 4 is past the three functions but still inside the file, so the row shows
         // whatever four bytes lie at 4 * 4 = 16 into the array. Its ordinal is 1 + 4 = 5.
         return ListingHeader(path, "sample.dll", 1, 3, 3, i) + SimpleRows(0, 1) +
                ListingRow(GetU32(i.bytes, i.functionsOffset + 16), 5, "Function1") + SimpleRows(2, 3);
       }},
      {"export-name-in-no-section", [](Image* i) { PutU32(&i->bytes, i->namesOffset + 4, kNowhere); }, nullptr,
       [](const Image& i, const std::string& path) {
         // Unlike a bad function index, an unreadable name costs only its own text: the row stays
         // and the third one follows.
         return ListingHeader(path, "sample.dll", 1, 3, 3, i) + SimpleRows(0, 1) + ListingRow(0x1010, 2, "") +
                SimpleRows(2, 3);
       }},
      // A third section whose raw data starts just below 4 GiB: the second
      // name lies in it at a place that passes 2^32. Taken in 32 bits the
      // place would wrap onto the first name's bytes; in 64 it is beyond the
      // file, so the name is empty and the row keeps its RVA and ordinal.
      {"export-name-placed-past-4gib",
       [](Image* i) {
         PutSection(i, 2, 0x80000, 0x10000, 0x10000, 0xFFFFF000u);
         // The place works out as 0xFFFFF000 + 0x1000 + nameOffsets[0], which is 2^32 +
         // nameOffsets[0].
         PutU32(&i->bytes, i->namesOffset + 4, 0x80000 + 0x1000 + i->nameOffsets[0]);
       },
       nullptr,
       [](const Image& i, const std::string& path) {
         return ListingHeader(path, "sample.dll", 1, 3, 3, i) + SimpleRows(0, 1) + ListingRow(0x1010, 2, "") +
                SimpleRows(2, 3);
       }},
      {"last-name-runs-into-end-of-file", [](Image* i) { i->bytes.resize(i->nameOffsets[2] + 5); }, nullptr,
       [](const Image& i, const std::string& path) {
         // Five bytes of "Function2" remain, hence "Funct".
         return ListingHeader(path, "sample.dll", 1, 3, 3, i) + SimpleRows(0, 2) + ListingRow(0x1020, 3, "Funct");
       }},
      {"name-array-runs-into-end-of-file",
       [](Image* i) {
         // Move the name array to the last 6 bytes: one whole entry fits.
         uint32_t at = static_cast<uint32_t>(i->bytes.size()) - 6;
         uint32_t first = GetU32(i->bytes, i->namesOffset);
         // The first entry is copied so that Function0 is still found; the second has only 2 of
         // its 4 bytes, which ends the rows after one.
         PutU32(&i->bytes, at, first);
         PutU32(&i->bytes, i->exportDirOffset + 0x20, i->edataRva + (at - i->edataOffset));
       },
       nullptr,
       [](const Image& i, const std::string& path) {
         // The moved RVA exists only in the damaged bytes, since namesRva still holds the old one.
         return ListingHeader(path, "sample.dll", 1, 3, 3, i, GetU32(i.bytes, i.exportDirOffset + 0x20)) +
                SimpleRows(0, 1);
       }},
  };
  return cases;
}

// A count of 0 leaves that field alone. At four bytes a name, both 0x7FFFFFFF and 0xFFFFFFFF give
// an array size that wraps to 0xFFFFFFFC in 32 bits.
const std::vector<ForgedCountCase>& ForgedCountCases() {
  static const std::vector<ForgedCountCase> cases = {
      {"forged-number-of-names-ffff", 0xFFFF, 0},
      {"forged-number-of-names-7fffffff", 0x7FFFFFFF, 0},
      {"forged-number-of-names-ffffffff", 0xFFFFFFFFu, 0},
      {"forged-number-of-sections-ffff", 0, 0xFFFF},
      {"forged-names-ffff-and-sections", 0xFFFF, 0xFFFF},
      {"forged-names-and-sections", 0x7FFFFFFF, 0xFFFF},
      {"forged-names-ffffffff-and-sections", 0xFFFFFFFFu, 0xFFFF},
  };
  return cases;
}

void Forge(const ForgedCountCase& c, Image* image) {
  if (c.numberOfNames) PutU32(&image->bytes, image->exportDirOffset + 0x18, c.numberOfNames);
  // The section count is a 16-bit field after the 4-byte signature and the 2-byte machine type, so
  // 0xFFFF is its largest value.
  if (c.numberOfSections) PutU16(&image->bytes, image->ntOffset + 6, c.numberOfSections);
}

}  // namespace testing_pe
