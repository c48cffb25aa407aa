/*
 * Implements the file operations on Win32 calls, in three layers. Helpers in the unnamed namespace
 * translate system errors, build the private access list and rename over existing files. The path
 * functions above openFile create, replace and remove by name, while the descriptor functions work
 * on the C library fd that openFile returns and reach its handle through handleOf. An owner-only
 * mode becomes a protected access list; with other modes no access list is set here. System error
 * codes travel as return values or as the thread's last error, so they are picked up before any
 * cleanup call can change them.
 */
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "sys/win.hpp"

// After windows.h.
#include <aclapi.h>

#include "core/files.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "sys/files.hpp"

namespace jelbo::sys {

namespace {

// The C library's number for the common system errors, so messages read as they do on POSIX
// ("open x: permission denied"); 0 when there is none.
int errnoFor(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return 0;
  }
}

// Takes the reason from core::sysError's text when errnoFor knows the code, else from the system's
// own message. The sentinel follows the errno rather than the code, so ERROR_PATH_NOT_FOUND and
// ERROR_BAD_NETPATH both match ErrNotExist, and ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS both
// match ErrExist.
core::Error osError(std::string_view op, const std::string& path, DWORD code) {
  std::string reason;
  if (int err = errnoFor(code); err != 0) {
    std::string text = core::sysError(op, path, err).text();
    // Cuts off the leading "op path: ", where a space, a colon and a space make the 3. For "open
    // x: permission denied" that is 4 + 1 + 3 = 8, the index at which the reason starts. This and
    // crtError depend on that layout of the text.
    reason = text.substr(op.size() + path.size() + 3);
  } else {
    reason = win::errorText(code);
    // The reason follows a colon, so a leading capital is lowered: "The disk" becomes "the disk".
    // Two capitals in a row, as in "DNS", are taken for an abbreviation and kept.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
        !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
      reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  core::Error e = detail::osFailure(op, path, reason);
  if (errnoFor(code) == ENOENT) return e.withSentinel(ErrNotExist);
  return errnoFor(code) == EEXIST ? e.withSentinel(ErrExist) : e;
}

// The same for an errno value.
core::Error crtError(std::string_view op, const std::string& path, int err) {
  std::string text = core::sysError(op, path, err).text();
  return detail::osFailure(op, path, text.substr(op.size() + path.size() + 3));
}

// Has to come straight after the failing call, since any other system call in between may replace
// the thread's last error.
core::Error lastOsError(std::string_view op, const std::string& path) {
  return osError(op, path, ::GetLastError());
}

std::wstring wide(const std::string& path) {
  return win::widen(path);
}

// The handle is borrowed: fd goes on owning it, and it is valid only until fd is closed.
HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// The SIDs a private file grants: the current user, SYSTEM (services, the runner's service
// among them) and the Administrators group (who may take any file anyway).
struct PrivateSids {
  // `user` is the account itself, `owner` what the token assigns to objects it creates. Only
  // `user` goes into the access list; `owner` serves isOwnDirectory.
  std::vector<BYTE> user, owner;
  BYTE system[SECURITY_MAX_SID_SIZE]{};
  BYTE admins[SECURITY_MAX_SID_SIZE]{};
  bool ok = false;
};

// Asks twice: the first call has no buffer and only reports the size in n, the second fills a
// buffer of that size. An empty vector means failure. SID pointers inside the result point into
// the same buffer, so they are valid only as long as the vector.
std::vector<BYTE> tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD n = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &n);
  std::vector<BYTE> buf(n);
  if (n == 0 || !::GetTokenInformation(token, what, buf.data(), n, &n)) return {};
  return buf;
}

// Looked up on first use and kept for the life of the process, with the static's initialisation
// safe among threads. A failed lookup is kept as well, with `ok` false, so `ok` is tested before
// the SIDs are used.
const PrivateSids& privateSids() {
  static const PrivateSids sids = [] {
    PrivateSids s;
    HANDLE t = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return s;
    win::Handle token(t);
    auto user = tokenInfo(token.get(), TokenUser);
    auto owner = tokenInfo(token.get(), TokenOwner);
    if (user.empty() || owner.empty()) return s;
    PSID u = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    PSID o = reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner;
    // Copies the bytes, because u and o point into the two local buffers, which are gone once the
    // lambda returns.
    s.user.assign(static_cast<BYTE*>(u), static_cast<BYTE*>(u) + ::GetLengthSid(u));
    s.owner.assign(static_cast<BYTE*>(o), static_cast<BYTE*>(o) + ::GetLengthSid(o));
    DWORD n = sizeof s.system;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, s.system, &n)) return s;
    n = sizeof s.admins;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, s.admins, &n)) return s;
    s.ok = true;
    return s;
  }();
  return sids;
}

