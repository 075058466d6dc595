#include "cutting_sink.h"

#include <cstring>

#include "inspection.h"
#include "recording_sink.h"

namespace testing_pe {

namespace {

CuttingSink* Of(void* dialog) { return static_cast<CuttingSink*>(dialog); }

void CutOnce(CuttingSink* s) {
  if (s->cutDone) return;
  s->cutDone = s->cutFile(s->path, s->cut.size);
}

// The text each AppendLine of the listing of `bytes` adds, one per call,
// each with its CR LF.
std::vector<std::string> ListingPieces(const std::vector<uint8_t>& bytes, const std::string& path) {
  static std::vector<std::string>* pieces;
  std::vector<std::string> result;
  pieces = &result;
  SetFilePath(path);
  gInspection.ViewBase = bytes.data();
  gInspection.ViewSize = bytes.size();
  OutputSink sink{nullptr, [](void*) {},
                  [](void*, const char* text, size_t length) { pieces->emplace_back(std::string(text, length) + "\r\n"); },
                  [](void*, const char*) {}};
  ExamineView(sink);
  return result;
}

// The rows whose name, NUL included, lies wholly before `size` bytes: the
// rows a listing can still show when the file is cut there at a page
// boundary past the arrays.
size_t RowsBeforeCut(const Image& image, uint64_t size) {
  size_t rows = 0;
  for (uint32_t at : image.nameOffsets) {
    const void* nul = std::memchr(image.bytes.data() + at, 0, image.bytes.size() - at);
    if (nul == nullptr) break;
    const uint64_t end = static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - image.bytes.data()) + 1;
    if (end > size) break;
    ++rows;
  }
  return rows;
}

// The pane after the first `count` AppendLine calls.
std::string FirstPieces(const std::vector<std::string>& pieces, size_t count) {
  std::string text;
  for (size_t i = 0; i < count && i < pieces.size(); ++i) text += pieces[i];
  return text;
}

}  // namespace

OutputSink CuttingSink::Sink() {
  return OutputSink{this,
                    [](void* d) {
                      Of(d)->recording.pane.clear();
                      ++Of(d)->recording.clears;
                      if (Of(d)->cut.line == 0) CutOnce(Of(d));
                    },
                    [](void* d, const char* text, size_t length) {
                      CuttingSink* s = Of(d);
                      s->recording.pane.append(text, length).append("\r\n");
                      if (++s->lines == s->cut.line) CutOnce(s);
                    },
                    [](void* d, const char* message) { Of(d)->recording.failures.emplace_back(message); }};
}

CuttingSink InspectWithCut(const std::string& path, Cut cut, bool (*cutFile)(const std::string& path, uint64_t size)) {
  CuttingSink sink;
  sink.path = path;
  sink.cut = cut;
  sink.cutFile = cutFile;
  SupplyPath(path);
  InspectFile(sink.Sink(), &ObtainSuppliedPath);
  return sink;
}

CutPlan PlanCuts(const std::string& path, uint64_t pageSize) {
  CutPlan plan;
  plan.image = BuildImage(SimpleRecipe(3000));
  const std::vector<std::string> pieces = ListingPieces(plan.image.bytes, path);
  // The first row whose name (with its NUL) reaches past the cut is the
  // first one lost.
  const uint64_t namesCut = plan.image.nameOffsets[2000] / pageSize * pageSize;
  plan.keptRows = RowsBeforeCut(plan.image, namesCut);
  plan.cases = {
      // The module name is the first read after Clear: its RVA is translated
      // through the section table, which is gone.
      {"at Clear, to nothing", {0, 0}, FirstPieces(pieces, 1)},
      {"after the header block, to nothing", {3, 0}, FirstPieces(pieces, 3)},
      {"in the rows, inside the names", {3 + 50, namesCut}, FirstPieces(pieces, 3 + plan.keptRows)},
  };
  return plan;
}

std::string WrongOutcome(const CutCase& expected, const CuttingSink& sink) {
  const Recording& r = sink.recording;
  std::string wrong;
  if (!sink.cutDone) wrong += " the listing never reached the cut, or the file was not cut;";
  if (r.failures != std::vector<std::string>{kCannotMapView}) {
    wrong += " " + std::to_string(r.failures.size()) + " failures shown";
    for (const std::string& f : r.failures) wrong += ", \"" + f + "\"";
    wrong += ";";
  }
  if (r.clears != 1) wrong += " " + std::to_string(r.clears) + " clears;";
  if (r.pane != expected.pane) wrong += " pane: " + PaneDifference(expected.pane, r.pane) + ";";
  if (gInspection.InProgress != 0) wrong += " the inspection is still in progress;";
  return wrong;
}

std::string PaneDifference(const std::string& expected, const std::string& got) {
  size_t at = 0;
  while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
  auto around = [at](const std::string& s) { return s.substr(at < 40 ? 0 : at - 40, 120); };
  return "expected " + std::to_string(expected.size()) + " bytes, got " + std::to_string(got.size()) +
         ", first difference at " + std::to_string(at) + ":\n  expected ..." + around(expected) + "\n  got      ..." +
         around(got);
}

}  // namespace testing_pe
