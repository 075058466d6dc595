// Fuzz target: --decorate's reading of code on arbitrary bytes. The first
// byte chooses what the rest is: even, the code of a synthesised i386 DLL
// whose exports start at offsets the next bytes give, with two imports to
// jump through; odd, a whole image. Either way the image is examined as
// list-exports examines it, with every exported function read and a .def
// written with the decorations, and every instruction of the bytes is
// decoded where it starts. The buffers are exactly the bytes, so
// AddressSanitizer reports any read past them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "code_image.h"
#include "def_file.h"
#include "export_table.h"
#include "inspection.h"
#include "stdcall_bytes.h"
#include "stdcall_resolve.h"
#include "x86_decode.h"

namespace {

void Fail(const char* what, size_t size) {
  std::fprintf(stderr, "decorate: %s (input of %zu bytes)\n", what, size);
  std::abort();
}

void NoClear(void*) {}
void NoLine(void*, const char*, size_t) {}
void NoFailure(void*, const char*) {}
bool NoFile(const std::string&, ExportVisitor*) { return false; }

void Examine(const std::vector<uint8_t>& image, size_t size) {
  gInspection.ViewBase = image.data();
  gInspection.ViewSize = image.size();
  StdcallResolver resolver("C:\\fuzz\\input.dll", {}, &NoFile);
  ExportTable table;
  CodeFactsRecorder recorder(&table, resolver.main(), resolver.work());
  OutputSink sink{nullptr, &NoClear, &NoLine, &NoFailure};
  ExamineView(sink, &recorder);
  for (const auto& [ordinal, f] : resolver.main()->byOrdinal) {
    if ((f.convention == Convention::kUndecided) != (f.why != nullptr)) Fail("a reason without undecided", size);
    if (f.convention == Convention::kImport && f.importName.empty() && f.importOrdinal == 0) {
      Fail("an import without a name or ordinal", size);
    }
  }
  std::string def;
  AppendDef(&def, ModelOf(table), resolver.main()->analysed ? &resolver : nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);
  for (size_t at = 0; at < rest.size(); ++at) {
    X86Insn insn = DecodeX86(rest.data() + at, rest.size() - at, static_cast<uint32_t>(at));
    if (insn.length > rest.size() - at || insn.length > 15) Fail("an instruction past the bytes", size);
    if ((insn.flow == X86Flow::kInvalid) != (insn.length == 0)) Fail("a length for no instruction", size);
  }
  if (data[0] % 2 == 1) {
    Examine(rest, size);
    return 0;
  }
  testing_pe::CodeImageRecipe recipe;
  size_t entries = rest.size() < 8 ? 0 : 4;
  recipe.code.assign(rest.begin() + static_cast<std::ptrdiff_t>(2 * entries), rest.end());
  if (recipe.code.size() > testing_pe::kCodeRoom) recipe.code.resize(testing_pe::kCodeRoom);
  recipe.exports.push_back({"F0", 0, ""});
  for (size_t i = 0; i < entries; ++i) {
    uint32_t offset = static_cast<uint32_t>(rest[2 * i] | rest[2 * i + 1] << 8) % testing_pe::kCodeRoom;
    recipe.exports.push_back({"F" + std::to_string(i + 1), offset, ""});
  }
  recipe.imports = {{"a.dll", "One"}, {"b.dll", "Two"}};
  Examine(testing_pe::BuildCodeImage(recipe), size);
  return 0;
}
