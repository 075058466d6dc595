#include "json_record.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "export_table.h"
#include "json_text.h"
#include "utf8_repair.h"

namespace {

// A value the schema takes as it is: what kind it was, and a number or a
// string when it was one. Objects and arrays met where a scalar belongs are
// passed over, their kind kept.
struct Scalar {
  enum Kind { kAbsent, kNull, kBool, kNumber, kString, kArray, kObject } kind = kAbsent;
  bool integer = false;  // a number of digits alone that fits in 64 bits
  uint64_t number = 0;
  std::string text;
};

// One export object's fields, as the record gave them, checked once it has
// ended in the order of the fields (the first of a key twice counts).
struct ExportFields {
  Scalar ordinal, rva, forwarder, forwarderHex, kind;
  Scalar::Kind names = Scalar::kAbsent, namesHex = Scalar::kAbsent;
  std::vector<std::string> nameTexts;
  size_t firstNotString = SIZE_MAX;  // the first name that is no string
  // names_hex's items: null, the bytes, or neither (not hexadecimal).
  enum HexItem : uint8_t { kHexNull, kHexBytes, kHexBad };
  std::vector<HexItem> hexItems;
  std::vector<std::string> hexBytes;  // in step with hexItems; empty for null and bad

  void Reset() {
    for (Scalar* field : {&ordinal, &rva, &forwarder, &forwarderHex, &kind}) {
      field->kind = Scalar::kAbsent;
      field->integer = false;
      field->number = 0;
      field->text.clear();
    }
    names = namesHex = Scalar::kAbsent;
    nameTexts.clear();
    firstNotString = SIZE_MAX;
    hexItems.clear();
    hexBytes.clear();
  }
};

// Where a view's table goes as it is read: a model, or the flat table that
// --diff compares (one array of exports, the strings in one pool), which
// costs a fraction of a model's memory for a large table.
class ViewSink {
 public:
  virtual ~ViewSink() = default;
  virtual bool Empty() const = 0;
  virtual void Reserve(size_t exports) = 0;
  virtual void Take(ModelExport&& x) = 0;
  virtual void Machine(uint32_t machine) = 0;
  virtual void Module(std::string&& module) = 0;
  virtual void HaveDirectory(bool have) = 0;
  virtual void ForgetKinds() = 0;
  // Puts the exports in ordinal order; false, with the ordinal, when one is listed twice.
  virtual bool SortByOrdinal(uint32_t* twice) = 0;
  virtual void ViewsKnown(bool known) = 0;
  virtual ViewSink* NewEc() = 0;
  virtual void Clear() = 0;
};

class ModelSink final : public ViewSink {
 public:
  explicit ModelSink(ExportModel* model) : m_(*model) {}
  bool Empty() const override { return m_.exports.empty(); }
  void Reserve(size_t exports) override { m_.exports.reserve(exports); }
  void Take(ModelExport&& x) override { m_.exports.push_back(std::move(x)); }
  void Machine(uint32_t machine) override { m_.machine = machine; }
  void Module(std::string&& module) override { m_.module = std::move(module); }
  void HaveDirectory(bool have) override { m_.haveDirectory = have; }
  void ForgetKinds() override {
    for (ModelExport& e : m_.exports) e.kindKnown = false, e.data = false;
  }
  bool SortByOrdinal(uint32_t* twice) override {
    auto byOrdinal = [](const ModelExport& a, const ModelExport& b) { return a.ordinal < b.ordinal; };
    // Records list exports in ordinal order: a sort only for one that does not.
    if (!std::is_sorted(m_.exports.begin(), m_.exports.end(), byOrdinal)) {
      std::stable_sort(m_.exports.begin(), m_.exports.end(), byOrdinal);
    }
    for (size_t i = 1; i < m_.exports.size(); ++i) {
      if (m_.exports[i].ordinal == m_.exports[i - 1].ordinal) return *twice = m_.exports[i].ordinal, false;
    }
    return true;
  }
  void ViewsKnown(bool known) override { m_.viewsKnown = known; }
  ViewSink* NewEc() override {
    m_.ecView.emplace_back();
    ec_ = std::make_unique<ModelSink>(&m_.ecView.back());
    return ec_.get();
  }
  void Clear() override { m_ = ExportModel(); }