// An access list granting full control to the private SIDs alone; for a directory the entries
// pass on to everything created in it.
class PrivateAcl {
 public:
  // Each failing step returns early and leaves ok_ false, so attributes() and acl() are of use
  // only after ok() has said true.
  explicit PrivateAcl(bool directory) {
    const PrivateSids& s = privateSids();
    if (!s.ok) return;
    PSID sids[] = {const_cast<BYTE*>(s.user.data()), const_cast<BYTE*>(s.system),
                   const_cast<BYTE*>(s.admins)};
    DWORD size = sizeof(ACL);
    // Each entry takes its fixed part plus the SID. ACCESS_ALLOWED_ACE already counts the first 4
    // bytes of the SID, so the sum is slightly generous: a 12-byte SID adds 12 + 12 = 24 where 20
    // are needed.
    for (PSID sid : sids) size += sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    buf_.resize(size);
    acl_ = reinterpret_cast<ACL*>(buf_.data());
    if (!::InitializeAcl(acl_, size, ACL_REVISION)) return;
    DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
    for (PSID sid : sids)
      if (!::AddAccessAllowedAceEx(acl_, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid)) return;
    if (!::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION)) return;
    if (!::SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE)) return;
    // Protected: nothing the parent folder grants is inherited.
    if (!::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
    ok_ = true;
  }
  // sa_ points to sd_, which points to the list in buf_. A copy would keep pointing into the
  // object it came from, and for the same reason the object has to outlive the call that is given
  // attributes().
  PrivateAcl(const PrivateAcl&) = delete;
  PrivateAcl& operator=(const PrivateAcl&) = delete;

  bool ok() const { return ok_; }
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }
  ACL* acl() const { return acl_; }

 private:
  std::vector<BYTE> buf_;
  ACL* acl_ = nullptr;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Replaces an existing object's access list with the private one.
DWORD applyPrivate(HANDLE h, bool directory) {
  PrivateAcl acl(directory);
  if (!acl.ok()) return ERROR_INVALID_SECURITY_DESCR;
  // The protected flag has to be passed here too, or entries inherited from the parent folder
  // would be merged in. The handle needs WRITE_DAC access, and the error is the return value, not
  // the last error.
  return ::SetSecurityInfo(h, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, acl.acl(), nullptr);
}

