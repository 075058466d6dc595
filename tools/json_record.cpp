#include "json_record.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "json_text.h"
#include "utf8_repair.h"

namespace {

struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool integer = false;  // a number of digits alone that fits in 64 bits
  uint64_t number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  const Value* Member(const char* key) const {
    for (const auto& m : members) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }
};

// RFC 8259, strictly: no comments, no trailing commas, UTF-8 only. A record
// nests four deep; anything past kMaxDepth is no record, and stops the
// recursion long before the stack would.
class Parser {
 public:
  Parser(const char* text, size_t length) : start_(text), p_(text), end_(text + length) {}

  bool Parse(Value* value, std::string* error) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    SkipSpace();
    bool ok = ParseValue(value, 0);
    if (ok) {
      SkipSpace();
      if (p_ != end_) ok = Fail("more after the record: a baseline is one file's record");
    }
    if (!ok) *error = error_;
    return ok;
  }

 private:
  static constexpr int kMaxDepth = 16;

  bool Fail(const char* why) {
    error_ = "byte " + std::to_string(p_ - start_ + 1) + ": " + why;
    return false;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool Literal(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return Fail("not JSON");
    p_ += n;
    return true;
  }

  bool ParseValue(Value* v, int depth) {
    if (depth > kMaxDepth) return Fail("nested deeper than any record");
    if (p_ == end_) return Fail("the text ends where a value should be");
    switch (*p_) {
      case '{': return ParseObject(v, depth);
      case '[': return ParseArray(v, depth);
      case '"': v->kind = Value::kString; return ParseString(&v->text);
      case 't': v->kind = Value::kBool; return Literal("true");
      case 'f': v->kind = Value::kBool; return Literal("false");
      case 'n': v->kind = Value::kNull; return Literal("null");
      default: return ParseNumber(v);
    }
  }

  bool ParseObject(Value* v, int depth) {
    v->kind = Value::kObject;
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return Fail("a key should be here");
      v->members.emplace_back();
      if (!ParseString(&v->members.back().first)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return Fail("':' should be here");
      ++p_;
      SkipSpace();
      if (!ParseValue(&v->members.back().second, depth + 1)) return false;
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return Fail("',' or '}' should be here");
    }
  }

  bool ParseArray(Value* v, int depth) {
    v->kind = Value::kArray;
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      SkipSpace();
      v->items.emplace_back();
      if (!ParseValue(&v->items.back(), depth + 1)) return false;
      SkipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return Fail("',' or ']' should be here");
    }
  }

  bool Hex4(uint32_t* value) {
    if (end_ - p_ < 4) return Fail("a \\u escape cut short");
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      int digit = json_text::HexDigit(c);
      if (digit < 0) return Fail("a \\u escape that is not hexadecimal");
      *value = *value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }


  bool Escape(std::string* out) {
    if (p_ == end_) return Fail("a string cut short");
    char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': out->push_back(c); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default: --p_; return Fail("an escape JSON does not have");
    }
    uint32_t unit = 0;
    if (!Hex4(&unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("a lone surrogate: not Unicode text");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Fail("a lone surrogate: not Unicode text");
      p_ += 2;
      if (!Hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone surrogate: not Unicode text");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    json_text::AppendUtf8(out, unit);
    return true;
  }

  bool ParseString(std::string* out) {
    ++p_;
    while (true) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      out->append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return Fail("a string that does not end");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!Escape(out)) return false;
      } else if (c < 0x20) {
        return Fail("a control character inside a string");
      } else {
        size_t n = WellFormedUtf8Length(reinterpret_cast<const unsigned char*>(p_), static_cast<size_t>(end_ - p_));
        if (n == 0) return Fail("bytes that are not UTF-8");
        out->append(p_, n);
        p_ += n;
      }
    }
  }

  bool ParseNumber(Value* v) {
    v->kind = Value::kNumber;
    bool plain = true;
    if (p_ < end_ && *p_ == '-') {
      ++p_;
      plain = false;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return Fail("not JSON");
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* digitsEnd = p_;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      plain = false;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return Fail("a number without digits after '.'");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      plain = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return Fail("a number without its exponent");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!plain || digitsEnd - digits > 19) return true;  // a number, but no count
    v->integer = true;
    for (const char* d = digits; d < digitsEnd; ++d) v->number = v->number * 10 + static_cast<uint64_t>(*d - '0');
    return true;
  }

  const char* start_;
  const char* p_;
  const char* end_;
  std::string error_;
};

// Reads the record's fields into the model, or says what is wrong.
class RecordReader {
 public:
  RecordReader(ExportModel* model, RecordRead* read, std::string* error)
      : model_(*model), read_(*read), error_(*error) {}

