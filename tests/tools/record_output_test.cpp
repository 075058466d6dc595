// Records as list-exports writes them: whole into a file, in pieces into a
// pipe, the system's write handed only the lister's own memory, and a record
// whose walk stops after some of it went out still closed so it parses.
#include "record_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "csv_listing.h"
#include "inspection.h"
#include "json_listing.h"
#include "json_record.h"
#include "platform.h"

namespace {

// Every write the output makes, and where its bytes were.
struct Write {
  const char* from;
  std::string bytes;
};
std::vector<Write> gWrites;
bool gRefuse = false;  // the output takes no more, as a full disk
// Called at the first write: the file is cut while the lister waits in it.
void (*gAtFirstWrite)() = nullptr;

bool Collect(const char* bytes, size_t length) {
  if (gRefuse) {
    errno = ENOSPC;
    return false;
  }
  gWrites.push_back({bytes, std::string(bytes, length)});
  if (gAtFirstWrite != nullptr) {
    gAtFirstWrite();
    gAtFirstWrite = nullptr;
  }
  return true;
}

std::string Written() {
  std::string all;
  for (const Write& w : gWrites) all += w.bytes;
  return all;
}

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// The byte at offset `at` of everything put: a piece out of place, lost or
// written twice shows.
char PatternAt(size_t at) { return static_cast<char>('a' + at % 26); }

// The writes a record makes, checked as they come rather than kept (some
// cases write over 64 MiB): their sizes, whether each continued the output
// where the last ended, and whether the system was handed the caller's bytes.
struct Stream {
  std::vector<size_t> sizes;
  size_t total = 0;
  size_t firstWrong = SIZE_MAX;  // offset of the first byte out of place
  bool fromCaller = false;
  const char* putFrom = nullptr;  // the bytes of the put in progress
  size_t putLength = 0;
  size_t failAt = 0;  // the write (1, 2, ...) that fails; 0: none does
  int failWith = 0;
};
Stream* gStream = nullptr;

bool StreamWrite(const char* bytes, size_t length) {
  Stream& s = *gStream;
  s.sizes.push_back(length);
  if (s.sizes.size() == s.failAt) {
    errno = s.failWith;
    return false;
  }
  // The system is handed the output's own buffer, never the caller's bytes
  // (which may be a mapped file's that can fault).
  if (s.putFrom != nullptr && bytes >= s.putFrom && bytes < s.putFrom + s.putLength) s.fromCaller = true;
  for (size_t i = 0; i < length && s.firstWrong == SIZE_MAX; ++i) {
    if (bytes[i] != PatternAt(s.total + i)) s.firstWrong = s.total + i;
  }
  s.total += length;
  return true;
}

// Writes as runs of one size: {64 KiB, 1024 times} rather than 1024 sizes.
struct Run {
  size_t size;
  size_t times = 1;
  bool operator==(const Run& o) const { return size == o.size && times == o.times; }
};
std::vector<Run> RunsOf(const std::vector<size_t>& sizes) {
  std::vector<Run> runs;
  for (size_t size : sizes) {
    if (!runs.empty() && runs.back().size == size) {
      ++runs.back().times;
    } else {
      runs.push_back({size, 1});
    }
  }
  return runs;
}
std::ostream& operator<<(std::ostream& os, const Run& r) { return os << r.size << " x" << r.times; }

// One step of a record: bytes put (`times` puts of `size`), bytes written in
// place (Room and Advance, with whether room is given), the whole mark set,
// a truncation asked for (with the answer expected), or the end of the record.
struct Step {
  enum Kind { kPut, kRoom, kMark, kTruncate, kEnd } kind;
  size_t size;          // bytes put, or the size truncated to
  bool answer = true;   // kTruncate: whether it may give back; kRoom: whether room is given
  size_t times = 1;
};

struct RecordCase {
  const char* what;
  bool intoFile;
  std::vector<Step> steps;
  std::vector<Run> writes;  // the writes the system is handed, in order
  size_t kept;              // the bytes of the output in the end
};

// Runs the steps into a fresh output; the bytes put follow the pattern of the
// output's offsets, and a truncation moves the pattern back with them.
void RunSteps(RecordOutput* out, const std::vector<Step>& steps, Stream* stream) {
  size_t source = 0;       // bytes put and not given back, of every record
  size_t recordStart = 0;  // of them, the bytes of the records before this one
  std::string bytes;
  for (const Step& s : steps) {
    for (size_t n = 0; n < s.times; ++n) {
      switch (s.kind) {
        case Step::kPut:
          bytes.resize(s.size);
          for (size_t i = 0; i < s.size; ++i) bytes[i] = PatternAt(source + i);
          stream->putFrom = bytes.data();
          stream->putLength = bytes.size();
          out->Put(bytes.data(), bytes.size());
          stream->putFrom = nullptr;
          source += s.size;
          break;
        case Step::kRoom: {
          char* at = out->Room(s.size);
          EXPECT_EQ(at != nullptr, s.answer) << "room for " << s.size;
          if (at == nullptr) break;
          for (size_t i = 0; i < s.size; ++i) at[i] = PatternAt(source + i);
          out->Advance(at + s.size);
          source += s.size;
          break;
        }
        case Step::kMark:
          out->MarkWhole();
          break;
        case Step::kTruncate:
          EXPECT_EQ(out->Truncate(s.size), s.answer) << "truncated to " << s.size;
          if (s.answer) source = recordStart + s.size;
          break;
        case Step::kEnd:
          out->EndRecord();
          recordStart = source;
          break;
      }
    }
  }
}

TEST(RecordOutput, RecordsGoOutWholeIntoAFileAndInPiecesIntoAPipe) {
  const RecordCase cases[] = {
      {"a small record is one write", false, {{Step::kPut, 3}, {Step::kEnd, 0}}, {{3}}, 3},
      {"records one after another: one write each, an empty one none", true,
       {{Step::kPut, 3}, {Step::kEnd, 0}, {Step::kEnd, 0}, {Step::kPut, 5}, {Step::kPut, 7}, {Step::kEnd, 0}},
       {{3}, {12}}, 15},
      {"into a file, a record of many small pieces is one write", true,
       {{Step::kPut, 7, true, 30000}, {Step::kEnd, 0}}, {{210000}}, 210000},
      {"pieces written in place join those put, in order", false,
       {{Step::kPut, 5}, {Step::kRoom, 100}, {Step::kPut, 1}, {Step::kRoom, 300}, {Step::kEnd, 0}}, {{406}}, 406},
      {"into a file, a record past the buffer's first size is still one write", true,
       {{Step::kPut, 200 * kKiB}, {Step::kEnd, 0}}, {{200 * kKiB}}, 200 * kKiB},
      {"into a pipe, a record of exactly one piece is one write", false,
       {{Step::kPut, 1}, {Step::kPut, 64 * kKiB - 1}, {Step::kEnd, 0}}, {{64 * kKiB}}, 64 * kKiB},
      {"into a pipe, one byte more is a second write: what was held goes first", false,
       {{Step::kPut, 1}, {Step::kPut, 64 * kKiB}, {Step::kEnd, 0}}, {{1}, {64 * kKiB}}, 64 * kKiB + 1},
      {"into a pipe, a long put goes out through the buffer, 64 KiB at a time", false,
       {{Step::kPut, 10}, {Step::kPut, 200 * kKiB}, {Step::kEnd, 0}},
       {{64 * kKiB, 3}, {8 * kKiB + 10}}, 200 * kKiB + 10},
      {"into a pipe, a first put longer than a piece goes out 64 KiB at a time too", false,
       {{Step::kPut, 200 * kKiB}, {Step::kEnd, 0}}, {{64 * kKiB, 3}, {8 * kKiB}}, 200 * kKiB},
      {"into a pipe, room past a piece is refused, and the bytes are put instead", false,
       {{Step::kPut, 10}, {Step::kRoom, 64 * kKiB + 1, false}, {Step::kPut, 64 * kKiB + 1}, {Step::kEnd, 0}},
       {{64 * kKiB}, {11}}, 64 * kKiB + 11},
      {"into a file, room grows with the record", true,
       {{Step::kPut, 10}, {Step::kRoom, 100 * kKiB}, {Step::kEnd, 0}}, {{100 * kKiB + 10}}, 100 * kKiB + 10},
      {"into a file, a record past 64 MiB: what it held goes out, then the rest", true,
       {{Step::kPut, kMiB, true, 65}, {Step::kEnd, 0}}, {{64 * kMiB}, {kMiB}}, 65 * kMiB},
      {"into a file, a put past 64 MiB goes out through the buffer, 64 KiB at a time", true,
       {{Step::kPut, 64 * kMiB + 1}, {Step::kEnd, 0}}, {{64 * kKiB, 1024}, {1}}, 64 * kMiB + 1},
      {"what was not sent yet is given back", false,
       {{Step::kPut, 30}, {Step::kTruncate, 10}, {Step::kPut, 5}, {Step::kEnd, 0}}, {{15}}, 15},
      {"the whole part goes out alone when the next part needs the room", false,
       {{Step::kPut, 60 * kKiB}, {Step::kMark, 0}, {Step::kPut, 10 * kKiB}, {Step::kTruncate, 60 * kKiB},
        {Step::kEnd, 0}},
       {{60 * kKiB}}, 60 * kKiB},
      {"a part that went out in pieces cannot be given back", false,
       {{Step::kPut, 100}, {Step::kMark, 0}, {Step::kPut, 100 * kKiB}, {Step::kTruncate, 100, false},
        {Step::kEnd, 0}},
       {{64 * kKiB}, {36 * kKiB + 100}}, 100 * kKiB + 100},
      {"into a file, a part is given back however long", true,
       {{Step::kPut, 100}, {Step::kMark, 0}, {Step::kPut, 100 * kKiB}, {Step::kTruncate, 100},
        {Step::kEnd, 0}},
       {{100}}, 100},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    Stream stream;
    gStream = &stream;
    {
      RecordOutput out(&StreamWrite);
      out.HoldWholeRecords(c.intoFile);
      RunSteps(&out, c.steps, &stream);
      EXPECT_FALSE(out.failed());
      EXPECT_EQ(out.wroteAnything(), c.kept != 0);
    }
    gStream = nullptr;
    EXPECT_EQ(RunsOf(stream.sizes), c.writes);
    EXPECT_EQ(stream.total, c.kept);
    EXPECT_EQ(stream.firstWrong, SIZE_MAX) << "the first byte out of place";
    EXPECT_FALSE(stream.fromCaller) << "a write straight from a put's bytes";
  }
}

struct FailureCase {
  const char* what;
  bool intoFile;
  size_t failAt;  // the write that fails
  int error;
  std::vector<Step> steps;
  size_t writes;  // the writes tried: none after the one that failed
  size_t out;     // the bytes that went out before it
};

// A reader that goes away, a full disk, a device error: the write that fails
// is the last one tried, the bytes before it went out whole and in order, and
// the output keeps the reason (main says it, or stays quiet for a reader that
// went away, and ends with exit code 3).
TEST(RecordOutput, AWriteThatFailsIsTheLastOneTried) {
  const std::vector<Step> threeRecords = {{Step::kPut, 10}, {Step::kEnd, 0}, {Step::kPut, 20}, {Step::kEnd, 0},
                                          {Step::kPut, 30}, {Step::kEnd, 0}};
  const FailureCase cases[] = {
      {"the reader of a pipe goes away in the middle of a record", false, 3, EPIPE,
       {{Step::kPut, 300 * kKiB}, {Step::kEnd, 0}, {Step::kPut, 10}, {Step::kEnd, 0}}, 3, 128 * kKiB},
      {"a full disk at a file's first record", true, 1, ENOSPC, threeRecords, 1, 0},
      {"a device error at the second record", true, 2, EIO, threeRecords, 2, 10},
      {"a full disk while a record past 64 MiB goes out", true, 2, ENOSPC,
       {{Step::kPut, kMiB, true, 66}, {Step::kEnd, 0}}, 2, 64 * kMiB},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    Stream stream;
    stream.failAt = c.failAt;
    stream.failWith = c.error;
    gStream = &stream;
    RecordOutput out(&StreamWrite);
    out.HoldWholeRecords(c.intoFile);
    RunSteps(&out, c.steps, &stream);
    gStream = nullptr;
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(out.error(), c.error);
    EXPECT_TRUE(out.wroteAnything());
    EXPECT_EQ(stream.sizes.size(), c.writes) << "writes tried";
    EXPECT_EQ(stream.total, c.out);
    EXPECT_EQ(stream.firstWrong, SIZE_MAX) << "the first byte out of place";
  }
}

TEST(RecordOutput, AFailedWriteKeepsItsReasonAndTheRestIsDropped) {
  gWrites.clear();
  gRefuse = true;
  RecordOutput out(&Collect);
  out.HoldWholeRecords(false);
  std::string big(150 * kKiB, 'x');
  out.Put(big);
  out.EndRecord();
  gRefuse = false;
  out.Put("more");
  out.EndRecord();
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(out.error(), ENOSPC);
  EXPECT_TRUE(gWrites.empty());
  EXPECT_TRUE(out.wroteAnything());
}

// Pages of a view whose file loses its end while it is listed: all
// readable, until Lose() makes the bytes from `readable` on unreadable.
class LostTail {
 public:
  LostTail(size_t readable, size_t lost = 65536) : readable_(readable), size_(readable + lost) {
#ifdef _WIN32
    base_ = static_cast<char*>(VirtualAlloc(nullptr, size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
#endif
    if (base_ != nullptr) std::memset(base_, 'N', size_);
  }
  ~LostTail() {
#ifdef _WIN32
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_ != nullptr) munmap(base_, size_);
#endif
  }
  void Lose() const {
#ifdef _WIN32
    DWORD old = 0;
    VirtualProtect(base_ + readable_, size_ - readable_, PAGE_NOACCESS, &old);
#else
    mprotect(base_ + readable_, size_ - readable_, PROT_NONE);
#endif
  }
  char* base() const { return base_; }
  size_t size() const { return size_; }

 private:
  size_t readable_, size_;
  char* base_ = nullptr;
};

const LostTail* gLosing = nullptr;
void LoseTheTail() { gLosing->Lose(); }

// One export whose name, or forwarder, runs from the readable pages into
// the lost one, written through the guard as the walk writes it.
struct CutEntry {
  ExportVisitor* visitor;
  ExportEntry entry;
  ExportNameRow row;
  bool ecView = false;  // an ARM64X image: the cut comes in its EC view, after a whole native one
};

void WriteTable(ExportVisitor* visitor, const ExportEntry* cut);

void WriteCutEntry(void* context) {
  auto* c = static_cast<CutEntry*>(context);
  if (!c->ecView) {
    WriteTable(c->visitor, &c->entry);
    return;
  }
  WriteTable(c->visitor, nullptr);
  c->visitor->End(WalkEnd::kWhole);
  ExportVisitor* ec = c->visitor->EcView({EcViewStop::kNone, 2});
  ASSERT_NE(ec, nullptr);
  WriteTable(ec, &c->entry);
}

void WriteTable(ExportVisitor* visitor, const ExportEntry* cut) {
  ImageFields image{};
  image.haveMachine = image.haveMagic = image.haveExportRva = image.haveExportSize = true;
  image.machine = 0x14C;
  image.magic = 0x10B;
  image.exportRva = 0x3000;
  image.exportSize = 0x100;
  visitor->Image(image);
  visitor->Begin();
  ExportDirectoryFields dir{};
  dir.base = 1;
  dir.numberOfFunctions = dir.numberOfNames = 2;
  visitor->Directory(dir, {"cut.dll", 7});
  // One whole export first, from the program's own memory.
  ExportNameRow first{0, 0, 0x1000, {"First", 5}};
  visitor->Entry({0, 1, 0x1000, &first, 1, false, {"", 0}, 0});
  if (cut != nullptr) visitor->Entry(*cut);
}

struct CutCase {
  const char* what;
  bool csv;
  size_t readable;    // bytes of the long string before the lost pages (whole pages)
  const char* before; // the string's first bytes, from the program's memory
  bool inForwarder;   // the forwarder runs into the lost page, not a name
  bool copiedWhole;   // CSV quotes a field from a copy of it: it goes out whole or not at all
  bool ecView = false;
};

// The number of fields of each CSV record, read as RFC 4180 does.
std::vector<size_t> CsvFieldCounts(const std::string& csv, bool* wellFormed) {
  std::vector<size_t> counts;
  size_t fields = 1;
  bool quoted = false;
  *wellFormed = true;
  for (size_t i = 0; i < csv.size(); ++i) {
    char c = csv[i];
    if (quoted) {
      if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      ++fields;
    } else if (c == '\r') {
      if (i + 1 >= csv.size() || csv[i + 1] != '\n') *wellFormed = false;
      counts.push_back(fields);
      fields = 1;
      ++i;
    }
  }
  if (quoted || fields != 1) *wellFormed = false;
  return counts;
}

TEST(RecordOutput, ARecordCutAfterPartOfItWentOutStillParses) {
  const CutCase cases[] = {
      {"JSON: a plain name longer than a piece", false, 192 * kKiB, "", false, false},
      {"JSON: a name with escapes before its long plain run", false, 160 * kKiB, "a\"b\\c\t", false, false},
      {"JSON: a long forwarder", false, 160 * kKiB, "", true, false},
      {"CSV: a plain name longer than a piece", true, 192 * kKiB, "", false, false},
      {"CSV: a quoted name (a comma in it)", true, 160 * kKiB, "a,b\"c", false, true},
      {"CSV: a long forwarder", true, 160 * kKiB, "", true, false},
      {"JSON: a name of an ARM64X image's EC view", false, 192 * kKiB, "", false, false, true},
      {"CSV: a name of an ARM64X image's EC view", true, 192 * kKiB, "", false, false, true},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    LostTail view(c.readable);
    ASSERT_NE(view.base(), nullptr);
    std::memcpy(view.base(), c.before, std::strlen(c.before));
    gInspection.ViewBase = reinterpret_cast<const uint8_t*>(view.base());
    gInspection.ViewSize = view.size();
    // The string runs to the end of the view, into the pages lost once the
    // first piece went out.
    ViewString longString{view.base(), view.size()};
    gLosing = &view;
    gAtFirstWrite = &LoseTheTail;

    gWrites.clear();
    RecordOutput out(&Collect);
    out.HoldWholeRecords(false);  // a pipe
    JsonListing json(&out);
    CsvListing csv(&out);
    TableResult listed{ListResult::kListed, nullptr, TableStop::kNone};
    FileFacts facts;
    facts.sized = true;
    facts.size = view.size();
    const EcResult ecListed{ListResult::kListed, nullptr, nullptr};
    if (c.csv) {
      csv.Start("cut.dll", listed, facts, c.ecView ? &ecListed : nullptr);
    } else {
      json.Start("cut.dll", &facts);
    }
    CutEntry cut{c.csv ? static_cast<ExportVisitor*>(&csv) : &json, {}, {1, 1, 0x2000, longString}, c.ecView};
    cut.entry = {1, 2, 0x2000, &cut.row, 1, false, {"", 0}, 0};
    if (c.inForwarder) {
      cut.row.name = {"Forwarded", 9};
      cut.entry.forwarded = true;
      cut.entry.forwarder = longString;
    }
    // A field copied whole is read before anything of it goes out, so the
    // pages lost at its first piece are never reached.
    EXPECT_EQ(GuardedViewReads(&WriteCutEntry, &cut), c.copiedWhole) << "where the lost page was reached";
    size_t wentOut = Written().size();
    TableResult lost{ListResult::kPartial, kCannotMapView, TableStop::kPageLost};
    // Of an ARM64X image, the native view was whole and the EC view lost its page.
    const TableResult& native = c.ecView ? listed : lost;
    const EcResult ecLost{ListResult::kPartial, kCannotMapView, "page-lost"};
    if (c.csv) {
      csv.Finish(native, c.ecView ? &ecLost : nullptr);
    } else {
      json.Finish(native, c.ecView ? &ecLost : nullptr);
    }
    out.EndRecord();
    EXPECT_GT(wentOut, 64 * kKiB) << "no piece went out before the page was lost";
    EXPECT_EQ(gAtFirstWrite, nullptr);
    std::string record = Written();
    if (c.csv) {
      bool wellFormed = false;
      std::vector<size_t> counts = CsvFieldCounts(record, &wellFormed);
      EXPECT_TRUE(wellFormed);
      // The whole row, the cut row, and the row that says how the walk ended
      // (after the native view's whole row, of an ARM64X image).
      EXPECT_EQ(counts, std::vector<size_t>(c.ecView ? 4 : 3, 26));
      EXPECT_NE(record.find("\r\ncut.dll,partial,Cannot map the file into memory,cut.dll,,,,,,,,,,332,PE32,0,12288,"
                            "256," + std::to_string(view.size()) + ",,,,,,," + (c.ecView ? "ec" : "") + "\r\n"),
                std::string::npos) << record.substr(record.size() > 200 ? record.size() - 200 : 0);
      if (c.ecView) {
        EXPECT_EQ(record.find("cut.dll,listed,,cut.dll,1,4096,First,"), 0u) << record.substr(0, 200);
        EXPECT_NE(record.find(",native\r\ncut.dll,listed,,cut.dll,1,4096,First,"), std::string::npos)
            << "the EC view's rows follow the native view's, with the expected result";
      }
    } else {
      ExportModel model;
      RecordRead read;
      std::string error;
      EXPECT_TRUE(ReadJsonRecord(record.data(), record.size(), &model, &read, &error)) << error;
      EXPECT_EQ(read.result, ListResult::kPartial);
      EXPECT_EQ(record.find('\n'), record.size() - 1);
      if (c.ecView) {
        // The EC view's object is closed, with its own result; the record's is the native view's.
        EXPECT_EQ(read.message, "its EC view: Cannot map the file into memory");
        ASSERT_EQ(model.exports.size(), 1u);
        EXPECT_NE(record.find("}],\"names_sorted\":null,\"result\":\"partial\",\"message\":\"Cannot map the file into memory\","
                              "\"stopped\":\"page-lost\"},\"result\":\"listed\",\"message\":null,\"stopped\":null}\n"),
                  std::string::npos)
            << record.substr(record.size() - 200);
        continue;
      }
      ASSERT_EQ(model.exports.size(), 2u);
      EXPECT_EQ(model.exports[0].names, std::vector<std::string>{"First"});
      const std::string end = "\"stopped\":\"page-lost\"}\n";
      EXPECT_EQ(record.compare(record.size() - end.size(), end.size(), end), 0) << record.substr(record.size() - 80);
    }
  }
  gInspection.ViewBase = nullptr;
  gInspection.ViewSize = 0;
}

}  // namespace