 private:
  ExportModel& m_;
  std::unique_ptr<ModelSink> ec_;
};

// Section characteristics that say what a record's kind says, as a walk
// would have recorded them: code runs, data does not; 0 says nothing.
constexpr uint32_t kRecordCode = 0x60000020, kRecordData = 0x40000040;

class TableSink final : public ViewSink {
 public:
  explicit TableSink(ExportTable* table) : t_(*table) { t_.fromRecord = true; }
  bool Empty() const override { return t_.exports.empty(); }
  void Reserve(size_t exports) override { t_.exports.reserve(exports); }
  void Take(ModelExport&& x) override {
    RecordedExport e{};
    e.ordinal = x.ordinal;
    e.rva = x.rva;
    e.firstName = static_cast<uint32_t>(t_.names.size());
    e.nameCount = static_cast<uint32_t>(x.names.size());
    for (const std::string& name : x.names) {
      t_.names.emplace_back(t_.pool.size(), name.size());
      t_.pool.append(name);
    }
    e.forwarded = x.forwarder.has_value();
    if (e.forwarded) {
      e.forwarderAt = t_.pool.size();
      e.forwarderLength = x.forwarder->size();
      t_.pool.append(*x.forwarder);
    }
    e.sectionCharacteristics = x.kindKnown ? (x.data ? kRecordData : kRecordCode) : 0;
    t_.exports.push_back(e);
  }
  void Machine(uint32_t machine) override {
    t_.image.haveMachine = true;
    t_.image.machine = static_cast<uint16_t>(machine);  // a record's is at most 0xFFFF
  }
  void Module(std::string&& module) override {
    t_.moduleKnown = true;
    t_.moduleAt = t_.pool.size();
    t_.moduleLength = module.size();
    t_.pool.append(module);
  }
  void HaveDirectory(bool have) override { t_.haveDirectory = have; }
  void ForgetKinds() override {
    for (RecordedExport& e : t_.exports) e.sectionCharacteristics = 0;
  }
  bool SortByOrdinal(uint32_t* twice) override {
    auto byOrdinal = [](const RecordedExport& a, const RecordedExport& b) { return a.ordinal < b.ordinal; };
    if (!std::is_sorted(t_.exports.begin(), t_.exports.end(), byOrdinal)) {
      std::stable_sort(t_.exports.begin(), t_.exports.end(), byOrdinal);
    }
    for (size_t i = 1; i < t_.exports.size(); ++i) {
      if (t_.exports[i].ordinal == t_.exports[i - 1].ordinal) return *twice = t_.exports[i].ordinal, false;
    }
    return true;
  }
  void ViewsKnown(bool known) override { t_.viewsKnown = known; }
  ViewSink* NewEc() override {
    t_.ec = std::make_unique<ExportTable>();
    ec_ = std::make_unique<TableSink>(t_.ec.get());
    return ec_.get();
  }
  void Clear() override {
    t_.Clear();
    t_.fromRecord = true;
  }

 private:
  ExportTable& t_;
  std::unique_ptr<TableSink> ec_;
};

// A view's fields (the record's own, or its "ec_view"'s), as the record gave
// them, and the table they go into: its exports are read straight into it.
struct ViewFields {
  ViewSink* sink = nullptr;
  Scalar result, message, machine, module, moduleHex;
  Scalar::Kind exports = Scalar::kAbsent;
  size_t exportCount = 0;
  std::string exportError;  // the first export that is wrong, said after the view's own fields
};

// RFC 8259, strictly: no comments, no trailing commas, UTF-8 only, read
// straight into the table, with no tree of the text: what a record holds
// beyond the model is one export's fields at a time. A record nests four
// deep; anything past kMaxDepth is no record, and stops the recursion long
// before the stack would. The whole text is read before a field is judged,
// so that text that is no JSON says where, whatever its fields.
class RecordParser {
 public:
  RecordParser(const char* text, size_t length, ViewSink* sink, RecordRead* read)
      : start_(text), p_(text), end_(text + length), sink_(*sink), read_(*read) {
    view_.sink = sink;
  }

  bool Parse(std::string* error) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    SkipSpace();
    bool ok = p_ < end_ && *p_ == '{' ? ParseRecord() : SkipValue(0);
    if (ok) {
      SkipSpace();
      if (p_ != end_) ok = Fail("more after the record: a baseline is one file's record");
    }
    if (ok) ok = Judge();
    if (!ok) *error = error_;
    return ok;
  }

