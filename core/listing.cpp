#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "export_walk.h"
#include "format.h"
#include "hybrid_view.h"
#include "name_order.h"
#include "inspection.h"
#include "pe_layout.h"
#include "rva.h"

// list-exports' text of an ARM64X image goes on with its EC view under this.
const char kEcViewHeader[] = "\r\n======[ EC view: the table x64 and ARM64EC code sees ]======";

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
const char kEcViewCut[] = "The ARM64X relocations cannot be followed: ";

bool ReadExportDirectory(const View& view, uint64_t at, ExportDirectoryFields* d) {
  // The pane needs the fields from Name on; the ones before them are then in
  // the view too.
  if (!ViewHas(view, at + pe::kExportName, pe::kExportFieldsEnd - pe::kExportName)) return false;
  ReadU32(view, at + pe::kExportCharacteristics, &d->characteristics);
  ReadU32(view, at + pe::kExportTimeDateStamp, &d->timeDateStamp);
  ReadU16(view, at + pe::kExportMajorVersion, &d->majorVersion);
  ReadU16(view, at + pe::kExportMinorVersion, &d->minorVersion);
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
__attribute__((always_inline)) inline ViewString StringAt(const SectionLookup& lookup, uint32_t rva) {
  uint64_t at = 0;
  if (!LookupRva(lookup, rva, &at)) return {"", 0};
  return ReadString(lookup.view, at);
}

// Names may share bytes, so a forged name array can make the text grow with
// rows x file size. No file a linker wrote comes near this much text per byte
// of file (a row costs at least 11 bytes of file for at most 22 of text plus
// its name), so reaching it means the rows are forged and they stop there.
uint64_t TextBudget(const View& view) { return view.size * 16 + (uint64_t{1} << 20); }

// The structured formats hold what the pane's budget leaves out, up to eight
// times as much (so never fewer rows than the pane): far past any real table,
// whose strings lie in the file itself, yet still bounded by the file's size.
uint64_t TableBudget(const View& view) { return TextBudget(view) * 8; }

// The sections' virtual extents in order of VirtualAddress, to tell an export
// in code from one in data; built once per walk, so a forged table of many
// headers costs log(sections) per entry.
void BuildSectionExtents(const SectionLookup& lookup, std::vector<SectionExtent>* extents) {
  extents->clear();
  const View& view = lookup.view;
  for (uint32_t i = 0; i < lookup.usableCount; ++i) {
    uint64_t header = lookup.layout.sectionTableOffset + uint64_t{i} * pe::kSectionHeaderSize;
    uint32_t va = 0, virtualSize = 0, raw = 0, characteristics = 0;
    ReadU32(view, header + pe::kSectionVirtualAddress, &va);
    ReadU32(view, header + pe::kSectionVirtualSize, &virtualSize);
    ReadU32(view, header + pe::kSectionSizeOfRawData, &raw);
    ReadU32(view, header + pe::kSectionCharacteristics, &characteristics);
    uint64_t end = std::min<uint64_t>(uint64_t{va} + std::max(virtualSize, raw), UINT32_MAX + uint64_t{1});
    extents->push_back({va, end, characteristics});
  }
  std::stable_sort(extents->begin(), extents->end(),
                   [](const SectionExtent& a, const SectionExtent& b) { return a.start < b.start; });
}

// The extent holding an RVA: the last one starting at or below it. Entries in
// ordinal order mostly stay in one section, so the stretch of RVAs the last
// answer holds for is tried first.
struct ExtentAnswer {
  uint64_t from = 1, to = 0;  // [from, to): empty at first
  uint32_t characteristics = 0;
};

uint32_t SectionCharacteristicsAfresh(const std::vector<SectionExtent>& extents, uint32_t rva, ExtentAnswer* last) {
  auto it = std::upper_bound(extents.begin(), extents.end(), rva,
                             [](uint32_t value, const SectionExtent& e) { return value < e.start; });
  // Up to the next extent's start the answer is this extent's, or none past its end.
  uint64_t next = it == extents.end() ? uint64_t{1} << 32 : it->start;
  if (it == extents.begin()) {
    *last = {0, next, 0};
  } else if (const SectionExtent& e = *(it - 1); rva < e.end) {
    *last = {e.start, std::min(e.end, next), e.characteristics};
  } else {
    *last = {e.end, next, 0};
  }
  return last->characteristics;
}

inline uint32_t SectionCharacteristicsAt(const std::vector<SectionExtent>& extents, uint32_t rva, ExtentAnswer* last) {
  if (rva >= last->from && rva < last->to) return last->characteristics;
  return SectionCharacteristicsAfresh(extents, rva, last);
}

// The pane's text: the first consumer of the walk, and the only one the
// dialog programs have.
class TextListing final : public ExportVisitor {
 public:
  TextListing(const OutputSink& sink, std::string* line, bool ecView = false)
      : sink_(sink), line_(*line), ecView_(ecView) {}

  bool WantsEntries() const override { return false; }

  void Begin() override {
    // The EC view's listing follows the native one in the same text.
    if (ecView_) return;
    sink_.Clear(sink_.dialog);
    const char* path = InspectedPath();
    sink_.AppendLine(sink_.dialog, path, std::char_traits<char>::length(path));
  }

  void Directory(const ExportDirectoryFields& d, const ViewString& module) override {
    base_ = d.base;
    // Room for the whole block before the name is copied out of the view: a
    // read that faults in the middle of growing the line would leave the new
    // block owned by nobody.
    line_.reserve(std::max<size_t>(512, sizeof kHeaderBlockFormat + module.length + 6 * 10));
    FormatText(&line_, kHeaderBlockFormat,
               {FormatArg(module.text, module.length), d.base, d.numberOfFunctions,
                d.numberOfNames, d.addressOfFunctions, d.addressOfNames, d.addressOfNameOrdinals});
    sink_.AppendLine(sink_.dialog, line_.data(), line_.size());
    sink_.AppendLine(sink_.dialog, kColumnHeader, sizeof kColumnHeader - 1);
  }

  void NameRow(const ExportNameRow& row) override {
    uint32_t ordinal = row.index + base_;
    if (sink_.AppendRow != nullptr &&
        sink_.AppendRow(sink_.dialog, row.functionRva, ordinal, row.name.text, row.name.length)) {
      return;
    }
    // The line only ever grows, to hold the longest name so far.
    if (line_.size() < kRowRoom + row.name.length) line_.resize(kRowRoom + row.name.length);
    size_t length = FormatRow(&line_[0], row.functionRva, ordinal, row.name.text, row.name.length);
    sink_.AppendLine(sink_.dialog, line_.data(), length);
  }

  void Entry(const ExportEntry&) override {}

 private:
  const OutputSink& sink_;
  std::string& line_;
  bool ecView_;
  uint32_t base_ = 0;
};

// The walk, written once for every consumer; the pane's consumer is a final
// class, so its calls are direct. Returns how a walk of the whole table ended.
template <class Consumer>
WalkEnd WalkExports(const View& view, const ExportDirectoryFields& dir, uint32_t exportRva,
                    uint32_t exportSize, ListingStorage* storage, Consumer& consumer) {
  SectionLookup& lookup = storage->lookup;
  consumer.Begin();
  consumer.Directory(dir, StringAt(lookup, dir.name));

  uint64_t names = 0, indices = 0, functions = 0;
  bool haveNames = LookupRva(lookup, dir.addressOfNames, &names);
  bool haveIndices = LookupRva(lookup, dir.addressOfNameOrdinals, &indices);
  bool haveFunctions = LookupRva(lookup, dir.addressOfFunctions, &functions);

  const bool entries = consumer.WantsEntries();
  NameOrder* const orderOnly = consumer.OrderOnlyNameRows();
  std::vector<KeptNameRow>& rows = storage->rows;
  rows.clear();
  if (entries && haveNames && names < view.size) {
    // Room for the rows a real table has. A forged count grows the vector
    // only as rows are really read (growing it reads nothing of the view, so
    // no fault can stop it halfway): its memory follows the rows, never the
    // count.
    rows.reserve(static_cast<size_t>(std::min<uint64_t>({dir.numberOfNames, (view.size - names) / 4, 65536})));
  }

  // A row is shown only when its three array entries are in the file; the
  // rows stop at the first that is not. Each row needs four more bytes of name
  // array, so a forged NumberOfNames ends with the file.
  // The rows and the entries have a budget each: rows cut by their budget
  // still get their entries, so the structured formats hold at least the
  // rows the text shows (the table's budget is the larger).
  const uint64_t budget = entries ? TableBudget(view) : TextBudget(view);
  uint64_t rowText = 0, entryText = 0;
  WalkEnd end = WalkEnd::kWhole;
  uint32_t indexEnd = 0;  // one past the highest index a row has
  bool inIndexOrder = true;
  // How many rows have their name and index entries in the file, and how many
  // function entries are, found once so that each row's reads need no test of
  // their own. (A translated RVA always lies in the view.)
  uint64_t rowsInFile = 0, functionsInView = 0;
  if (haveNames && haveIndices && haveFunctions) {
    rowsInFile = std::min<uint64_t>({dir.numberOfNames, (view.size - names) / 4, (view.size - indices) / 2});
    functionsInView = (view.size - functions) / 4;
    // A view that reads the file on demand reads the three arrays here; the
    // rows then load from them directly.
    ViewHas(view, names, rowsInFile * 4);
    ViewHas(view, indices, rowsInFile * 2);
    ViewHas(view, functions, std::min<uint64_t>(dir.numberOfFunctions, functionsInView) * 4);
  }
  // An index past the array (a forged one) has its entry read on its own.
  const uint64_t functionsRead = std::min<uint64_t>(dir.numberOfFunctions, functionsInView);
  for (uint64_t i = 0; i < dir.numberOfNames; ++i) {
    uint16_t index = 0;
    if (i >= rowsInFile || (index = LoadU16(view.base + indices + i * 2)) >= functionsInView) {
      end = WalkEnd::kNamesCut;
      break;
    }
    uint32_t nameRva = LoadU32(view.base + names + i * 4);
    if (index >= functionsRead) ViewHas(view, functions + uint64_t{index} * 4, 4);
    uint32_t functionRva = LoadU32(view.base + functions + uint64_t{index} * 4);
    ViewString name = StringAt(lookup, nameRva);
    rowText += name.length + 24;
    if (rowText > budget) {
      end = WalkEnd::kStrings;
      break;
    }
    if (orderOnly != nullptr) {
      orderOnly->Name(name);
    } else {
      consumer.NameRow(ExportNameRow{static_cast<uint32_t>(i), index, functionRva, name});
    }
    if (!entries) continue;
    if (index + 1u < indexEnd) inIndexOrder = false;
    indexEnd = std::max<uint32_t>(indexEnd, index + 1u);
    rows.push_back({name.text, (uint64_t{name.length} << 16) | index});
  }
  if (!entries) return end;

  // The rows by index, counted into place (an index has 16 bits): rowsFrom[k]
  // is where index k's rows start and rowsFrom[k + 1] where they end.
  auto indexOf = [](const KeptNameRow& r) { return static_cast<uint16_t>(r.lengthAndIndex); };
  std::vector<uint32_t>& from = storage->rowsFrom;
  std::vector<uint32_t>& order = storage->order;
  from.assign(size_t{indexEnd} + 2, 0);
  uint32_t mostRows = 0;  // the most rows one index has
  for (const KeptNameRow& r : rows) mostRows = std::max(mostRows, ++from[indexOf(r) + 2u]);
  for (size_t k = 2; k < from.size(); ++k) from[k] += from[k - 1];
  order.clear();
  // Where index k's rows start: from[k + 1] when the rows are in index order
  // already, and from[k] once they are placed in that order.
  const uint32_t* const starts = from.data() + (inIndexOrder ? 1 : 0);
  if (!inIndexOrder) {
    order.resize(rows.size());
    // from[k + 1] is where index k's next row goes; once all are placed it is
    // where index k + 1's rows start.
    for (size_t r = 0; r < rows.size(); ++r) order[from[indexOf(rows[r]) + 1u]++] = static_cast<uint32_t>(r);
  }

  // The function array in ordinal order: its entries that are in the file,
  // then any entry past them that a row named (the pane shows those rows, so
  // the entries are shown too). A forged NumberOfFunctions ends with the file.
  BuildSectionExtents(lookup, &storage->extents);
  uint64_t inFile = 0;
  if (haveFunctions && functions < view.size) {
    inFile = std::min<uint64_t>(dir.numberOfFunctions, (view.size - functions) / 4);
  }
  if (inFile < dir.numberOfFunctions && end == WalkEnd::kWhole) end = WalkEnd::kFunctionsCut;
  ViewHas(view, functions, inFile * 4);  // the loops below read the array directly
  consumer.Entries(end);
  std::vector<ExportNameRow>& named = storage->entryNames;
  ExtentAnswer lastExtent;
  // Room for the most rows an index has, so that an entry's rows are
  // written in place (growing it reads nothing of the view).
  if (named.size() < mostRows) named.resize(mostRows);
  const bool byOrder = !order.empty();
  // The vectors' storage, fixed from here on, held in locals: the writes of
  // an entry's rows could otherwise alias the vectors' own pointers, and make
  // every access load them again.
  const uint32_t* const fromAt = starts;
  const uint32_t* const orderAt = order.data();
  const KeptNameRow* const rowsAt = rows.data();
  ExportNameRow* const namedAt = named.data();
  const uint32_t base = dir.base;
  auto emit = [&](uint64_t index, uint32_t rva) __attribute__((always_inline)) {
    uint32_t nameCount = 0;
    if (index < indexEnd) {
      auto at = static_cast<size_t>(index);
      for (uint32_t k = fromAt[at], kEnd = fromAt[at + 1]; k < kEnd; ++k) {
        uint32_t r = byOrder ? orderAt[k] : k;
        const KeptNameRow& kept = rowsAt[r];
        namedAt[nameCount++] = {r, static_cast<uint16_t>(index), rva,
                                {kept.text, static_cast<size_t>(kept.lengthAndIndex >> 16)}};
      }
    }
    if (rva == 0 && nameCount == 0) return true;
    ExportEntry entry{index, static_cast<uint32_t>(index + base), rva,
                      nameCount ? namedAt : nullptr, nameCount, false, {"", 0},
                      SectionCharacteristicsAt(storage->extents, rva, &lastExtent)};
    // A forwarder is a string inside the export directory; forged entries
    // may all name the same long one, so their text counts too.
    if (rva >= exportRva && rva - exportRva < exportSize) {
      entry.forwarded = true;
      entry.forwarder = StringAt(lookup, rva);
    }
    entryText += entry.forwarder.length + 24;
    if (entryText > budget) return false;
    consumer.Entry(entry);
    return true;
  };
  for (uint64_t i = 0; i < inFile; ++i) {
    if (!emit(i, LoadU32(view.base + functions + i * 4))) return WalkEnd::kStrings;
  }
  // Entries past the array's end in the file that rows named: their function
  // entries are in the file, as those rows were read.
  for (uint32_t i = static_cast<uint32_t>(std::min<uint64_t>(inFile, indexEnd)); i < indexEnd; ++i) {
    if (starts[i] == starts[i + 1]) continue;
    if (!emit(i, LoadU32(view.base + functions + uint64_t{i} * 4))) return WalkEnd::kStrings;
  }
  return end;
}

ImageFields ReadImageFields(const View& view, uint64_t ntOffset) {
  ImageFields f{};
  f.haveMachine = ReadU16(view, ntOffset + pe::kMachineOffset, &f.machine);
  f.haveMagic = ReadU16(view, ntOffset + pe::kOptionalMagicOffset, &f.magic);
  return f;
}

// Where the directory the export entry names is; fills `at` and `dir` when
// it is in the file.
ExportDirectoryPlace FindExportDirectory(const View& view, ImageFields* f, uint64_t* at,
                                         ExportDirectoryFields* dir) {
  if (!f->haveExportRva) return ExportDirectoryPlace::kEntryCut;
  if (f->exportRva == 0) return ExportDirectoryPlace::kNone;
  switch (PlaceOfRva(view, f->exportRva, at)) {
    case RvaPlace::kInNoSection:
      return ExportDirectoryPlace::kInNoSection;
    case RvaPlace::kPastEnd:
      return ExportDirectoryPlace::kPastEnd;
    case RvaPlace::kInView:
      break;
  }
  return ReadExportDirectory(view, *at, dir) ? ExportDirectoryPlace::kInFile : ExportDirectoryPlace::kCut;
}

}  // namespace

