// Files as the operating system keeps them: atomic replacement, access modes, descriptors, locks
// and temporary directories.
//
// Modes are POSIX permission bits (0600, 0755, ...). Windows has no modes: there a mode without
// group or other bits makes the file or directory private (an access list of its own, protected
// from inheritance, granting the current user, SYSTEM and the Administrators group full control),
// set when it is created; any other mode leaves the access its folder passes on.
//
// Descriptors are small integers on both systems (on Windows those of the C library, over a
// handle opened for sharing so that files can be renamed and removed while open, as on POSIX).
// Failures read "<op> <path>: <reason>" with the reason in lower case, as core::sysError writes
// them; a file or directory that does not exist matches ErrNotExist.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/error.hpp"

namespace jelbo::sys {

using Mode = unsigned;

// Whether `mode` gives nobody but the owner access (on Windows: a private access list).
constexpr bool ownerOnly(Mode mode) {
  return (mode & 077) == 0;
}

inline const core::Sentinel ErrNotExist{"no such file or directory"};
inline const core::Sentinel ErrExist{"file exists"};

// A failure of a call here told as another step, "<op> <path>: <reason>", for callers whose
// messages name the step they took rather than the call.
core::Error asStep(const core::Error& e, std::string_view op, const std::string& path);
// The reason alone of a failure of a call here ("permission denied").
std::string reasonOf(const core::Error& e);

// Creates the one directory `dir` (its parent must exist) with `mode`. Failures read
// "mkdir <dir>: <reason>"; one that exists already matches ErrExist.
core::Status makeDir(const std::string& dir, Mode mode);

// Creates `dir` and its missing parents with `mode` (existing ones are left alone).
// Failures read "mkdir <dir>: <reason>".
core::Status makeDirs(const std::string& dir, Mode mode);

// Writes `data` to `path + tmpSuffix` with exactly `mode`, flushes it to disk, then renames it
// over `path`, so a reader sees the old or the new file, never a part. The temporary file is
// removed on failure. Failures read "write <path>: ..." or "replace <path>: ...".
core::Status writeFileAtomic(const std::string& path, const std::string& data, Mode mode,
                             const std::string& tmpSuffix = ".tmp");

// Flushes a directory's entries (a rename into it) to disk, where the system needs that apart
// from the file's own flush. Best effort.
void syncDir(const std::string& dir);

// Renames `from` over `to`, replacing a file there. Failures read "rename <from>: <reason>".
core::Status renameFile(const std::string& from, const std::string& to);
// renameFile for a program that may be running at `to`. Windows will not replace a running
// executable but lets it be renamed, so there the old file moves aside to `to`.old first (a
// leftover one, no longer running, is removed then); elsewhere it is renameFile.
core::Status replaceExecutable(const std::string& from, const std::string& to);
// Removes a file; a missing one is no error. Failures read "remove <path>: <reason>".
core::Status removeFile(const std::string& path);

// Sets the mode of an existing file or directory. Failures read "chmod <path>: <reason>".
core::Status setMode(const std::string& path, Mode mode);

enum class OpenFor {
  Read,       // reading; the file must exist
  Write,      // writing from the start: created when missing, emptied when present
  Append,     // writing at the end: created when missing
  Update,     // reading and writing: created when missing, content kept
  CreateNew,  // reading and writing a file that must not exist yet
};
enum class Links { Follow, Refuse };  // Refuse: a symbolic link at `path` fails to open

// Opens `path`; a file created by the call gets `mode` as narrowed by the umask (on Windows a
// private mode gives the private access list at creation). Failures read "<op> <path>: ...".
core::Result<int> openFile(const std::string& path, OpenFor how, Mode mode = 0600,
                           Links links = Links::Follow, std::string_view op = "open");
// Opens an existing file for reading as a C stream, not inherited by child processes.
core::Result<std::FILE*> openStream(const std::string& path);

// Sets the mode of an open file exactly, whatever the umask did (a file that existed keeps its
// old mode otherwise). `path` is for messages.
core::Status setMode(int fd, Mode mode, const std::string& path);
// Closes; a failure of the last write may only show here. `path` is for messages.
core::Status closeFile(int fd, const std::string& path);
// Closes, ignoring failures (cleanup paths).
void closeQuietly(int fd);

// Reads up to n bytes at the file position (0 at the end). `path` is for messages.
core::Result<std::size_t> readSome(int fd, char* buf, std::size_t n, const std::string& path);
// Writes all of `data` at the file position (or at the end for OpenFor::Append).
core::Status writeAll(int fd, std::string_view data, const std::string& path);
// Reads up to n bytes at `offset`; safe from several threads. The file position afterwards is
// unspecified (POSIX keeps it, Windows moves it).
core::Result<std::size_t> readAt(int fd, char* buf, std::size_t n, std::uint64_t offset,
                                 const std::string& path);
// Writes all of `data` at `offset`; safe from several threads for ranges that do not overlap.
// The file position afterwards is unspecified.
core::Status writeAt(int fd, std::string_view data, std::uint64_t offset, const std::string& path);
// Moves the file position.
core::Status seekTo(int fd, std::uint64_t offset, const std::string& path);
// Cuts or extends the file to `size` bytes. Failures read "truncate <path>: ...".
core::Status truncateFile(int fd, std::uint64_t size, const std::string& path);
// The file's size now. Failures read "stat <path>: ...".
core::Result<std::uint64_t> fileSize(int fd, const std::string& path);
// Flushes the file's content to disk. Failures read "sync <path>: ...".
core::Status syncFile(int fd, const std::string& path);

enum class LockKind { Shared, Exclusive };
enum class LockWait { No, Yes };
// Takes an advisory lock on the whole file, released when the descriptor is closed. Gives false
// when another open file holds a conflicting lock and `wait` is No. Locks do not keep anyone from
// reading or writing the file. Failures read "lock <path>: ...".
core::Result<bool> lockFile(int fd, LockKind kind, LockWait wait, const std::string& path);

// Whether `fd` is still the file named `path` (not removed or replaced since it was opened).
bool sameFile(int fd, const std::string& path);
// Whether `path` is a directory (not a link to one) that belongs to the current user.
bool isOwnDirectory(const std::string& path);

// The numeric user and group ids of this process, as Linux containers take them; nothing on
// Windows, which has none.
struct UserIds {
  unsigned uid = 0, gid = 0;
};
std::optional<UserIds> currentUserIds();
// Gives a file to a numeric user and group; does nothing on Windows.
// Failures read "chown <path>: <reason>".
core::Status changeOwner(const std::string& path, unsigned uid, unsigned gid);

// The directory for temporary files: $TMPDIR when set and not empty, else /tmp (on Windows the
// system's temporary folder).
std::string tempDir(const core::Env& env);
// Creates a new private directory (mode 0700) named `prefix` and a random suffix in `base`.
// Failures read "mkdtemp <base>/<prefix>XXXXXX: ...".
core::Result<std::string> makeTempDir(const std::string& base, const std::string& prefix);

namespace detail {
// "<op> <path>: <reason>" with the reason kept as its cause (what asStep reads).
core::Error osFailure(std::string_view op, const std::string& path, const std::string& reason);
}  // namespace detail

}  // namespace jelbo::sys
