#include "cutting_sink.h"

#include <cstring>

#include "inspection.h"

namespace testing_pe {

namespace {

CuttingSink* Of(void* dialog) { return static_cast<CuttingSink*>(dialog); }

void CutOnce(CuttingSink* s) {
  if (s->cutDone) return;
  s->cutDone = s->cutFile(s->path, s->cut.size);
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

std::vector<std::string> ListingPieces(const std::vector<uint8_t>& bytes, const std::string& path) {
  static std::vector<std::string>* pieces;
  std::vector<std::string> result;
  pieces = &result;
  std::strncpy(gInspection.FilePath, path.c_str(), kFilePathSize - 1);
  gInspection.FilePath[kFilePathSize - 1] = '\0';
  gInspection.ViewBase = bytes.data();
  gInspection.ViewSize = bytes.size();
  OutputSink sink{nullptr, [](void*) {},
                  [](void*, const char* text, size_t length) { pieces->emplace_back(std::string(text, length) + "\r\n"); },
                  [](void*, const char*) {}};
  ExamineView(sink);
  return result;
}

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

std::string FirstPieces(const std::vector<std::string>& pieces, size_t count) {
  std::string text;
  for (size_t i = 0; i < count && i < pieces.size(); ++i) text += pieces[i];
  return text;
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
