#include "csv_listing.h"

#include <cstring>

#include "json_text.h"

const char kCsvHeader[] =
    "path,result,message,module,ordinal,rva,name,forwarder,machine,magic,time_date_stamp,names_sorted\r\n";

namespace {

// RFC 4180: quoted when it holds a comma, a quote or a line break, with
// each quote doubled. The bytes are the file's, as they are.
void AppendField(std::string* out, const char* bytes, size_t length) {
  bool quote = false;
  for (size_t i = 0; i < length && !quote; ++i) {
    char c = bytes[i];
    quote = c == ',' || c == '"' || c == '\r' || c == '\n';
  }
  if (!quote) {
    out->append(bytes, length);
    return;
  }
  out->push_back('"');
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == '"') out->push_back('"');
    out->push_back(bytes[i]);
  }
  out->push_back('"');
}

void PutField(RecordOutput& out, const char* bytes, size_t length) {
  size_t special = 0;
  while (special < length && bytes[special] != ',' && bytes[special] != '"' && bytes[special] != '\r' &&
         bytes[special] != '\n') {
    ++special;
  }
  if (special == length) {
    out.Put(bytes, length);
    return;
  }
  out.Put('"');
  size_t run = 0;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != '"') continue;
    out.Put(bytes + run, i + 1 - run);
    out.Put('"');
    run = i + 1;
  }
  out.Put(bytes + run, length - run);
  out.Put('"');
}

}  // namespace

void CsvListing::Start(const char* path, const TableResult& expected) {
  path_.clear();
  AppendField(&path_, path, std::strlen(path));
  module_.clear();
  tail_ = ",,,";
  expected_ = expected;
  haveDirectory_ = false;
  anyRow_ = false;
  order_.Start();
  orderSaid_ = false;
  start_.clear();
  whole_ = out_.Size();
  out_.MarkWhole();
}

void CsvListing::Image(const ImageFields& f) {
  tail_ = ",";
  if (f.haveMachine) json_text::AppendNumber(&tail_, f.machine);
  tail_ += ',';
  if (f.haveMagic) tail_ += f.magic == 0x20B ? "PE32+" : "PE32";
  tail_ += ',';
}

void CsvListing::Directory(const ExportDirectoryFields& d, const ViewString& module) {
  // Copied before anything of it is used: a read that faults halfway leaves
  // no row with half a name.
  std::string name;
  AppendField(&name, module.text, module.length);
  module_.swap(name);
  order_.Directory(d);
  start_.clear();
  json_text::AppendNumber(&tail_, d.timeDateStamp);
  haveDirectory_ = true;
}

void CsvListing::StartOfRow(const TableResult& r) {
  if (&r == &expected_ && !start_.empty()) {
    out_.Put(start_);
    return;
  }
  std::string start = path_ + ',' + ResultName(r.result) + ',';
  if (r.message != nullptr) AppendField(&start, r.message, std::strlen(r.message));
  start += ',';
  start += module_;
  start += ',';
  out_.Put(start);
  if (&r == &expected_) start_.swap(start);
}

void CsvListing::Row(const char* name, size_t nameLength, const ExportEntry* e) {
  StartOfRow(expected_);
  char digits[48];
  size_t n = json_text::FormatDecimal(digits, e->ordinal);
  digits[n++] = ',';
  n += json_text::FormatDecimal(digits + n, e->rva);
  digits[n++] = ',';
  out_.Put(digits, n);
  PutField(out_, name, nameLength);
  out_.Put(',');
  if (e->forwarded) PutField(out_, e->forwarder.text, e->forwarder.length);
  out_.Put(tail_);
  if (rowFields_) rowFields_(e, &out_);
  out_.PutLiteral("\r\n");
  anyRow_ = true;
  whole_ = out_.Size();
  out_.MarkWhole();
}

// The name rows all come before the first entry, so the order is known
// from then on.
void CsvListing::SayOrder() {
  if (orderSaid_) return;
  tail_ += ',';
  if (const char* word = NamesSortedWord(order_.State())) tail_ += word;
  orderSaid_ = true;
}

void CsvListing::Entry(const ExportEntry& e) {
  SayOrder();
  if (e.nameCount == 0) {
    Row("", 0, &e);
    return;
  }
  for (uint32_t i = 0; i < e.nameCount; ++i) {
    const ViewString& name = e.names[i].name;
    if (demangler_ == nullptr) {
      Row(name.text, name.length, &e);
      continue;
    }
    // Copied out of the view first: the demangler reads only the program's
    // own memory, and a page lost mid-walk faults in this copy alone.
    name_.assign(name.text, name.length);
    if (demangler_(name_.data(), name_.size(), &demangled_)) {
      Row(demangled_.data(), demangled_.size(), &e);
    } else {
      Row(name_.data(), name_.size(), &e);
    }
  }
}

void CsvListing::Finish(const TableResult& actual) {
  out_.Truncate(whole_);  // a row a fault cut short
  bool same = actual.result == expected_.result && actual.stopped == expected_.stopped;
  if (anyRow_ && same) return;
  SayOrder();
  StartOfRow(actual);
  out_.Put(",,,");
  out_.Put(tail_);
  if (rowFields_) rowFields_(nullptr, &out_);
  out_.PutLiteral("\r\n");
}
