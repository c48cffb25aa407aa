// Lists the Credential Manager's generic credentials of the signed-in user, one line each: the
// target name, a tab and the user name. The end-to-end run reads it to see what a sign-in kept
// and what a sign-out left; it never prints a secret.
#include <windows.h>
// after windows.h
#include <wincred.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  // Lines end in "\n" alone, for the script that reads them.
  _setmode(_fileno(stdout), _O_BINARY);
  DWORD count = 0;
  PCREDENTIALW* all = nullptr;
  if (!CredEnumerateW(nullptr, 0, &count, &all)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return 0;
    std::fprintf(stderr, "CredEnumerateW failed: error %lu\n", code);
    return 1;
  }
  for (DWORD i = 0; i < count; i++)
    if (all[i]->Type == CRED_TYPE_GENERIC)
      std::printf("%s\t%s\n", narrow(all[i]->TargetName).c_str(), narrow(all[i]->UserName).c_str());
  CredFree(all);
  return 0;
}
