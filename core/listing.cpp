#include <algorithm>
#include <string>

#include "format.h"
#include "inspection.h"
#include "pe_layout.h"
#include "rva.h"

namespace {

const char kHeaderBlockFormat[] =
    "\r\n======[ IMAGE_EXPORT_DIRECTORY ]======\r\n"
    "Name of the module: %s\r\n"
    "nBase: %lu\r\n"
    "NumberOfFunctions: %lu\r\n"
    "NumberOfNames: %lu\r\n"
    "AddressOfFunctions: %lX\r\n"
    "AddressOfNames: %lX\r\n"
    "AddressOfNameOrdinals: %lX\r\n";
const char kColumnHeader[] =
    "RVA\tOrd.\tName\r\n"
    "----------------------------------------------";
// The row, "%lX\t%u\t%s", is written by FormatRow.

struct ExportDirectory {
  uint32_t name, base, numberOfFunctions, numberOfNames;
  uint32_t addressOfFunctions, addressOfNames, addressOfNameOrdinals;
};

bool ReadExportDirectory(const View& view, uint64_t at, ExportDirectory* d) {
  if (!ViewHas(view, at + pe::kExportName, pe::kExportFieldsEnd - pe::kExportName)) return false;
  ReadU32(view, at + pe::kExportName, &d->name);
  ReadU32(view, at + pe::kExportBase, &d->base);
  ReadU32(view, at + pe::kExportNumberOfFunctions, &d->numberOfFunctions);
  ReadU32(view, at + pe::kExportNumberOfNames, &d->numberOfNames);
  ReadU32(view, at + pe::kExportAddressOfFunctions, &d->addressOfFunctions);
  ReadU32(view, at + pe::kExportAddressOfNames, &d->addressOfNames);
  ReadU32(view, at + pe::kExportAddressOfNameOrdinals, &d->addressOfNameOrdinals);
  return true;
}

// A string named by RVA: its bytes up to the NUL or the end of the file; empty
// when no section holds the RVA.
ViewString StringAt(const SectionLookup& lookup, uint32_t rva) {
  uint64_t at = 0;
  if (!LookupRva(lookup, rva, &at)) return {"", 0};
  return ReadString(lookup.view, at);
}

// Names may share bytes, so a forged name array can make the text grow with
// rows x file size. No file a linker wrote comes near this much text per byte
// of file (a row costs at least 11 bytes of file for at most 22 of text plus
// its name), so reaching it means the rows are forged and they stop there.
uint64_t TextBudget(const View& view) { return view.size * 16 + (uint64_t{1} << 20); }

}  // namespace

void ListExports(const OutputSink& sink, uint64_t ntOffset, ListingStorage* storage) {
  View view;
  view.base = gInspection.ViewBase;
  view.size = gInspection.ViewSize;
  ImageLayout layout = ReadImageLayout(view, ntOffset);

  // An export entry or directory that is not in the file is no export information.
  uint32_t exportRva = 0;
  ReadU32(view, layout.exportEntryOffset, &exportRva);
  uint64_t directoryAt = 0;
  ExportDirectory dir{};
  if (exportRva == 0 || !RvaToViewAddress(view, exportRva, &directoryAt) ||
      !ReadExportDirectory(view, directoryAt, &dir)) {
    sink.ShowFailure(sink.dialog, kNoExportInformation);
    return;
  }

  SectionLookup& lookup = storage->lookup;
  BuildSectionLookup(view, layout, &lookup);

  sink.Clear(sink.dialog);
  const char* path = gInspection.FilePath;
  sink.AppendLine(sink.dialog, path, std::char_traits<char>::length(path));

  std::string& line = storage->line;
  ViewString moduleName = StringAt(lookup, dir.name);
  // Room for the whole block before the name is copied out of the view: a
  // read that faults in the middle of growing the line would leave the new
  // block owned by nobody.
  line.reserve(std::max<size_t>(512, sizeof kHeaderBlockFormat + moduleName.length + 6 * 10));
  FormatText(&line, kHeaderBlockFormat,
             {FormatArg(moduleName.text, moduleName.length), dir.base, dir.numberOfFunctions,
              dir.numberOfNames, dir.addressOfFunctions, dir.addressOfNames,
              dir.addressOfNameOrdinals});
  sink.AppendLine(sink.dialog, line.data(), line.size());
  sink.AppendLine(sink.dialog, kColumnHeader, sizeof kColumnHeader - 1);

  uint64_t names = 0, indices = 0, functions = 0;
  bool haveNames = LookupRva(lookup, dir.addressOfNames, &names);
  bool haveIndices = LookupRva(lookup, dir.addressOfNameOrdinals, &indices);
  bool haveFunctions = LookupRva(lookup, dir.addressOfFunctions, &functions);

  // A row is shown only when its three array entries are in the file; the
  // rows stop at the first that is not. Each row needs four more bytes of name
  // array, so a forged NumberOfNames ends with the file.
  uint64_t budget = TextBudget(view);
  uint64_t written = 0;
  for (uint64_t i = 0; i < dir.numberOfNames; ++i) {
    uint32_t nameRva = 0, functionRva = 0;
    uint16_t index = 0;
    if (!haveNames || !ReadU32(view, names + i * 4, &nameRva)) break;
    if (!haveIndices || !ReadU16(view, indices + i * 2, &index)) break;
    if (!haveFunctions || !ReadU32(view, functions + uint64_t{index} * 4, &functionRva)) break;
    ViewString name = StringAt(lookup, nameRva);
    written += name.length + 24;
    if (written > budget) break;
    uint32_t ordinal = index + dir.base;
    // The line only ever grows, to hold the longest name so far.
    if (line.size() < kRowRoom + name.length) line.resize(kRowRoom + name.length);
    size_t length = FormatRow(&line[0], functionRva, ordinal, name.text, name.length);
    sink.AppendLine(sink.dialog, line.data(), length);
  }
}