// Looks at the name itself, not at what a link leads to. A path whose attributes cannot be read, a
// missing one included, gives false.
bool isReparsePoint(const std::wstring& path) {
  DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// FileRenameInfoEx, which the headers declare only for Windows 10 1607 and later.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames with POSIX semantics (Windows 10 on NTFS): the name moves even while the file it
// replaces is open, as on POSIX.
BOOL renamePosix(const std::wstring& from, const std::wstring& to) {
  // Renaming through a handle needs DELETE access. The reparse flag makes a link itself move
  // rather than its target, and backup semantics are what allow a directory to be opened.
  win::Handle h(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return FALSE;
  DWORD n = ::GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
  if (n == 0) return FALSE;
  std::vector<BYTE> buf(sizeof(FILE_RENAME_INFO) + n * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  // The flags share the first member's place (a union in newer headers than the target's).
  DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  std::memcpy(buf.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  // For "C:\a\b" the sizing call returned n = 7, terminator included, and this one returns len =
  // 6, so FileNameLength becomes 12 bytes. A len of n or more means the full path no longer fits,
  // as when the current directory changed between the calls.
  DWORD len = ::GetFullPathNameW(to.c_str(), n, info->FileName, nullptr);
  if (len == 0 || len >= n) return FALSE;
  info->FileNameLength = len * sizeof(wchar_t);
  return ::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info,
                                      static_cast<DWORD>(buf.size()));
}

// Renames over `to`, written through to disk. Replacing a file that is open fails on Windows
// even when its opener shares deletion: then the rename with POSIX semantics does it, and where
// the system has none, the rename is tried again for a moment (a reader's open is brief).
BOOL moveReplacing(const std::wstring& from, const std::wstring& to) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return TRUE;
    DWORD e = ::GetLastError();
    // Only these two codes can come from somebody having the file open. With any other, waiting
    // would not help, and the last error is still the one MoveFileExW set.
    if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) return FALSE;
    if (attempt == 0 && renamePosix(from, to)) return TRUE;
    // Attempts 0 to 20 make 21 tries with 20 pauses of 25 ms between them, about half a second in
    // all. The saved code is put back because callers read the last error, which renamePosix may
    // have changed since.
    if (attempt == 20) {
      ::SetLastError(e);
      return FALSE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

// Creates one level only: unlike in makeDirs, a directory that exists already is an error, and so
// is a missing parent.
core::Status makeDir(const std::string& dir, Mode mode) {
  PrivateAcl acl(true);
  SECURITY_ATTRIBUTES* sa = ownerOnly(mode) && acl.ok() ? acl.attributes() : nullptr;
  if (!::CreateDirectoryW(wide(dir).c_str(), sa)) return core::fail(lastOsError("mkdir", dir));
  return {};
}

// Works from the top down by calling itself for the parent before creating `dir`. Parents it has
// to create get the same mode, while directories already there keep their access list. An empty
// path counts as done, and a file in the way gives ENOTDIR.
core::Status makeDirs(const std::string& dir, Mode mode) {
  if (dir.empty()) return {};
  std::wstring w = wide(dir);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return core::fail(crtError("mkdir", dir, ENOTDIR));
  }
  std::size_t end = dir.size();
  while (end > 0 && isSeparator(dir[end - 1])) --end;
  // Searches before any trailing separators, or "a/b/" would yield itself as its parent. There
  // `end` is 3 and the slash is found at 1, so the parent is "a". For "C:\x" the slash is at 2
  // after a colon, and for "/x" it is at 0, so neither goes further up.
  std::size_t slash = end == 0 ? std::string::npos : dir.find_last_of("/\\", end - 1);
  // Stop at a root: "C:", "/" or the "\\server\share" of a network path.
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && dir[1] == ':')) {
    std::string parent = dir.substr(0, slash);
    if (!(parent.size() == 2 && parent[1] == ':')) TRY(makeDirs(parent, mode));
  }
  PrivateAcl acl(true);
  SECURITY_ATTRIBUTES* sa = ownerOnly(mode) && acl.ok() ? acl.attributes() : nullptr;
  // Somebody else may create the directory after the check above; that counts as success.
  if (!::CreateDirectoryW(w.c_str(), sa) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return core::fail(lastOsError("mkdir", dir));
  return {};
}

// Writes a temporary file beside the target, flushes and closes it, then renames it over `path`,
// so that readers find either the old content or the new. Once the temporary file is open, each
// failure deletes it again. Being in the same folder keeps the rename within one volume, which
// MoveFileExW needs here, as it is not allowed to copy.
core::Status writeFileAtomic(const std::string& path, const std::string& data, Mode mode,
                             const std::string& tmpSuffix) {
  std::string tmp = path + tmpSuffix;
  std::wstring wtmp = wide(tmp);
  // The open below would follow a link and write to wherever it leads, so a link under the
  // temporary name is refused first.
  if (isReparsePoint(wtmp))
    return core::fail(core::wrap(crtError("open", tmp, ELOOP), "write " + path));
  PrivateAcl acl(false);
  bool priv = ownerOnly(mode);
  // Fails before anything is created when the private list cannot be built, so private data is not
  // written with default access.
  if (priv && !acl.ok())
    return core::fail(
        core::wrap(osError("chmod", tmp, ERROR_INVALID_SECURITY_DESCR), "write " + path));
  win::Handle h(::CreateFileW(wtmp.c_str(), GENERIC_WRITE | WRITE_DAC, kShareAll,
                              priv ? acl.attributes() : nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return core::fail(core::wrap(lastOsError("open", tmp), "write " + path));
  // CREATE_ALWAYS succeeds on an existing file too and reports that only through the last error,
  // so this has to be read before another system call.
  bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  // `code` is passed by value because closing and deleting may change the last error. The handle
  // is closed first, as a deleted file does not go away while it is still open.
  auto bail = [&](std::string_view op, DWORD code) {
    h.reset();
    ::DeleteFileW(wtmp.c_str());
    return core::fail(core::wrap(osError(op, tmp, code), "write " + path));
  };
  // A temporary file left behind keeps its old access list otherwise.
  if (priv && existed)
    if (DWORD e = applyPrivate(h.get(), false); e != ERROR_SUCCESS) return bail("chmod", e);
  std::size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a 32-bit count, so data goes out in pieces of at most 1 GiB: 2.5 GiB takes
    // writes of 1, 1 and 0.5. Advancing by n rather than by `chunk` also covers a short write.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data() + off, chunk, &n, nullptr))
      return bail("write", ::GetLastError());
    off += n;
  }
  // The content has to be on disk before the rename, or a crash could leave the final name on a
  // file without its data.
  if (!::FlushFileBuffers(h.get())) return bail("sync", ::GetLastError());
  // Closed by hand to see the result; release() gives up ownership so that h does not close the
  // handle a second time.
  if (!::CloseHandle(h.release())) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return core::fail(core::wrap(osError("close", tmp, e), "write " + path));
  }
  if (!moveReplacing(wtmp, wide(path))) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return core::fail(core::wrap(osError("rename", tmp, e), "replace " + path));
  }
  return {};
}

