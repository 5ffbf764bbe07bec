// SPDX-License-Identifier: Apache-2.0
// ZKWin32 on Windows: the layer's calls that take a path, over the ...W
// calls of kernel32 (see windows/ZKWin32.h). No state: each call converts
// its path and makes one system call, whose error stays in GetLastError.
//
// The open of a file is ZKWin32CreateFile below: the one place where the
// engine's files are opened on Windows.
#include "ZKWin32.h"

#include <string.h>

namespace zkwin32 {
namespace {

// Below this many UTF-16 units a path goes as it is (CreateDirectoryW takes
// MAX_PATH - 12 at most, the file calls MAX_PATH - 1).
constexpr size_t kPlainPathLimit = MAX_PATH - 12;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool Widen(UINT codePage, DWORD flags, const char* text, std::wstring* wide) {
  wide->clear();
  if (*text == '\0') return true;
  int n = MultiByteToWideChar(codePage, flags, text, -1, nullptr, 0);
  if (n <= 0) return false;
  wide->resize((size_t)n);
  n = MultiByteToWideChar(codePage, flags, text, -1, &(*wide)[0], n);
  if (n <= 0) return false;
  wide->resize((size_t)n - 1);  // without the terminating zero
  return true;
}

bool Narrow(const std::wstring& wide, std::string* utf8) {
  utf8->clear();
  if (wide.empty()) return true;
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), (int)wide.size(), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  utf8->resize((size_t)n);
  return WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), (int)wide.size(), &(*utf8)[0], n, nullptr,
                             nullptr) == n;
}

// The full path of a long one, with the prefix that lifts the limit; the
// path as it is when it has the prefix already or cannot be made full.
std::wstring LongForm(const std::wstring& path) {
  if (path.compare(0, 4, L"\\\\?\\") == 0) return path;
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full((size_t)n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, &full[0], nullptr);
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  if (full.size() >= 2 && IsSeparator(full[0]) && IsSeparator(full[1]))
    return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
  return L"\\\\?\\" + full;
}

}  // namespace

bool PathFromHost(const char* path, std::string* utf8) {
  if (path == nullptr) return false;
  std::wstring wide;
  // As CreateFileA converts: the ANSI code page, unmappable bytes replaced.
  return Widen(CP_ACP, 0, path, &wide) && Narrow(wide, utf8);
}

bool WidePath(const char* path, std::wstring* wide, DWORD* error) {
  if (path == nullptr) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (!Widen(CP_UTF8, MB_ERR_INVALID_CHARS, path, wide)) {
    *error = ERROR_NO_UNICODE_TRANSLATION;
    return false;
  }
  if (wide->size() >= kPlainPathLimit) *wide = LongForm(*wide);
  return true;
}

}  // namespace zkwin32

using zkwin32::WidePath;

extern "C" {

HANDLE ZKWin32CreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE templ) {
  std::wstring wide;
  DWORD error = ERROR_SUCCESS;
  if (!WidePath(path, &wide, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(wide.c_str(), access, share, security, disposition, flags, templ);
}

BOOL ZKWin32CreateDirectory(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
  std::wstring wide;
  DWORD error = ERROR_SUCCESS;
  if (!WidePath(path, &wide, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return CreateDirectoryW(wide.c_str(), security);
}

BOOL ZKWin32GetDiskFreeSpace(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                             LPDWORD freeClusters, LPDWORD totalClusters) {
  std::wstring wide;
  DWORD error = ERROR_SUCCESS;
  if (!WidePath(root, &wide, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return GetDiskFreeSpaceW(wide.c_str(), sectorsPerCluster, bytesPerSector, freeClusters,
                           totalClusters);
}

uint32_t ZKWin32MapPath(const char* path, char* out, uint32_t size) {
  if (path == nullptr || out == nullptr) return 0;
  const size_t n = strlen(path);
  if (n + 1 > size) return 0;
  memcpy(out, path, n + 1);
  return (uint32_t)n;
}

}  // extern "C"
