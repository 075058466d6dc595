#include "demangle.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "llvm/Demangle/Demangle.h"

// libstdc++'s demangler with its output handed over in pieces: the same code
// and options as abi::__cxa_demangle, but the caller sees the text grow and
// can stop it (abi::__cxa_demangle would build all of it first).
extern "C" int __gcclibcxx_demangle_callback(const char* mangled,
                                             void (*callback)(const char*, size_t, void*),
                                             void* opaque);

namespace {

struct GnuText {
  char bytes[kDemangleOutputLimit];
  size_t used;
  std::jmp_buf stop;
};

GnuText gGnu;

// Called from inside the demangler, which is C and keeps its state on the
// stack, so leaving it by longjmp leaves nothing behind.
void TakeGnuPiece(const char* piece, size_t length, void* opaque) {
  GnuText& text = *static_cast<GnuText*>(opaque);
  if (length > sizeof text.bytes - text.used) std::longjmp(text.stop, 1);
  std::memcpy(text.bytes + text.used, piece, length);
  text.used += length;
}

// No object with a destructor lives in this frame, as longjmp requires.
bool RunGnuDemangler(const char* name) {
  gGnu.used = 0;
  if (setjmp(gGnu.stop) != 0) return false;
  return __gcclibcxx_demangle_callback(name, &TakeGnuPiece, &gGnu) == 0;
}

// libstdc++'s demangler writes four standard substitutions short
// ("std::string"); c++filt writes them in full, as the source spells the
// type, and so do we. A short form can only come from its substitution:
// these are typedefs, which never appear in a mangled name.
struct Expansion {
  const char* shortForm;
  size_t shortLength;
  const char* full;
};
const Expansion kExpansions[] = {
    {"std::string", 11, "std::basic_string<char, std::char_traits<char>, std::allocator<char> >"},
    {"std::istream", 12, "std::basic_istream<char, std::char_traits<char> >"},
    {"std::ostream", 12, "std::basic_ostream<char, std::char_traits<char> >"},
    {"std::iostream", 13, "std::basic_iostream<char, std::char_traits<char> >"},
};

bool IsNamePart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void AppendExpanded(std::string* out, const char* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    const Expansion* match = nullptr;
    if (text[i] == 's' && (i == 0 || (!IsNamePart(text[i - 1]) && text[i - 1] != ':'))) {
      for (const Expansion& e : kExpansions) {
        size_t end = i + e.shortLength;
        if (end <= length && std::memcmp(text + i, e.shortForm, e.shortLength) == 0 &&
            (end == length || !IsNamePart(text[end]))) {
          match = &e;
          break;
        }
      }
    }
    if (match != nullptr) {
      out->append(match->full);
      i += match->shortLength;
      // The demangler puts a space between two closing brackets; the short
      // form ended in a letter, so it had no reason to.
      if (i < length && text[i] == '>') out->push_back(' ');
    } else {
      out->push_back(text[i++]);
    }
  }
}

bool DemangleGnu(const std::string& name, std::string* out) {
  if (!RunGnuDemangler(name.c_str())) return false;
  AppendExpanded(out, gGnu.bytes, gGnu.used);
  return out->size() <= kDemangleOutputLimit;
}

bool DemangleMsvc(const std::string& name, std::string* out) {
  size_t read = 0;
  int status = llvm::demangle_unknown_error;
  char* text = llvm::microsoftDemangle(name.c_str(), &read, nullptr, nullptr, &status);
  // LLVM's parser leaves the closing '@' of a vftable's or vbtable's "for"
  // list unread and llvm-undname prints the text all the same; anything
  // else left unread would be hidden by the text, so the name stays raw.
  size_t unread = read <= name.size() ? name.size() - read : name.size();
  bool ok = status == llvm::demangle_success && text != nullptr &&
            (unread == 0 || (unread == 1 && name.back() == '@'));
  if (ok) {
    size_t length = std::strlen(text);
    ok = length <= kDemangleOutputLimit;
    if (ok) out->assign(text, length);
  }
  std::free(text);
  return ok;
}

}  // namespace

Decoration DecorationOf(const char* name, size_t length) {
  if (length >= 1 && name[0] == '?') return Decoration::kMsvc;
  if (length >= 2 && name[0] == '_' && name[1] == 'Z') return Decoration::kGnu;
  return Decoration::kNone;
}

bool Demangle(const char* name, size_t length, std::string* out) {
  out->clear();
  Decoration kind = DecorationOf(name, length);
  if (kind == Decoration::kNone || length > kDemangleInputLimit) return false;
  if (std::memchr(name, 0, length) != nullptr) return false;
  std::string terminated(name, length);
  bool ok = kind == Decoration::kGnu ? DemangleGnu(terminated, out) : DemangleMsvc(terminated, out);
  if (!ok) out->clear();
  return ok;
}