 private:
  static constexpr int kMaxDepth = 16;

  bool Fail(const char* why) {
    error_ = "byte " + std::to_string(p_ - start_ + 1) + ": " + why;
    return false;
  }
  // What is wrong with a field: said once the whole text has been read.
  bool Wrong(const std::string& why) {
    error_ = why;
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

  // Any value, kept as a scalar where it is one (`out` may be null).
  bool ParseScalar(Scalar* out, int depth) {
    Scalar ignored;
    Scalar& v = out != nullptr ? *out : ignored;
    if (depth > kMaxDepth) return Fail("nested deeper than any record");
    if (p_ == end_) return Fail("the text ends where a value should be");
    switch (*p_) {
      case '{': v.kind = Scalar::kObject; return SkipValue(depth);
      case '[': v.kind = Scalar::kArray; return SkipValue(depth);
      case '"': v.kind = Scalar::kString; return ParseString(out != nullptr ? &v.text : nullptr);
      case 't': v.kind = Scalar::kBool; return Literal("true");
      case 'f': v.kind = Scalar::kBool; return Literal("false");
      case 'n': v.kind = Scalar::kNull; return Literal("null");
      default: v.kind = Scalar::kNumber; return ParseNumber(&v);
    }
  }

  // An object: `member(depth)` reads each value, the key in key_.
  template <typename Member>
  bool ParseObject(int depth, Member member) {
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return Fail("a key should be here");
      if (!ParseKey()) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return Fail("':' should be here");
      ++p_;
      SkipSpace();
      if (!member(depth + 1)) return false;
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

  // An array: `item(depth)` reads each value.
  template <typename Item>
  bool ParseArray(int depth, Item item) {
    ++p_;
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (!item(depth + 1)) return false;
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

  // A value of no interest to the table: checked, and nothing kept.
  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return Fail("nested deeper than any record");
    if (p_ == end_) return Fail("the text ends where a value should be");
    if (*p_ == '{') return ParseObject(depth, [this](int d) { return SkipValue(d); });
    if (*p_ == '[') return ParseArray(depth, [this](int d) { return SkipValue(d); });
    return ParseScalar(nullptr, depth);
  }

  // A value that must be an array of the schema's; anything else is only
  // checked, with its kind kept for the field's judgement.
  template <typename Item>
  bool ParseListOr(Scalar::Kind* kind, int depth, Item item) {
    if (depth > kMaxDepth) return Fail("nested deeper than any record");
    if (p_ < end_ && *p_ == '[') {
      *kind = Scalar::kArray;
      return ParseArray(depth, item);
    }
    Scalar other;
    if (!ParseScalar(&other, depth)) return false;
    *kind = other.kind;
    return true;
  }

  bool ParseRecord() {
    isObject_ = true;
    return ParseObject(0, [this](int depth) {
      if (key_ == "schema_version" && version_.kind == Scalar::kAbsent) return ParseScalar(&version_, depth);
      if (key_ == "ec_view" && ecKind_ == Scalar::kAbsent) {
        if (p_ == end_ || *p_ != '{') {
          Scalar other;
          if (!ParseScalar(&other, depth)) return false;
          ecKind_ = other.kind;
          return true;
        }
        // An ARM64X image's other view: its table is read as the record's own.
        ecKind_ = Scalar::kObject;
        ec_.sink = sink_.NewEc();
        return ParseObject(depth, [this](int d) { return ParseViewMember(&ec_, d); });
      }
      return ParseViewMember(&view_, depth);
    });
  }

  // One of a view's members; what is no field of the table is only checked.
  bool ParseViewMember(ViewFields* v, int depth) {
    Scalar* field = nullptr;
    if (key_ == "result") field = &v->result;
    else if (key_ == "message") field = &v->message;
    else if (key_ == "machine") field = &v->machine;
    else if (key_ == "module") field = &v->module;
    else if (key_ == "module_hex") field = &v->moduleHex;
    if (field != nullptr && field->kind == Scalar::kAbsent) return ParseScalar(field, depth);
    if (key_ == "exports" && v->exports == Scalar::kAbsent) return ParseExports(v, depth);
    return SkipValue(depth);
  }

  bool ParseExports(ViewFields* v, int depth) {
    // Room for an export an object left in the text, made once (only what
    // is used is touched), so that the table is not moved as it grows; up to
    // a bound, past which it grows as any vector does.
    if (v->sink->Empty()) {
      size_t objects = 0;
      const char* q = p_;
      while ((q = static_cast<const char*>(std::memchr(q, '{', static_cast<size_t>(end_ - q)))) != nullptr) {
        ++objects;
        ++q;
      }
      v->sink->Reserve(std::min<size_t>(objects, size_t{1} << 18));
    }
    return ParseListOr(&v->exports, depth, [this, v](int d) {
      ++v->exportCount;
      if (!v->exportError.empty()) return SkipValue(d);  // the first wrong export is the one said
      if (d > kMaxDepth) return Fail("nested deeper than any record");
      if (p_ == end_ || *p_ != '{') {
        if (!SkipValue(d)) return false;
        v->exportError = "an export that is not an object";
        return true;
      }
      // One export's fields at a time, their room kept from one to the next.
      ExportFields& f = fields_;
      f.Reset();
      if (!ParseExport(&f, d)) return false;
      TakeExport(&f, v);
      return true;
    });
  }

  bool ParseExport(ExportFields* f, int depth) {
    return ParseObject(depth, [this, f](int d) {
      Scalar* field = nullptr;
      if (key_ == "ordinal") field = &f->ordinal;
      else if (key_ == "rva") field = &f->rva;
      else if (key_ == "forwarder") field = &f->forwarder;
      else if (key_ == "forwarder_hex") field = &f->forwarderHex;
      else if (key_ == "kind") field = &f->kind;
      if (field != nullptr && field->kind == Scalar::kAbsent) return ParseScalar(field, d);
      if (key_ == "names" && f->names == Scalar::kAbsent) {
        return ParseListOr(&f->names, d, [this, f](int item) {
          if (item > kMaxDepth) return Fail("nested deeper than any record");
          if (p_ < end_ && *p_ == '"') {
            f->nameTexts.emplace_back();
            return ParseString(&f->nameTexts.back());
          }
          if (f->firstNotString == SIZE_MAX) f->firstNotString = f->nameTexts.size();
          f->nameTexts.emplace_back();
          return SkipValue(item);
        });
      }
      if (key_ == "names_hex" && f->namesHex == Scalar::kAbsent) {
        return ParseListOr(&f->namesHex, d, [this, f](int item) {
          Scalar v;
          if (!ParseScalar(&v, item)) return false;
          std::string bytes;
          ExportFields::HexItem h = v.kind == Scalar::kNull ? ExportFields::kHexNull
                                    : v.kind == Scalar::kString && json_text::DecodeHex(v.text, &bytes)
                                        ? ExportFields::kHexBytes
                                        : ExportFields::kHexBad;
          f->hexItems.push_back(h);
          f->hexBytes.push_back(std::move(bytes));
          return true;
        });
      }
      return SkipValue(d);
    });
  }

  // One export's fields into the table, or what is wrong with them.
  void TakeExport(ExportFields* f, ViewFields* v) {
    std::string& wrong = v->exportError;
    ModelExport x;
    if (f->ordinal.kind == Scalar::kAbsent || !f->ordinal.integer || f->ordinal.number > 0xFFFFFFFFu) {
      wrong = "an export without its ordinal";
      return;
    }
    x.ordinal = static_cast<uint32_t>(f->ordinal.number);
    // Said only of an export that is wrong.
    auto at = [&x] { return "export @" + std::to_string(x.ordinal) + ": "; };
    if (f->rva.integer && f->rva.number <= 0xFFFFFFFFu) x.rva = static_cast<uint32_t>(f->rva.number);
    if (f->names != Scalar::kArray) {
      wrong = at() + "no list of names";
      return;
    }
    bool hex = f->namesHex != Scalar::kAbsent;
    if (hex && (f->namesHex != Scalar::kArray || f->hexItems.size() != f->nameTexts.size())) {
      wrong = at() + "names_hex is not a list beside names";
      return;
    }
    for (size_t i = 0; i < f->nameTexts.size(); ++i) {
      if (i == f->firstNotString) {
        wrong = at() + "a name that is not a string";
        return;
      }
      if (hex && f->hexItems[i] == ExportFields::kHexBad) {
        wrong = at() + "names_hex holds something else than hexadecimal";
        return;
      }
      if (hex && f->hexItems[i] == ExportFields::kHexBytes) f->nameTexts[i] = std::move(f->hexBytes[i]);
    }
    x.names = std::move(f->nameTexts);
    std::string forwarder, why;
    bool forwarded = false;
    if (!StringOrNull("forwarder", f->forwarder, f->forwarderHex, &forwarder, &forwarded, &why)) {
      wrong = at() + why;
      return;
    }
    if (forwarded) x.forwarder = std::move(forwarder);
    // Schema 3 says what the export is; forwarders are neither code nor data.
    if (f->kind.kind != Scalar::kAbsent) {
      const std::string& k = f->kind.text;
      if (f->kind.kind != Scalar::kString || (k != "code" && k != "data" && k != "forwarder")) {
        wrong = at() + "kind is not code, data or forwarder";
        return;
      }
      x.data = k == "data";
    } else {
      x.kindKnown = false;
    }
    v->sink->Take(std::move(x));
  }

  // A string field, or null; the bytes of its "_hex" companion when it has one.
  static bool StringOrNull(const char* key, const Scalar& v, const Scalar& hex, std::string* out, bool* have,
                           std::string* why) {
    *have = false;
    if (v.kind == Scalar::kAbsent) {
      *why = std::string("the record has no '") + key + "'";
      return false;
    }
    if (v.kind == Scalar::kNull) return true;
    if (v.kind != Scalar::kString) {
      *why = std::string(key) + " is not a string";
      return false;
    }
    *have = true;
    if (hex.kind == Scalar::kAbsent) {
      *out = v.text;
      return true;
    }
    if (hex.kind != Scalar::kString || !json_text::DecodeHex(hex.text, out)) {
      *why = std::string(key) + "_hex is not hexadecimal";
      return false;
    }
    return true;
  }

  // The record's fields, judged in the order a reader of them would.
  bool Judge() {
    if (!isObject_) return Wrong("not a record of list-exports: a JSON object is one");
    if (version_.kind == Scalar::kAbsent) {
      return Wrong("a record without schema_version, from an earlier list-exports: list the file again with this one");
    }
    if (!version_.integer || (version_.number != 2 && version_.number != 3)) {
      return Wrong("schema_version is not 2 or 3, the shapes this list-exports reads");
    }
    if (!JudgeResult(view_, &read_)) return false;
    if (!JudgeView(view_)) return false;
    // Shape 3 says whether the image is ARM64X: such a record has "ec_view".
    sink_.ViewsKnown(version_.number == 3);
    if (ecKind_ == Scalar::kAbsent || ecKind_ == Scalar::kNull) return true;
    if (ecKind_ != Scalar::kObject) return Wrong("ec_view is not an object");
    RecordRead ecRead;
    if (!JudgeResult(ec_, &ecRead)) return Wrong("ec_view: " + error_);
    if (ecRead.result == ListResult::kFailed || ecRead.result == ListResult::kPartial) {
      // A view not read whole is no table to compare with.
      ec_.sink->Clear();
      read_.result = ListResult::kPartial;
      read_.message = "its EC view: " + ecRead.message;
      return true;
    }
    if (!JudgeView(ec_)) return Wrong("ec_view: " + error_);
    return true;
  }

  bool JudgeResult(ViewFields& v, RecordRead* read) {
    if (v.result.kind == Scalar::kAbsent) return Wrong("the record has no 'result': it was cut before its end");
    const ListResult kinds[] = {ListResult::kListed, ListResult::kNoExports, ListResult::kFailed, ListResult::kPartial};
    bool known = false;
    for (ListResult k : kinds) {
      if (v.result.kind == Scalar::kString && v.result.text == ResultName(k)) {
        read->result = k;
        known = true;
      }
    }
    if (!known) return Wrong("result is not one of listed, no-exports, failed, partial");
    if (v.message.kind == Scalar::kString) read->message = std::move(v.message.text);
    return true;
  }

  // A view's table, once its exports are read.
  bool JudgeView(ViewFields& v) {
    ViewSink& sink = *v.sink;
    if (v.machine.kind == Scalar::kAbsent) return Wrong("the record has no 'machine'");
    if (v.machine.kind != Scalar::kNull) {
      if (!v.machine.integer || v.machine.number > 0xFFFF) return Wrong("machine is not a COFF machine number");
      sink.Machine(static_cast<uint32_t>(v.machine.number));
    }
    std::string module, why;
    bool haveModule = false;
    if (!StringOrNull("module", v.module, v.moduleHex, &module, &haveModule, &why)) return Wrong(why);
    if (haveModule) sink.Module(std::move(module));
    if (v.exports == Scalar::kAbsent) return Wrong("the record has no 'exports'");
    if (v.exports != Scalar::kArray) return Wrong("exports is not a list");
    if (!v.exportError.empty()) return Wrong(v.exportError);
    sink.HaveDirectory(haveModule || v.exportCount != 0);
    // A record of schema 2 does not say code or data, whatever it holds.
    if (version_.number == 2) sink.ForgetKinds();
    uint32_t twice = 0;
    if (!sink.SortByOrdinal(&twice)) return Wrong("ordinal " + std::to_string(twice) + " is listed twice");
    return true;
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
    char plain = 0;
    switch (c) {
      case '"': case '\\': case '/': plain = c; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: --p_; return Fail("an escape JSON does not have");
    }
    if (plain != 0) {
      if (out != nullptr) out->push_back(plain);
      return true;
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
    if (out != nullptr) json_text::AppendUtf8(out, unit);
    return true;
  }

  // A key into key_: a view of the text when it is plain ASCII, as every
  // key of a record is; one with escapes or other bytes read as any string.
  bool ParseKey() {
    const char* open = p_;
    const char* q = SkipPlain(p_ + 1);
    if (q < end_ && *q == '"') {
      key_ = std::string_view(p_ + 1, static_cast<size_t>(q - p_ - 1));
      p_ = q + 1;
      return true;
    }
    p_ = open;
    keyStore_.clear();
    if (!ParseString(&keyStore_)) return false;
    key_ = keyStore_;
    return true;
  }

  // The first byte from `p` that is not printable ASCII, a quote or a backslash.
  const char* SkipPlain(const char* p) const {
    auto u = [](const char* c) { return reinterpret_cast<const unsigned char*>(c); };
    return reinterpret_cast<const char*>(json_text::SkipPlain(u(start_), u(p), u(end_)));
  }

  // A string's text into *out, or only checked when `out` is null.
  bool ParseString(std::string* out) {
    ++p_;
    while (true) {
      const char* run = p_;
      p_ = SkipPlain(p_);
      if (out != nullptr) out->append(run, static_cast<size_t>(p_ - run));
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
        if (out != nullptr) out->append(p_, n);
        p_ += n;
      }
    }
  }

  bool ParseNumber(Scalar* v) {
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
  ViewSink& sink_;
  RecordRead& read_;
  std::string error_;
  std::string_view key_;  // the key of the member being read: in the text, or in keyStore_
  std::string keyStore_;  // a key spelt with escapes, unescaped
  bool isObject_ = false;
  Scalar version_;
  ExportFields fields_;                      // the export being read
  ViewFields view_;                          // the record's own table
  Scalar::Kind ecKind_ = Scalar::kAbsent;    // what "ec_view" was ...
  ViewFields ec_;                            // ... and, an object, its table
};

}  // namespace

bool ReadJsonRecord(const char* text, size_t length, ExportModel* model, RecordRead* read, std::string* error) {
  *model = ExportModel();
  *read = RecordRead();
  // Room for an export an object of the text, made once (only what is used
  // is touched), so that the table is not moved as it grows; up to a bound,
  // past which it grows as any vector does.
  model->exports.reserve(std::min<size_t>(static_cast<size_t>(std::count(text, text + length, '{')), size_t{1} << 18));
  ModelSink sink(model);
  return RecordParser(text, length, &sink, read).Parse(error);
}

bool ReadJsonRecord(const char* text, size_t length, ExportTable* table, RecordRead* read, std::string* error) {
  table->Clear();
  *read = RecordRead();
  table->exports.reserve(std::min<size_t>(static_cast<size_t>(std::count(text, text + length, '{')), size_t{1} << 18));
  TableSink sink(table);
  return RecordParser(text, length, &sink, read).Parse(error);
}
