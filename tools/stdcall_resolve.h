// --decorate: each export's decoration for a 32-bit import library, from the
// code of the image (stdcall_bytes.h) and, for a forwarder or a tail jump
// through the import address table, from the code of the DLL it lands in.
// Those DLLs are looked for, by file name without regard to case, in the
// folder of the image, then in each --search folder in the order given;
// chains are followed for a bounded number of hops and files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "def_file.h"
#include "stdcall_bytes.h"

struct CallDecoration {
  Convention convention = Convention::kUndecided;  // kStdcall, kCdecl, kFastcall or kUndecided
  uint32_t bytes = 0;
  std::string why;  // kUndecided: why
};

// Walks the file at `path` with `visitor` (the whole table); false when the
// file could not be read whole.
using ExamineImageFn = bool (*)(const std::string& path, ExportVisitor* visitor);

class StdcallResolver final : public DefDecorator {
 public:
  StdcallResolver(const std::string& imagePath, std::vector<std::string> searchFolders, ExamineImageFn examine);
  // The image's own facts, as its walk recorded them.
  ImageCodeFacts* main() { return &main_; }
  CodeAnalysis* work() { return &work_; }

  CallDecoration For(uint32_t ordinal);

  // DefDecorator
  void Decorate(uint32_t ordinal, bool data, std::string_view name, std::string* symbol, std::string* note) override;

  size_t undecided() const { return undecided_; }
  size_t decided() const { return decided_; }

 private:
  CallDecoration Resolve(const ImageCodeFacts& facts, uint32_t ordinal, unsigned hops);
  CallDecoration Land(const std::string& module, const std::string& name, uint32_t ordinal, bool byOrdinal,
                  unsigned hops, const std::string& what);
  const ImageCodeFacts* Load(const std::string& module);
  std::string Find(const std::string& file);

  std::string folder_;
  std::vector<std::string> search_;
  ExamineImageFn examine_;
  ImageCodeFacts main_;
  CodeAnalysis work_;
  std::map<std::string, std::unique_ptr<ImageCodeFacts>> loaded_;     // by lower-case file name; null: not found
  std::map<std::string, std::map<std::string, std::string>> folders_;  // folder -> lower-case name -> path
  std::map<uint32_t, CallDecoration> memo_;
  size_t undecided_ = 0, decided_ = 0;
};
