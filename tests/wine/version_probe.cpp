// Prints what a program's resources say of it, one "key: value" a line: the version
// block's strings, its fixed file version, and whether its manifest makes UTF-8 the
// active code page and the program long-path aware.
//   version_probe PROGRAM
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The first call only measures and the second fills. With the length given, no terminator is
// counted or written; a length of 0 makes both calls return 0 and yields an empty string.
std::string narrow(const wchar_t* s, size_t len) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: version_probe PROGRAM\n");
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  std::vector<char> block(size);
  if (size == 0 || !GetFileVersionInfoW(argv[1], 0, size, block.data())) {
    std::printf("no version block\n");
    return 1;
  }
  for (const wchar_t* key : {L"ProductName", L"FileDescription", L"FileVersion", L"ProductVersion",
                             L"OriginalFilename"}) {
    // Only this one string table is looked up, so a program that keeps its strings under another
    // prints empty values.
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    wchar_t* text = nullptr;
    UINT len = 0;
    std::string value;
    if (VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&text), &len) && len > 0) {
      // The reported length takes in the terminating null, so the text is cut at the first null
      // and never read past the block.
      value = narrow(text, wcsnlen(text, len));
    }
    std::printf("%s: %s\n", narrow(key, wcslen(key)).c_str(), value.c_str());
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && len >= sizeof *fixed) {
    // Each DWORD packs two 16-bit parts, high word first: 0x00010002 prints as 1.2.
    std::printf("fixed: %u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwFileVersionMS)}, unsigned{LOWORD(fixed->dwFileVersionMS)},
                unsigned{HIWORD(fixed->dwFileVersionLS)}, unsigned{LOWORD(fixed->dwFileVersionLS)});
  }
  std::string manifest;
  // Mapped as data, the program runs none of its code.
  if (HMODULE m = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
    if (HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
      if (HGLOBAL g = LoadResource(m, r)) {
        // Copied out here because the resource's memory goes with FreeLibrary.
        manifest.assign(static_cast<const char*>(LockResource(g)), SizeofResource(m, r));
      }
    }
    FreeLibrary(m);
  }
  // A plain text search: the opening tag may carry attributes, but "> UTF-8 <" with spaces gives
  // no, as does an absent manifest.
  std::printf("utf-8 code page: %s\n",
              manifest.find("<activeCodePage") != std::string::npos && manifest.find(">UTF-8</activeCodePage>") !=
                      std::string::npos
                  ? "yes"
                  : "no");
  std::printf("long paths: %s\n", manifest.find(">true</longPathAware>") != std::string::npos ? "yes" : "no");
  return 0;
}