void syncDir(const std::string&) {
  // MOVEFILE_WRITE_THROUGH has already put the rename on disk.
}

// A target on another volume fails with EXDEV, since moveReplacing does not let the system copy.
core::Status renameFile(const std::string& from, const std::string& to) {
  if (!moveReplacing(wide(from), wide(to))) return core::fail(lastOsError("rename", from));
  return {};
}

// Tries a plain replacement first and sets the old program aside as "<to>.old" only when that is
// denied. The denial arrives after moveReplacing has used up its retries, so replacing a running
// program takes about half a second longer.
core::Status replaceExecutable(const std::string& from, const std::string& to) {
  std::wstring target = wide(to), aside = wide(to + ".old");
  // A copy set aside at an earlier replacement goes once its program has ended; while it still
  // runs it stays, and this one cannot be set aside.
  ::DeleteFileW(aside.c_str());
  if (moveReplacing(wide(from), target)) return {};
  DWORD e = ::GetLastError();
  if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION)
    return core::fail(osError("rename", from, e));
  // The program at `to` is running: it may be renamed, not replaced.
  if (!::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING))
    return core::fail(osError("rename", from, e));
  if (!moveReplacing(wide(from), target)) {
    // Saved before the move back, which may set an error of its own.
    DWORD again = ::GetLastError();
    ::MoveFileExW(aside.c_str(), target.c_str(), 0);  // put the old program back
    return core::fail(osError("rename", from, again));
  }
  return {};
}

core::Status removeFile(const std::string& path) {
  if (!::DeleteFileW(wide(path).c_str())) {
    DWORD e = ::GetLastError();
    // A file that is already gone counts as removed, so the call can be repeated.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      return core::fail(osError("remove", path, e));
  }
  return {};
}

// Does nothing unless the mode is owner-only. Whether the path is a directory has to be known
// first, because only a directory's entries are made inheritable.
core::Status setMode(const std::string& path, Mode mode) {
  if (!ownerOnly(mode)) return {};
  std::wstring w = wide(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return core::fail(lastOsError("chmod", path));
  bool directory = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  PrivateAcl acl(directory);
  if (!acl.ok()) return core::fail(osError("chmod", path, ERROR_INVALID_SECURITY_DESCR));
  DWORD e = ::SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, acl.acl(), nullptr);
  if (e != ERROR_SUCCESS) return core::fail(osError("chmod", path, e));
  return {};
}

// Each purpose sets three things that have to agree: the access asked of the system, what happens
// when the file exists or is missing, and the C library's flags for the fd. Read needs an existing
// file, Write empties one, Append and Update keep its content, and CreateNew fails if there is
// one.
core::Result<int> openFile(const std::string& path, OpenFor how, Mode mode, Links links,
                           std::string_view op) {
  DWORD access = 0, disposition = 0;
  int crt = _O_BINARY | _O_NOINHERIT;
  switch (how) {
    case OpenFor::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      crt |= _O_RDONLY;
      break;
    case OpenFor::Write:
      // WRITE_DAC, here and in the other writing cases, lets setMode change the access list
      // through the fd later. That matters for a file that existed before, as the attributes given
      // to CreateFileW take effect only on creation.
      access = GENERIC_WRITE | WRITE_DAC;
      disposition = CREATE_ALWAYS;
      crt |= _O_WRONLY;
      break;
    case OpenFor::Append:
      // Without FILE_WRITE_DATA every write goes to the end, whoever else appends.
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL |
               WRITE_DAC | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      crt |= _O_WRONLY | _O_APPEND;
      break;
    case OpenFor::Update:
      access = GENERIC_READ | GENERIC_WRITE | WRITE_DAC;
      disposition = OPEN_ALWAYS;
      crt |= _O_RDWR;
      break;
    case OpenFor::CreateNew:
      access = GENERIC_READ | GENERIC_WRITE | WRITE_DAC;
      disposition = CREATE_NEW;
      crt |= _O_RDWR;
      break;
  }
  std::wstring w = wide(path);
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // Opens a link itself instead of its target, so that the attribute check after the open can
  // recognise it and answer ELOOP.
  if (links == Links::Refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  PrivateAcl acl(false);
  SECURITY_ATTRIBUTES* sa =
      how != OpenFor::Read && ownerOnly(mode) && acl.ok() ? acl.attributes() : nullptr;
  win::Handle h(::CreateFileW(w.c_str(), access, kShareAll, sa, disposition, flags, nullptr));
  if (!h) return core::fail(lastOsError(op, path));
  if (links == Links::Refuse) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h.get(), &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return core::fail(crtError(op, path, ELOOP));
  }
  // On success the fd owns the handle, and closing the fd closes both. Hence release() comes only
  // after the check: on failure h still owns the handle and closes it.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), crt);
  if (fd < 0) return core::fail(crtError(op, path, EMFILE));
  h.release();
  return fd;
}

