/* Where Wine's loader ends each forwarded export of the DLLs named on the
 * command line: the oracle for list-exports --resolve. For each DLL it loads
 * it, asks GetProcAddress for every forwarded export by ordinal and by each
 * name, and prints one line per lookup, tab-separated:
 *
 *   DLL  #ORDINAL|NAME  MODULE-FILE-NAME  RVA-HEX     (found)
 *   DLL  #ORDINAL|NAME  -  -                          (the loader failed)
 *   DLL  !  -  -                                      (the DLL did not load)
 *
 * With --only=KEY (a "#N" or a name) just that lookup of the one DLL given:
 * a forwarder cycle takes the whole process down, so such lookups are made
 * in a process of their own. The forwarded exports are found in the loaded
 * image's own export directory. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static void Lookup(const char* dll, HMODULE module, const char* key, LPCSTR what) {
  FARPROC p = GetProcAddress(module, what);
  HMODULE holder = NULL;
  WCHAR file[MAX_PATH];
  if (p == NULL ||
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          (LPCWSTR)p, &holder) ||
      GetModuleFileNameW(holder, file, MAX_PATH) == 0) {
    printf("%s\t%s\t-\t-\n", dll, key);
    return;
  }
  const WCHAR* name = file;
  for (const WCHAR* c = file; *c; ++c) {
    if (*c == L'\\' || *c == L'/') name = c + 1;
  }
  printf("%s\t%s\t%ls\t%lX\n", dll, key, name, (unsigned long)((const char*)p - (const char*)holder));
}

static void Forwarders(const char* dll, const char* only) {
  int length = MultiByteToWideChar(CP_UTF8, 0, dll, -1, NULL, 0);
  WCHAR path[4096];
  if (length <= 0 || length > 4096) return;
  MultiByteToWideChar(CP_UTF8, 0, dll, -1, path, length);
  HMODULE module = LoadLibraryExW(path, NULL, 0);
  if (module == NULL) module = LoadLibraryExW(path, NULL, DONT_RESOLVE_DLL_REFERENCES);
  if (module == NULL) {
    printf("%s\t!\t-\t-\n", dll);
    return;
  }
  const BYTE* base = (const BYTE*)module;
  const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY* entry = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (entry->VirtualAddress == 0) return;
  const IMAGE_EXPORT_DIRECTORY* d = (const IMAGE_EXPORT_DIRECTORY*)(base + entry->VirtualAddress);
  const DWORD* functions = (const DWORD*)(base + d->AddressOfFunctions);
  const DWORD* names = (const DWORD*)(base + d->AddressOfNames);
  const WORD* indices = (const WORD*)(base + d->AddressOfNameOrdinals);
  char key[4096];
  for (DWORD i = 0; i < d->NumberOfFunctions; ++i) {
    DWORD rva = functions[i];
    if (rva < entry->VirtualAddress || rva - entry->VirtualAddress >= entry->Size) continue;
    snprintf(key, sizeof key, "#%lu", (unsigned long)(i + d->Base));
    if (only == NULL || strcmp(only, key) == 0) Lookup(dll, module, key, (LPCSTR)(ULONG_PTR)(WORD)(i + d->Base));
    for (DWORD n = 0; n < d->NumberOfNames; ++n) {
      if (indices[n] != i) continue;
      const char* name = (const char*)(base + names[n]);
      if (only == NULL || strcmp(only, name) == 0) Lookup(dll, module, name, name);
    }
  }
  fflush(stdout);
}

int main(int argc, char** argv) {
  const char* only = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--only=", 7) == 0) {
      only = argv[i] + 7;
    } else {
      Forwarders(argv[i], only);
    }
  }
  return 0;
}
