// wait_window <class> <ms>: exits 0 once a top-level window of that class exists, 1 when
// the time runs out. The wine runner waits with it for the desktop's notification area.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const ULONGLONG end = GetTickCount64() + wcstoul(argv[2], nullptr, 10);
  while (!FindWindowW(argv[1], nullptr)) {
    if (GetTickCount64() >= end) return 1;
    Sleep(50);
  }
  return 0;
}