namespace {

// One view's table: the native view's through the sink and the pane's text or
// the table's visitor; the EC view's (`ecView`) to its own visitor or as text.
void ListView(const OutputSink& sink, ExportVisitor* table, const View& view, uint64_t ntOffset,
              ListingStorage* storage, bool ecView) {
  ImageLayout layout = ReadImageLayout(view, ntOffset);
  ImageFields fields = ReadImageFields(view, ntOffset);
  fields.haveExportRva = ReadU32(view, layout.exportEntryOffset, &fields.exportRva);
  fields.haveExportSize = ReadU32(view, layout.exportEntryOffset + 4, &fields.exportSize);
  uint64_t directoryAt = 0;
  ExportDirectoryFields dir{};
  fields.exportDirectory = FindExportDirectory(view, &fields, &directoryAt, &dir);
  if (table != nullptr) table->Image(fields);

  // An export entry or directory that is not in the file is no export
  // information to the pane; the whole table's consumers learn which.
  if (fields.exportDirectory != ExportDirectoryPlace::kInFile) {
    if (!ecView) {
      sink.ShowFailure(sink.dialog, kNoExportInformation);
    } else if (table != nullptr) {
      table->NoDirectory();
    } else {
      sink.AppendLine(sink.dialog, kNoExportInformation, std::char_traits<char>::length(kNoExportInformation));
    }
    return;
  }
  const uint32_t exportRva = fields.exportRva, exportSize = fields.exportSize;

  BuildSectionLookup(view, layout, &storage->lookup);
  if (table != nullptr) {
    table->End(WalkExports(view, dir, exportRva, exportSize, storage, *table->Walker()));
    return;
  }
  TextListing text(sink, &storage->line, ecView);
  WalkExports(view, dir, exportRva, exportSize, storage, text);
}

}  // namespace

void ListExports(const OutputSink& sink, ExportVisitor* table, uint64_t ntOffset,
                 ListingStorage* storage, bool textWithEcView) {
  View view;
  view.base = gInspection.ViewBase;
  view.size = gInspection.ViewSize;
  ListView(sink, table, view, ntOffset, storage, false);
  if (table == nullptr && !textWithEcView) return;

  EcViewImage& ec = storage->ec;
  MakeEcView(view, ntOffset, &ec);
  if (!ec.hybrid) return;
  if (table != nullptr) {
    ExportVisitor* ecTable = table->EcView(EcViewFields{ec.stop, ec.fixups});
    if (ecTable != nullptr && ec.stop == EcViewStop::kNone) ListView(sink, ecTable, ec.view, ntOffset, storage, true);
    return;
  }
  sink.AppendLine(sink.dialog, kEcViewHeader, sizeof kEcViewHeader - 1);
  if (ec.stop != EcViewStop::kNone) {
    std::string& line = storage->line;
    line.assign(kEcViewCut);
    line += EcViewStopName(ec.stop);
    sink.AppendLine(sink.dialog, line.data(), line.size());
    return;
  }
  ListView(sink, nullptr, ec.view, ntOffset, storage, true);
}