// The handle needs WRITE_DAC, which openFile requests for every purpose but Read. The entries are
// those of a file, without inheritance.
core::Status setMode(int fd, Mode mode, const std::string& path) {
  if (!ownerOnly(mode)) return {};
  if (DWORD e = applyPrivate(handleOf(fd), false); e != ERROR_SUCCESS)
    return core::fail(osError("chmod", path, e));
  return {};
}

core::Status closeFile(int fd, const std::string& path) {
  if (::_close(fd) != 0) return core::fail(crtError("close", path, errno));
  return {};
}

void closeQuietly(int fd) {
  if (fd >= 0) ::_close(fd);
}

// Reads at most 1 GiB a call and may return less than asked; 0 for a nonzero n means the end.
core::Result<std::size_t> readSome(int fd, char* buf, std::size_t n, const std::string& path) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30));
  if (!::ReadFile(handleOf(fd), buf, want, &got, nullptr)) {
    DWORD e = ::GetLastError();
    // A pipe whose writing end has closed reports an error where a file reports 0 bytes; both are
    // the end of the data to the caller.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
    return core::fail(osError("read", path, e));
  }
  return static_cast<std::size_t>(got);
}

// Repeats until all of `data` is out. After an error, an unknown part of it may have been written
// already.
core::Status writeAll(int fd, std::string_view data, const std::string& path) {
  HANDLE h = handleOf(fd);
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr))
      return core::fail(lastOsError("write", path));
    data.remove_prefix(n);
  }
  return {};
}

core::Result<std::size_t> readAt(int fd, char* buf, std::size_t n, std::uint64_t offset,
                                 const std::string& path) {
  // The offset travels in two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1. On a
  // synchronous handle the read still moves the file position, so a readSome after it goes on from
  // there.
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30));
  if (!::ReadFile(handleOf(fd), buf, want, &got, &ov)) {
    DWORD e = ::GetLastError();
    // With an explicit offset, reading at or past the end is an error rather than a successful
    // read of 0 bytes, so it is turned into 0 here.
    if (e == ERROR_HANDLE_EOF) return std::size_t{0};
    return core::fail(osError("read", path, e));
  }
  return static_cast<std::size_t>(got);
}

core::Status writeAt(int fd, std::string_view data, std::uint64_t offset, const std::string& path) {
  HANDLE h = handleOf(fd);
  while (!data.empty()) {
    // Built anew for each piece, since the offset moves on by what was written.
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!::WriteFile(h, data.data(), chunk, &n, &ov)) return core::fail(lastOsError("write", path));
    data.remove_prefix(n);
    offset += n;
  }
  return {};
}

core::Status seekTo(int fd, std::uint64_t offset, const std::string& path) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handleOf(fd), to, nullptr, FILE_BEGIN))
    return core::fail(lastOsError("seek", path));
  return {};
}

core::Status truncateFile(int fd, std::uint64_t size, const std::string& path) {
  // Sets the size directly, without using the file position, which SetEndOfFile would need moved
  // first. A size beyond the present end makes the file longer.
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &info, sizeof info))
    return core::fail(lastOsError("truncate", path));
  return {};
}

core::Result<std::uint64_t> fileSize(int fd, const std::string& path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(fd), &size)) return core::fail(lastOsError("stat", path));
  return static_cast<std::uint64_t>(size.QuadPart);
}

