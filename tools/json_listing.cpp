#include "json_listing.h"

#include <cstring>

#include "json_text.h"

namespace {

const char* const kImageKeys[] = {"machine", "magic"};
const char* const kDirectoryKeys[] = {
    "module",          "time_date_stamp",     "major_version",   "minor_version",
    "characteristics", "base",                "number_of_functions", "number_of_names",
    "address_of_functions", "address_of_names", "address_of_name_ordinals"};

}  // namespace

void JsonListing::Number(uint64_t value) {
  char digits[20];
  out_.Put(digits, json_text::FormatDecimal(digits, value));
}

// ,"key":"..." and, when the bytes are not UTF-8, ,"key_hex":"..."
void JsonListing::StringField(const char* key, const char* bytes, size_t length) {
  out_.Put(",\"");
  out_.Put(key);
  out_.Put("\":", 2);
  auto emit = [this](const char* b, size_t n) { out_.Put(b, n); };
  if (json_text::EncodeString(bytes, length, emit)) return;
  out_.Put(",\"");
  out_.Put(key);
  out_.Put("_hex\":");
  json_text::EncodeHex(bytes, length, emit);
}

void JsonListing::Done(Stage stage) {
  stage_ = stage;
  whole_ = out_.Size();
  out_.MarkWhole();
}

void JsonListing::Start(const char* path) {
  out_.Put("{\"schema_version\":3");
  StringField("path", path, std::strlen(path));
  firstExport_ = true;
  haveOrdinal_ = false;
  order_.Start();
  Done(Stage::kPath);
}

// The fields of the parts a failure left unread, as null.
void JsonListing::NullsUpTo(Stage stage) {
  auto nulls = [this](Stage part, const char* const* keys, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      out_.Put(",\"");
      out_.Put(keys[i]);
      out_.Put("\":null");
    }
    Done(part);
  };
  if (stage_ < Stage::kImage && stage >= Stage::kImage) nulls(Stage::kImage, kImageKeys, 2);
  if (stage_ < Stage::kDirectory && stage >= Stage::kDirectory) {
    nulls(Stage::kDirectory, kDirectoryKeys, sizeof kDirectoryKeys / sizeof kDirectoryKeys[0]);
  }
  if (stage_ < Stage::kExports && stage >= Stage::kExports) {
    out_.Put(",\"exports\":[");
    Done(Stage::kExports);
  }
}

void JsonListing::Image(const ImageFields& f) {
  out_.Put(",\"machine\":");
  if (f.haveMachine) {
    Number(f.machine);
  } else {
    out_.Put("null");
  }
  out_.Put(",\"magic\":");
  if (!f.haveMagic) {
    out_.Put("null");
  } else {
    // The core reads every other magic with the PE32 positions.
    out_.Put(f.magic == 0x20B ? "\"PE32+\"" : "\"PE32\"");
  }
  Done(Stage::kImage);
}

void JsonListing::Directory(const ExportDirectoryFields& d, const ViewString& module) {
  NullsUpTo(Stage::kImage);
  order_.Directory(d);
  StringField("module", module.text, module.length);
  const uint32_t numbers[] = {d.timeDateStamp, d.majorVersion, d.minorVersion, d.characteristics,
                              d.base, d.numberOfFunctions, d.numberOfNames, d.addressOfFunctions,
                              d.addressOfNames, d.addressOfNameOrdinals};
  for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
    out_.Put(",\"");
    out_.Put(kDirectoryKeys[i + 1]);
    out_.Put("\":", 2);
    Number(numbers[i]);
  }
  Done(Stage::kDirectory);
  out_.Put(",\"exports\":[");
  Done(Stage::kExports);
}

namespace {

// Appends a literal to a buffer position, for the parts of an export that
// are the same every time: one copy out, instead of a call for each.
template <size_t N>
char* Literal(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + N - 1;
}

// Most entries are written in place: their longest text is known (a byte
// takes at most six as an escape), so one room is asked for and filled.
constexpr size_t kEntryHeadRoom = 64;
constexpr size_t kMostEntryRoom = size_t{1} << 16;

}  // namespace

// The ordinals mostly follow each other: the last one's digits are counted
// on by one instead of being formatted anew.
void JsonListing::OrdinalDigits(uint32_t ordinal) {
  if (haveOrdinal_ && ordinal == lastOrdinal_ + 1 && lastOrdinal_ != UINT32_MAX) {
    size_t at = ordinalLength_;
    while (at > 0 && ordinalText_[at - 1] == '9') ordinalText_[--at] = '0';
    if (at > 0) {
      ++ordinalText_[at - 1];
    } else {
      std::memmove(ordinalText_ + 1, ordinalText_, ordinalLength_++);
      ordinalText_[0] = '1';
    }
  } else {
    ordinalLength_ = json_text::FormatDecimal(ordinalText_, ordinal);
  }
  lastOrdinal_ = ordinal;
  haveOrdinal_ = true;
}

// [,]{"ordinal":N,"rva":N,"names":[
char* JsonListing::EntryHead(char* at, const ExportEntry& e) {
  if (!firstExport_) *at++ = ',';
  at = Literal(at, "{\"ordinal\":");
  OrdinalDigits(e.ordinal);
  std::memcpy(at, ordinalText_, sizeof ordinalText_);  // the head's room holds all of it
  at += ordinalLength_;
  at = Literal(at, ",\"rva\":");
  at += json_text::FormatDecimal(at, e.rva);
  return Literal(at, ",\"names\":[");
}