  bool Read(const Value& record) {
    if (record.kind != Value::kObject) return Fail("not a record of list-exports: a JSON object is one");
    const Value* version = record.Member("schema_version");
    if (version == nullptr) {
      return Fail("a record without schema_version, from an earlier list-exports: list the file again with this one");
    }
    // Shape 3 only added fields to shape 2, so both are read the same way.
    if (!version->integer || (version->number != 2 && version->number != 3)) {
      return Fail("schema_version is not 2 or 3, the shapes this list-exports reads");
    }
    if (!ReadResult(record)) return false;
    const Value* machine = record.Member("machine");
    if (machine == nullptr) return Missing("machine");
    if (machine->kind != Value::kNull) {
      if (!machine->integer || machine->number > 0xFFFF) return Fail("machine is not a COFF machine number");
      model_.machine = static_cast<uint32_t>(machine->number);
    }
    std::string module;
    bool haveModule = false;
    if (!StringOrNull(record, "module", &module, &haveModule)) return false;
    if (haveModule) model_.module = module;
    const Value* exports = record.Member("exports");
    if (exports == nullptr) return Missing("exports");
    if (exports->kind != Value::kArray) return Fail("exports is not a list");
    model_.haveDirectory = haveModule || !exports->items.empty();
    model_.exports.reserve(exports->items.size());
    for (const Value& e : exports->items) {
      if (!ReadExport(e)) return false;
    }
    std::stable_sort(model_.exports.begin(), model_.exports.end(),
                     [](const ModelExport& a, const ModelExport& b) { return a.ordinal < b.ordinal; });
    for (size_t i = 1; i < model_.exports.size(); ++i) {
      if (model_.exports[i].ordinal == model_.exports[i - 1].ordinal) {
        return Fail("ordinal " + std::to_string(model_.exports[i].ordinal) + " is listed twice");
      }
    }
    return true;
  }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  bool Missing(const char* key) { return Fail(std::string("the record has no '") + key + "'"); }

  bool ReadResult(const Value& record) {
    const Value* result = record.Member("result");
    if (result == nullptr) return Fail("the record has no 'result': it was cut before its end");
    const ListResult kinds[] = {ListResult::kListed, ListResult::kNoExports, ListResult::kFailed, ListResult::kPartial};
    bool known = false;
    for (ListResult k : kinds) {
      if (result->kind == Value::kString && result->text == ResultName(k)) {
        read_.result = k;
        known = true;
      }
    }
    if (!known) return Fail("result is not one of listed, no-exports, failed, partial");
    const Value* message = record.Member("message");
    if (message != nullptr && message->kind == Value::kString) read_.message = message->text;
    return true;
  }

  // A string field, or null; the bytes of its "_hex" companion when it has one.
  bool StringOrNull(const Value& object, const char* key, std::string* out, bool* have) {
    const Value* v = object.Member(key);
    *have = false;
    if (v == nullptr) return Missing(key);
    if (v->kind == Value::kNull) return true;
    if (v->kind != Value::kString) return Fail(std::string(key) + " is not a string");
    *have = true;
    const Value* hex = object.Member((std::string(key) + "_hex").c_str());
    if (hex == nullptr) {
      *out = v->text;
      return true;
    }
    if (hex->kind != Value::kString || !json_text::DecodeHex(hex->text, out)) {
      return Fail(std::string(key) + "_hex is not hexadecimal");
    }
    return true;
  }

  bool ReadExport(const Value& e) {
    if (e.kind != Value::kObject) return Fail("an export that is not an object");
    ModelExport x;
    const Value* ordinal = e.Member("ordinal");
    if (ordinal == nullptr || !ordinal->integer || ordinal->number > 0xFFFFFFFFu) {
      return Fail("an export without its ordinal");
    }
    x.ordinal = static_cast<uint32_t>(ordinal->number);
    const std::string at = "export @" + std::to_string(x.ordinal) + ": ";
    const Value* rva = e.Member("rva");
    if (rva != nullptr && rva->integer && rva->number <= 0xFFFFFFFFu) x.rva = static_cast<uint32_t>(rva->number);
    const Value* names = e.Member("names");
    if (names == nullptr || names->kind != Value::kArray) return Fail(at + "no list of names");
    const Value* hex = e.Member("names_hex");
    if (hex != nullptr && (hex->kind != Value::kArray || hex->items.size() != names->items.size())) {
      return Fail(at + "names_hex is not a list beside names");
    }
    for (size_t i = 0; i < names->items.size(); ++i) {
      const Value& name = names->items[i];
      if (name.kind != Value::kString) return Fail(at + "a name that is not a string");
      if (hex != nullptr && hex->items[i].kind != Value::kNull) {
        std::string bytes;
        if (hex->items[i].kind != Value::kString || !json_text::DecodeHex(hex->items[i].text, &bytes)) {
          return Fail(at + "names_hex holds something else than hexadecimal");
        }
        x.names.push_back(std::move(bytes));
      } else {
        x.names.push_back(name.text);
      }
    }
    std::string forwarder;
    bool forwarded = false;
    if (!StringOrNull(e, "forwarder", &forwarder, &forwarded)) return Fail(at + error_);
    if (forwarded) x.forwarder = std::move(forwarder);
    model_.exports.push_back(std::move(x));
    return true;
  }

  ExportModel& model_;
  RecordRead& read_;
  std::string& error_;
};

}  // namespace

bool ReadJsonRecord(const char* text, size_t length, ExportModel* model, RecordRead* read, std::string* error) {
  *model = ExportModel();
  *read = RecordRead();
  Value record;
  if (!Parser(text, length).Parse(&record, error)) return false;
  return RecordReader(model, read, error).Read(record);
}