core::Status syncFile(int fd, const std::string& path) {
  // The system flushes only through a handle open for writing.
  if (!::FlushFileBuffers(handleOf(fd))) return core::fail(lastOsError("sync", path));
  return {};
}

core::Result<bool> lockFile(int fd, LockKind kind, LockWait wait, const std::string& path) {
  // Windows locks keep others from reading and writing the bytes they cover, so the lock is on
  // one byte far beyond any content: it only excludes other locks.
  OVERLAPPED ov{};
  // The halves make offset 0x7fffffff00000000. Everyone locking the file has to use this same
  // byte, or the locks would not meet. The system allows a lock beyond the end, so the file does
  // not grow.
  ov.Offset = 0;
  ov.OffsetHigh = 0x7fffffff;
  DWORD flags = (kind == LockKind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                (wait == LockWait::No ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  if (::LockFileEx(handleOf(fd), flags, 0, 1, 0, &ov)) return true;
  DWORD e = ::GetLastError();
  // False is kept for a lock somebody else holds when the caller chose not to wait; other failures
  // are errors. With waiting, LockFileEx returns only once it has the lock or has failed.
  if (wait == LockWait::No && (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING)) return false;
  return core::fail(osError("lock", path, e));
}

// Compares volume and file index, which stay with a file when it is renamed, so a different file
// put at `path` since fd was opened gives false. A failure to read either side gives false too.
bool sameFile(int fd, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION open{}, named{};
  if (!::GetFileInformationByHandle(handleOf(fd), &open)) return false;
  // Asking for attributes alone works even where another opener shares nothing, and backup
  // semantics let `path` be a directory.
  win::Handle h(::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h || !::GetFileInformationByHandle(h.get(), &named)) return false;
  // Wine reads a volume serial of 0 through a handle whose file was renamed since.
  bool sameVolume = open.dwVolumeSerialNumber == named.dwVolumeSerialNumber ||
                    open.dwVolumeSerialNumber == 0 || named.dwVolumeSerialNumber == 0;
  return sameVolume && open.nFileIndexHigh == named.nFileIndexHigh &&
         open.nFileIndexLow == named.nFileIndexLow;
}

bool isOwnDirectory(const std::string& path) {
  std::wstring w = wide(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  // `owner` will point into `sd`, so `sd` is freed only after the comparisons.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  const PrivateSids& s = privateSids();
  // An elevated administrator's new files belong to the Administrators group, the token's owner.
  bool mine = s.ok && owner != nullptr &&
              (::EqualSid(owner, const_cast<BYTE*>(s.user.data())) ||
               ::EqualSid(owner, const_cast<BYTE*>(s.owner.data())));
  ::LocalFree(sd);
  return mine;
}

std::optional<UserIds> currentUserIds() {
  return std::nullopt;
}

// Succeeds without doing anything, in keeping with currentUserIds, which has no numeric ids to
// offer.
core::Status changeOwner(const std::string&, unsigned, unsigned) {
  return {};
}

std::string tempDir(const core::Env&) {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // A result above MAX_PATH + 1 is the size needed, not a length, and buf then holds no path. The
  // loop below turns "C:\Temp\" into "C:\Temp" but stops at 3 characters, as "C:" without its
  // separator would mean the drive's current directory.
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string dir = win::narrow(std::wstring_view(buf, n));
  while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  return dir;
}

// CreateDirectoryW fails on a name that exists, so success proves the directory is new, and it is
// private from the start. Error messages show the pattern with XXXXXX instead of the name tried.
core::Result<std::string> makeTempDir(const std::string& base, const std::string& prefix) {
  std::string shown = core::joinPath(base, prefix + "XXXXXX");
  PrivateAcl acl(true);
  if (!acl.ok()) return core::fail(osError("mkdtemp", shown, ERROR_INVALID_SECURITY_DESCR));
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = core::randomHex(3);
    if (!suffix) return core::fail(core::wrapw(suffix.error(), "mkdtemp {}: %w", shown));
    std::string dir = core::joinPath(base, prefix + *suffix);
    if (::CreateDirectoryW(wide(dir).c_str(), acl.attributes())) return dir;
    // Only a name already taken is worth another random suffix; any other error would come back.
    // After 100 taken names the result is EEXIST.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return core::fail(lastOsError("mkdtemp", shown));
  }
  return core::fail(crtError("mkdtemp", shown, EEXIST));
}

}  // namespace jelbo::sys

#endif  // _WIN32