// The names as strings, a comma between them; notes the ones not UTF-8.
template <class Emit>
void JsonListing::EntryNames(const ExportEntry& e, Emit&& emit) {
  for (uint32_t i = 0; i < e.nameCount; ++i) {
    if (i) emit(",", 1);
    const ViewString& name = e.names[i].name;
    if (!json_text::EncodeString(name.text, name.length, emit)) notUtf8_.push_back(i);
  }
  emit("]", 1);
}

void JsonListing::Entry(const ExportEntry& e) {
  // In 64 bits: six times a long name overflows a 32-bit size.
  uint64_t most = kEntryHeadRoom;
  for (uint32_t i = 0; i < e.nameCount && most <= kMostEntryRoom; ++i) {
    most += 6 * uint64_t{e.names[i].name.length} + 3;
  }
  char* room = most <= kMostEntryRoom ? out_.Room(static_cast<size_t>(most)) : nullptr;
  notUtf8_.clear();
  if (room != nullptr) {
    char* at = EntryHead(room, e);
    EntryNames(e, [&at](const char* b, size_t n) {
      std::memcpy(at, b, n);
      at += n;
    });
    out_.Advance(at);
  } else {
    char head[kEntryHeadRoom];
    out_.Put(head, static_cast<size_t>(EntryHead(head, e) - head));
    EntryNames(e, [this](const char* b, size_t n) { out_.Put(b, n); });
  }
  if (!notUtf8_.empty()) {
    auto emit = [this](const char* b, size_t n) { out_.Put(b, n); };
    out_.PutLiteral(",\"names_hex\":[");
    size_t next = 0;
    for (uint32_t i = 0; i < e.nameCount; ++i) {
      if (i) out_.Put(',');
      if (next < notUtf8_.size() && notUtf8_[next] == i) {
        json_text::EncodeHex(e.names[i].name.text, e.names[i].name.length, emit);
        ++next;
      } else {
        out_.PutLiteral("null");
      }
    }
    out_.Put(']');
  }
  if (demangler_ != nullptr) PutDemangled(e);
  if (e.forwarded) {
    StringField("forwarder", e.forwarder.text, e.forwarder.length);
    if (forwarderFields_) forwarderFields_(e, &out_);
    out_.Put('}');
  } else {
    out_.PutLiteral(",\"forwarder\":null}");
  }
  firstExport_ = false;
  whole_ = out_.Size();
  out_.MarkWhole();
}

// ,"demangled":[...] parallel to names, null where there is no text, and
// ,"demangled_hex":[...] when some text is not UTF-8 (it keeps a name's bytes).
void JsonListing::PutDemangled(const ExportEntry& e) {
  auto emit = [this](const char* b, size_t n) { out_.Put(b, n); };
  if (demangled_.size() < e.nameCount) demangled_.resize(e.nameCount);
  haveDemangled_.assign(e.nameCount, false);
  for (uint32_t i = 0; i < e.nameCount; ++i) {
    // Copied out of the view first: the demanglers then read only memory of
    // the program's own, and a page lost mid-walk faults in this copy alone.
    name_.assign(e.names[i].name.text, e.names[i].name.length);
    haveDemangled_[i] = demangler_(name_.data(), name_.size(), &demangled_[i]);
  }
  notUtf8_.clear();
  out_.Put(",\"demangled\":[");
  for (uint32_t i = 0; i < e.nameCount; ++i) {
    if (i) out_.Put(',');
    if (!haveDemangled_[i]) {
      out_.Put("null");
    } else if (!json_text::EncodeString(demangled_[i].data(), demangled_[i].size(), emit)) {
      notUtf8_.push_back(i);
    }
  }
  out_.Put(']');
  if (notUtf8_.empty()) return;
  out_.Put(",\"demangled_hex\":[");
  size_t next = 0;
  for (uint32_t i = 0; i < e.nameCount; ++i) {
    if (i) out_.Put(',');
    if (next < notUtf8_.size() && notUtf8_[next] == i) {
      json_text::EncodeHex(demangled_[i].data(), demangled_[i].size(), emit);
      ++next;
    } else {
      out_.Put("null");
    }
  }
  out_.Put(']');
}

void JsonListing::Finish(const TableResult& r) {
  // A walk cut short in the middle of a part (a page lost, memory gone)
  // leaves that part out, back to where the record was last whole.
  out_.Truncate(whole_);
  NullsUpTo(Stage::kExports);
  out_.Put("],\"names_sorted\":");
  const char* sorted = NamesSortedWord(order_.State());
  out_.Put(sorted != nullptr ? sorted : "null");
  out_.Put(",\"result\":\"");
  out_.Put(ResultName(r.result));
  out_.Put("\",\"message\":");
  if (r.message != nullptr) {
    json_text::EncodeString(r.message, std::strlen(r.message), [this](const char* b, size_t n) { out_.Put(b, n); });
  } else {
    out_.Put("null");
  }
  out_.Put(",\"stopped\":");
  const char* stop = StopName(r.stopped);
  if (stop != nullptr) {
    out_.Put('"');
    out_.Put(stop);
    out_.Put('"');
  } else {
    out_.Put("null");
  }
  out_.Put("}\n");
  stage_ = Stage::kPath;
}
