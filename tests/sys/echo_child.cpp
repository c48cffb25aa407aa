// A small Windows program for the process tests to start: it shows what it was given (its
// arguments as the C runtime split them, its environment, its working directory, its input) and
// ends as it is told. No shell is involved anywhere.
//   echo_child args A B ...        each argument on a line of its own
//   echo_child env NAME ...        NAME=value, or NAME unset, for each name (UTF-8)
//   echo_child cwd                 the working directory (UTF-8)
//   echo_child cat [ERR [CODE]]    standard input to standard output, then ERR and a line break
//                                  to standard error, then exit status CODE
//   echo_child sleep MS            waits, then exits 0
//   echo_child spawn-sleep MS      starts `echo_child sleep MS` with this one's handles, waits
//   echo_child touch-later MS FILE waits, then creates FILE
//   echo_child handle N            "inherited" when N (decimal) is a handle of this process
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

std::wstring wide(const char* s) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Bytes pass unchanged: no line feed becomes a carriage return and line feed.
  for (FILE* f : {stdin, stdout, stderr}) _setmode(_fileno(f), _O_BINARY);
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) out(std::string(argv[i]) + "\n");
  } else if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      std::wstring name = wide(argv[i]);
      DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
      if (n == 0) {
        out(std::string(argv[i]) + " unset\n");
        continue;
      }
      std::wstring v(n, L'\0');
      v.resize(::GetEnvironmentVariableW(name.c_str(), v.data(), n));
      out(std::string(argv[i]) + "=" + utf8(v) + "\n");
    }
  } else if (mode == "cwd") {
    wchar_t buf[MAX_PATH * 4];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buf);
    out(utf8(std::wstring(buf, n)) + "\n");
  } else if (mode == "cat") {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    if (argc > 2) std::fprintf(stderr, "%s\n", argv[2]);
    if (argc > 3) return std::atoi(argv[3]);
  } else if (mode == "sleep") {
    ::Sleep(static_cast<DWORD>(std::atoi(argc > 2 ? argv[2] : "1000")));
  } else if (mode == "spawn-sleep") {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"echo_child sleep " + wide(argc > 2 ? argv[2] : "1000");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
      return 3;
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  } else if (mode == "touch-later" && argc > 3) {
    ::Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    HANDLE h =
        ::CreateFileW(wide(argv[3]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 4;
    ::CloseHandle(h);
  } else if (mode == "handle" && argc > 2) {
    HANDLE h =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
    DWORD flags = 0;
    out(::GetHandleInformation(h, &flags) ? "inherited\n" : "not inherited\n");
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}

#else

int main() {
  return 2;
}

#endif
