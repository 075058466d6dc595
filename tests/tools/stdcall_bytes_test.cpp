// --decorate's decoder and its reading of functions, on instructions and
// small synthesised DLLs; the agreement with mingw-w64's import libraries on
// Wine's DLLs is tests/console/decorate_accuracy.py.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "code_image.h"
#include "def_file.h"
#include "export_table.h"
#include "inspection.h"
#include "stdcall_bytes.h"
#include "stdcall_resolve.h"
#include "temp_folder.h"
#include "x86_decode.h"

namespace {

using testing_pe::BuildCodeImage;
using testing_pe::CodeAddress;
using testing_pe::CodeExport;
using testing_pe::CodeImageRecipe;
using testing_pe::ImportSlotAddress;

// Turns pairs of hex digits into bytes, skipping spaces between them. A pair must not be split by
// a space, and a single digit left at the end is dropped, since the loop needs two characters to
// go on.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// Overwrites four bytes that must already be there, lowest byte first, as i386 stores
// displacements and addresses. The cases write zeros in the hex text and patch them here once the
// target is known.
void PutLe32(std::vector<uint8_t>* code, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*code)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Lengths as objdump -D -m i386 gives them.
struct LengthCase {
  const char* hex;
  // 0 goes with kInvalid: what cannot be decoded has no length.
  uint8_t length;
  X86Flow flow;
};

// The 0f 0b entry with a 64 prefix shows that prefixes count towards the length without changing
// the flow. The last entry fails because its run of 66 prefixes makes it longer than the 15 bytes
// x86 allows.
const LengthCase kLengths[] = {
    {"55", 1, X86Flow::kNext},
    {"89 e5", 2, X86Flow::kNext},
    {"8b 45 08", 3, X86Flow::kNext},
    {"c2 08 00", 3, X86Flow::kRet},
    {"c3", 1, X86Flow::kRet},
    {"8b 44 24 04", 4, X86Flow::kNext},
    {"e8 00 00 00 00", 5, X86Flow::kCall},
    {"e9 fb ff ff ff", 5, X86Flow::kJump},
    {"eb fe", 2, X86Flow::kJump},
    {"74 05", 2, X86Flow::kBranch},
    {"0f 84 00 01 00 00", 6, X86Flow::kBranch},
    {"ff 25 10 20 30 40", 6, X86Flow::kJumpIndirect},
    {"ff 24 85 00 10 00 10", 7, X86Flow::kJumpIndirect},
    {"ff 15 aa bb cc dd", 6, X86Flow::kCallIndirect},
    {"ff e0", 2, X86Flow::kJumpIndirect},
    {"8d 64 24 04", 4, X86Flow::kNext},
    {"83 e4 f0", 3, X86Flow::kNext},
    {"81 ec 00 01 00 00", 6, X86Flow::kNext},
    {"66 c7 45 0c 34 12", 6, X86Flow::kNext},
    {"f3 0f 6f 44 24 10", 6, X86Flow::kNext},
    {"c5 f8 77", 3, X86Flow::kNext},
    {"c4 e2 7d 18 00", 5, X86Flow::kNext},
    {"0f b6 4c 24 08", 5, X86Flow::kNext},
    {"68 ef be ad de", 5, X86Flow::kNext},
    {"cc", 1, X86Flow::kTrap},
    {"0f 0b", 2, X86Flow::kTrap},
    {"64 0f 0b", 3, X86Flow::kTrap},
    {"f4", 1, X86Flow::kTrap},
    {"e2 fc", 2, X86Flow::kBranch},
    {"a1 00 00 00 10", 5, X86Flow::kNext},
    {"c8 10 00 00", 4, X86Flow::kNext},
    {"ca 04 00", 3, X86Flow::kFarRet},
    {"0f 1f 84 00 00 00 00 00", 8, X86Flow::kNext},
    {"66 0f 1f 44 00 00", 6, X86Flow::kNext},
    {"dd 5c 24 08", 4, X86Flow::kNext},
    {"6b c0 0c", 3, X86Flow::kNext},
    {"f6 c1 01", 3, X86Flow::kNext},
    {"f7 c1 00 00 00 80", 6, X86Flow::kNext},
    {"0f a4 c2 08", 4, X86Flow::kNext},
    {"0f 3a 0f c1 08", 5, X86Flow::kNext},
    // no instruction: cut short, an opcode this mode lacks, bound with a register, far call
    {"e8 00 00", 0, X86Flow::kInvalid},
    {"0f 04", 0, X86Flow::kInvalid},
    {"62 c0", 0, X86Flow::kInvalid},
    {"9a 11 22 33 44 55 66", 0, X86Flow::kInvalid},
    {"66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", 0, X86Flow::kInvalid},
};

TEST(X86Decode, MeasuresInstructionsAsObjdumpDoes) {
  for (const LengthCase& c : kLengths) {
    std::vector<uint8_t> bytes = Hex(c.hex);
    X86Insn insn = DecodeX86(bytes.data(), bytes.size(), 0x1000);
    EXPECT_EQ(insn.length, c.length) << c.hex;
    EXPECT_EQ(insn.flow, c.flow) << c.hex;
  }
}

TEST(X86Decode, NeverReadsPastWhatIsThere) {
  // Every prefix of every case: an instruction longer than the bytes given is
  // no instruction, and none is longer than the bytes.
  for (const LengthCase& c : kLengths) {
    std::vector<uint8_t> bytes = Hex(c.hex);
    // Starts at 0, so the decoder is also given no bytes at all.
    for (size_t n = 0; n < bytes.size(); ++n) {
      // A vector of exactly n bytes, not the whole one with a smaller count, so that the rest of
      // the instruction is not there to be read.
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      X86Insn insn = DecodeX86(cut.data(), cut.size(), 0);
      EXPECT_LE(insn.length, n) << c.hex << " cut to " << n;
      // Entries that are invalid when whole have length 0 and never get here; for them only the
      // bound on the length is checked.
      if (n < c.length) {
        EXPECT_EQ(insn.flow, X86Flow::kInvalid) << c.hex << " cut to " << n;
      }
    }
  }
}

// One function at code offset 0, and whatever else the case puts after it.
struct FunctionCase {
  const char* what;
  std::vector<uint8_t> code;
  Convention convention;
  // Argument bytes the decorated name would carry. For fastcall that is the stack bytes popped
  // plus 4 for each register argument; for cdecl and a plain ret it is 0.
  uint32_t bytes;
  // The reason expected when the convention is undecided, and null when it is decided.
  const char* why;
};

// Places `then` at `offset` behind `first`, filling the gap with int3 so that code running into it
// meets a trap. Calls must go in ascending offsets: a `first` longer than `offset` would be cut by
// the resize. An empty `then` only pads.
std::vector<uint8_t> At(std::vector<uint8_t> first, size_t offset, const std::vector<uint8_t>& then) {
  first.resize(offset, 0xCC);
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Each case is a function at offset 0 with the verdict expected of it. The evidence is what the
// returns pop, which arguments are read from the stack, and whether ecx or edx is read before it
// is written.
std::vector<FunctionCase> FunctionCases() {
  std::vector<FunctionCase> cases;
  cases.push_back({"ret 8 after a frame", Hex("55 89 e5 8b 45 08 5d c2 08 00"), Convention::kStdcall, 8, nullptr});
  // mov eax,[esp+4] reads the first argument, and the plain ret leaves it for the caller to pop:
  // together that means cdecl.
  cases.push_back({"an argument read, plain ret", Hex("8b 44 24 04 c3"), Convention::kCdecl, 0, nullptr});
  // Two pushes put the return address at ebp+8, so [ebp+0xc] is the first argument. A reader that
  // assumed the usual single push would take it for the second.
  cases.push_back({"an argument read through ebp after pushes", Hex("53 55 89 e5 8b 45 0c 5d 5b c3"),
                   Convention::kCdecl, 0, nullptr});
  // Without an argument read, a plain ret fits both a cdecl function and a stdcall one with no
  // arguments, hence a verdict of its own.
  cases.push_back({"plain ret, no argument", Hex("31 c0 c3"), Convention::kPlainRet, 0, nullptr});
  // [ebp-4] lies below the saved ebp, in the room made by sub esp,8, so reading it says nothing
  // about arguments.
  cases.push_back({"a local of the frame is no argument", Hex("55 89 e5 83 ec 08 8b 45 fc c9 c3"),
                   Convention::kPlainRet, 0, nullptr});
  // lea ecx,[esp+4]; and esp,-16; push [ecx-4]; push ebp; mov ebp,esp; push ecx;
  // mov eax,[ecx+4]; pop ecx; pop ebp; lea esp,[ecx-4]; ret 4
  cases.push_back({"a realigned frame read through ecx",
                   Hex("8d 4c 24 04 83 e4 f0 ff 71 fc 55 89 e5 51 8b 41 04 59 5d 8d 61 fc c2 04 00"),
                   Convention::kStdcall, 4, nullptr});
  // ecx and edx count 4 bytes each and ret 4 pops 4 more: 12.
  cases.push_back({"ecx and edx read first, ret 4", Hex("89 c8 01 d0 c2 04 00"), Convention::kFastcall, 12, nullptr});
  cases.push_back({"ecx read first, plain ret", Hex("8b 01 c3"), Convention::kFastcall, 4, nullptr});
  // ecx is loaded from [esp+4] first, so the later read through it sees the function's own value
  // and not one from the caller.
  cases.push_back({"ecx written before it is read", Hex("8b 4c 24 04 8b 01 c2 04 00"), Convention::kStdcall, 4,
                   nullptr});
  // setne dl writes only the low byte, yet the read of dl that follows must not count as a
  // register argument.
  cases.push_back({"a byte of edx set before edx is read", Hex("0f 95 c2 88 d0 c2 04 00"), Convention::kStdcall, 4,
                   nullptr});
  // cmp dword [esp+4],0; je +4; mov al,1; ret 4 ... : both arms ret 4
  cases.push_back({"both arms of a branch", Hex("83 7c 24 04 00 74 05 b0 01 c2 04 00 31 c0 c2 04 00"),
                   Convention::kStdcall, 4, nullptr});
  // je +3 skips the ret 4 and lands on the ret 8. No single byte count holds for both arms, so
  // neither is chosen.
  cases.push_back({"arms that pop differently", Hex("83 7c 24 04 00 74 03 c2 04 00 c2 08 00"),
                   Convention::kUndecided, 0, kReturnsDisagree});
  // push 1; call +0x100 (a loop that never ends); and a ret 4 after the call
  // that belongs to the next function
  {
    std::vector<uint8_t> code = At(Hex("6a 01 e8 00 00 00 00 c2 04 00"), 0x100, Hex("eb fe"));
    // The call starts at offset 2 and ends at 7, and its displacement counts from its end: 0x100 -
    // 7 reaches the loop at 0x100. The ret 4 at offset 7 must not be used.
    PutLe32(&code, 3, 0x100 - 7);
    cases.push_back({"a call of a function that never returns", code, Convention::kUndecided, 0, kNeverReturns});
  }
  {
    std::vector<uint8_t> code = At(Hex("e8 00 00 00 00 c2 08 00"), 0x100, Hex("31 c0 c3"));
    // The callee at 0x100 has a plain ret, so reading goes on after the call and the caller's own
    // ret 8 decides.
    PutLe32(&code, 1, 0x100 - 5);
    cases.push_back({"a call that returns", code, Convention::kStdcall, 8, nullptr});
  }
  {
    std::vector<uint8_t> code = At(Hex("e9 00 00 00 00"), 0x100, Hex("c2 0c 00"));
    // A jump leaves the return address where it was, so the ret 12 at the target pops this
    // function's arguments and gives its byte count.
    PutLe32(&code, 1, 0x100 - 5);
    cases.push_back({"a tail jump into another function", code, Convention::kStdcall, 12, nullptr});
  }
  {
    // mov eax,[esp+4]; cmp eax,1; ja default; jmp [eax*4+table]; arms ret 8
    std::vector<uint8_t> code = Hex("8b 44 24 04 83 f8 01 77 20 ff 24 85 00 00 00 00");
    // The table's address is patched into the jmp's last four bytes, at offset 12. The ja ends at
    // offset 9 and skips 0x20, so the default arm belongs at 0x29.
    PutLe32(&code, 12, CodeAddress(0x40));
    code = At(code, 0x29, Hex("c2 08 00"));
    code = At(code, 0x30, Hex("c2 08 00 c2 08 00"));
    code = At(code, 0x40, {});
    // cmp eax,1 with ja lets only the indexes 0 and 1 through, so the table has two entries of 4
    // bytes, 0x40 to 0x48. They point at the two ret 8 at 0x30 and 0x33.
    code.resize(0x48, 0);
    PutLe32(&code, 0x40, CodeAddress(0x30));
    PutLe32(&code, 0x44, CodeAddress(0x33));
    cases.push_back({"a jump table bounded by cmp and ja", code, Convention::kStdcall, 8, nullptr});
  }
  {
    std::vector<uint8_t> code = Hex("8b 44 24 04 ff 24 85 00 00 00 00");
    // The same kind of jump with no compare before it: nothing tells how many entries the table
    // has, so its arms cannot be listed.
    PutLe32(&code, 7, CodeAddress(0x40));
    cases.push_back({"a jump table without a bound", code, Convention::kUndecided, 0, kUnboundedJumpTable});
  }
  cases.push_back({"a jump through a register", Hex("8b 44 24 04 ff e0"), Convention::kUndecided, 0, kRegisterJump});
  cases.push_back({"bytes that are no instruction", Hex("0f 04"), Convention::kUndecided, 0, kUnreadableCode});
  {
    // code that runs off the end of the section
    std::vector<uint8_t> code(testing_pe::kCodeRoom, 0x90);
    // The code room is filled with nop from end to end, so no return comes before the section's
    // end.
    cases.push_back({"code that runs off its section", code, Convention::kUndecided, 0, kUnreadableCode});
  }
  {
    // a function that calls itself forever deep: each call returns to a ret 4
    std::vector<uint8_t> code = Hex("e8 fb ff ff ff c2 04 00");
    // The displacement is -5 and the call is 5 bytes long, so it targets its own start. The
    // analysis must neither recurse without end nor take the call for one that never returns: the
    // ret 4 decides.
    cases.push_back({"a call of itself", code, Convention::kStdcall, 4, nullptr});
  }
  cases.push_back({"int3 alone", Hex("cc"), Convention::kUndecided, 0, kNeverReturns});
  // Unlike the int3 alone above, this trap has a ret behind it, so reading goes on past it.
  cases.push_back({"int3 then ret: a breakpoint that returns", Hex("cc c3"), Convention::kPlainRet, 0, nullptr});
  // lea ecx,[esp+4]; and esp,-16; push [ecx-4]; push ebp; mov ebp,esp; push ecx;
  // add ecx,4; mov eax,[ecx-4]; pop ecx; pop ebp; lea esp,[ecx-4]; ret
  cases.push_back({"a realigned frame's register moved by add",
                   Hex("8d 4c 24 04 83 e4 f0 ff 71 fc 55 89 e5 51 83 c1 04 8b 41 fc 59 5d 8d 61 fc c3"),
                   Convention::kCdecl, 0, nullptr});
  {
    // push 0; call [slot 0]; then padding and the next function's ret 4
    std::vector<uint8_t> code = Hex("6a 00 ff 15 00 00 00 00 90 8d 76 00 c2 04 00");
    PutLe32(&code, 4, ImportSlotAddress(0));
    // The callee's code is not in this image, so what follows the call is the evidence: a nop and
    // a lea esi,[esi+0] that does nothing are padding, which means the call does not come back and
    // the ret 4 is another function's.
    cases.push_back({"a call into another DLL that padding follows", code, Convention::kUndecided, 0,
                     kNeverReturns});
    std::vector<uint8_t> goesOn = Hex("6a 00 ff 15 00 00 00 00 c2 04 00");
    PutLe32(&goesOn, 4, ImportSlotAddress(0));
    // The same call with the ret 4 directly behind it: no padding, so the call is taken to return.
    cases.push_back({"a call into another DLL that code follows", goesOn, Convention::kStdcall, 4, nullptr});
  }
  // mov eax,[esp+4]; mov [eax],ebx; mov [eax+4],ecx; mov [eax+8],edx; ret 4
  cases.push_back({"registers saved into memory are no register arguments",
                   Hex("8b 44 24 04 89 18 89 48 04 89 50 08 c2 04 00"), Convention::kStdcall, 4, nullptr});
  return cases;
}

// Builds an image around each case and analyses it from its first code byte. The import is in all
// the images, though only the cases that call through slot 0 use it.
TEST(StdcallBytes, ReadsEachFunctionToItsReturns) {
  for (const FunctionCase& c : FunctionCases()) {
    CodeImageRecipe recipe;
    recipe.code = c.code;
    recipe.exports = {{"F", 0, ""}};
    recipe.imports = {{"other.dll", "Exit"}};
    std::vector<uint8_t> image = BuildCodeImage(recipe);
    CodeAnalysis analysis;
    ASSERT_TRUE(PrepareCodeAnalysis(View{image.data(), image.size()}, &analysis)) << c.what;
    CodeFacts f = AnalyseFunction(&analysis, testing_pe::kCodeRva);
    EXPECT_EQ(f.convention, c.convention) << c.what;
    EXPECT_EQ(f.bytes, c.bytes) << c.what;
    // Compares the text, and takes two null pointers as equal, which is what the decided cases
    // need.
    EXPECT_STREQ(f.why, c.why) << c.what;
  }
}

// The frame is set up and undone before the jump, so the stack is as the caller left it and the
// import's convention is this function's too. The result names the import instead of giving a byte
// count.
TEST(StdcallBytes, ATailJumpThroughTheImportTableNamesTheImport) {
  CodeImageRecipe recipe;
  recipe.code = Hex("8b ff 55 89 e5 5d ff 25 00 00 00 00");  // mov edi,edi; push ebp; mov ebp,esp; pop ebp; jmp [slot]
  // Slot 1 is the second import, so an answer that just took the first one would fail.
  PutLe32(&recipe.code, 8, ImportSlotAddress(1));
  recipe.exports = {{"F", 0, ""}};
  recipe.imports = {{"first.dll", "One"}, {"kernelbase.dll", "GetThing"}};
  std::vector<uint8_t> image = BuildCodeImage(recipe);
  CodeAnalysis analysis;
  ASSERT_TRUE(PrepareCodeAnalysis(View{image.data(), image.size()}, &analysis));
  CodeFacts f = AnalyseFunction(&analysis, testing_pe::kCodeRva);
  EXPECT_EQ(f.convention, Convention::kImport);
  EXPECT_EQ(f.importModule, "kernelbase.dll");
  EXPECT_EQ(f.importName, "GetThing");
}

// The code is a plain ret 4 that i386 analysis could read, so only the changed Machine field can
// make the preparation fail.
TEST(StdcallBytes, OnlyI386ImagesAreRead) {
  CodeImageRecipe recipe;
  recipe.code = Hex("c2 04 00");
  recipe.exports = {{"F", 0, ""}};
  std::vector<uint8_t> image = BuildCodeImage(recipe);
  image[0x84] = 0x64;  // Machine 0x8664
  image[0x85] = 0x86;
  CodeAnalysis analysis;
  EXPECT_FALSE(PrepareCodeAnalysis(View{image.data(), image.size()}, &analysis));
}

// Through the core's inspection of real files, as list-exports does.
std::string gPath;
// Set by the sink's Failed callback and cleared by ExamineFile before each inspection.
bool gFailed = false;
// The callback takes no parameters, so the path has to reach it through gPath.
bool TakePath() {
  PutFilePath(gPath.c_str(), gPath.size());
  return true;
}
// The text an inspection would show is dropped; these tests look only at what the visitor collects
// and at whether Failed was called.
void NoClear(void*) {}
void NoLine(void*, const char*, size_t) {}
void Failed(void*, const char*) { gFailed = true; }

// Inspects one file and hands its exports to `visitor`. gPath must be set before InspectFileWith,
// which gets the path by calling TakePath, and failure comes back only through gFailed. The
// resolver is given this same function to open the DLLs it follows.
bool ExamineFile(const std::string& path, ExportVisitor* visitor) {
  gPath = path;
  gFailed = false;
  OutputSink sink{nullptr, &NoClear, &NoLine, &Failed};
  InspectFileWith(sink, &TakePath, visitor);
  return !gFailed;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this function: the
// calling test goes on.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// One export for each way a name can be settled or left open, checked through the whole .def text.
// The recorder fills the table and the resolver's facts about main.dll first; AppendDef then asks
// the resolver about each export.
TEST(StdcallResolve, FollowsForwardersAndImportsIntoTheDllsTheyName) {
  testing_pe::TempFolder folder;
  // other.dll (found without regard to case): Target ret 12, Other fastcall.
  CodeImageRecipe other;
  other.moduleName = "other.dll";
  other.code = At(Hex("c2 0c 00"), 0x10, Hex("8b 01 c3"));
  // Again forwards to main.Loop, which forwards back to other.Again: a circle that only the limit
  // on the chain's length ends.
  other.exports = {{"Target", 0, ""}, {"Other", 0x10, ""}, {"Again", 0, "main.Loop"}};
  folder.Write("OTHER.DLL", BuildCodeImage(other));

  CodeImageRecipe main;
  main.moduleName = "main.dll";
  // Offset 0 jumps through import slot 0, 0x10 is ret 8, 0x20 reads an argument and has a plain
  // ret, and 0x30 is a loop that never ends.
  main.code = At(Hex("ff 25 00 00 00 00"), 0x10, Hex("c2 08 00"));
  PutLe32(&main.code, 2, ImportSlotAddress(0));
  main.code = At(main.code, 0x20, Hex("8b 44 24 04 c3"));
  main.code = At(main.code, 0x30, Hex("eb fe"));
  // The nameless export and the C++ one share Std's code at 0x10, so all three pop 8 bytes. What
  // differs is the spelling: ord8@8 gets the suffix, while the mangled name is kept as it is, in
  // quotes.
  main.exports = {{"Thunk", 0, ""},          {"Std", 0x10, ""},           {"Cd", 0x20, ""},
                  {"Stub", 0x30, ""},        {"Fwd", 0, "other.Target"},  {"Gone", 0, "missing.Thing"},
                  {"Loop", 0, "other.Again"}, {"", 0x10, ""},             {"?cxx@@YGXH@Z", 0x10, ""}};
  main.imports = {{"other.dll", "Other"}};
  const std::string mainPath = folder.Write("main.dll", BuildCodeImage(main));

  StdcallResolver resolver(mainPath, {}, &ExamineFile);
  ExportTable table;
  CodeFactsRecorder recorder(&table, resolver.main(), resolver.work());
  ASSERT_TRUE(ExamineFile(mainPath, &recorder));
  ASSERT_TRUE(resolver.main()->analysed);
  std::string def;
  // Rebuilds() holds although three exports are undecided: those are written under their plain
  // names with the reason in a comment above.
  EXPECT_TRUE(AppendDef(&def, ModelOf(table), &resolver).Rebuilds());
  // Thunk takes its answer from other.dll's Other, which reads ecx alone: fastcall with 4 bytes,
  // spelled @Thunk@4. Fwd gets 12 from Target's ret 0x0c.
  EXPECT_EQ(def,
            "; machine 0x14C (i386)\n"
            "LIBRARY main.dll\n"
            "EXPORTS\n"
            "  @Thunk@4 @1\n"
            "  Std@8 @2\n"
            "  Cd @3\n"
            "; cannot decide: never returns\n"
            "  Stub @4\n"
            "  Fwd@12 = other.Target @5\n"
            "; cannot decide: forwards to missing, which is not found beside the file or in a --search folder\n"
            "  Gone = missing.Thing @6\n"
            "; cannot decide: a chain of forwarders longer than 8\n"
            "  Loop = other.Again @7\n"
            "  ord8@8 @8 NONAME\n"
            "  \"?cxx@@YGXH@Z\" @9\n");
  // Stub, Gone and Loop.
  EXPECT_EQ(resolver.undecided(), 3u);
}

// other.dll lies only in a subfolder, which is not searched unless it is named. The first round
// proves that, so the answer in the second can come only from the search folder.
TEST(StdcallResolve, LooksInTheSearchFoldersAfterTheFilesOwn) {
  testing_pe::TempFolder folder;
  CodeImageRecipe other;
  other.moduleName = "other.dll";
  other.code = Hex("c2 10 00");
  other.exports = {{"Target", 0, ""}};
  const std::string elsewhere = folder.PathOf("elsewhere");
  std::error_code made;
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(elsewhere), made)) << made.message();
  WriteFile(std::filesystem::u8path(elsewhere + "/other.dll").string(), BuildCodeImage(other));
  CodeImageRecipe main;
  main.exports = {{"Fwd", 0, "other.Target"}};
  const std::string mainPath = folder.Write("main.dll", BuildCodeImage(main));

  for (bool search : {false, true}) {
    // A new resolver for each round, so nothing found or missed in one carries over to the other.
    StdcallResolver resolver(mainPath, search ? std::vector<std::string>{elsewhere} : std::vector<std::string>{},
                             &ExamineFile);
    ExportTable table;
    CodeFactsRecorder recorder(&table, resolver.main(), resolver.work());
    ASSERT_TRUE(ExamineFile(mainPath, &recorder));
    CallDecoration d = resolver.For(1);
    EXPECT_EQ(d.convention, search ? Convention::kStdcall : Convention::kUndecided) << search;
    // ret 0x10 in Target pops 16 bytes; an undecided export reports 0.
    EXPECT_EQ(d.bytes, search ? 16u : 0u) << search;
  }
}

}  // namespace
