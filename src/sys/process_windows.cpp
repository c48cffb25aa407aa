// Processes on Windows: CreateProcessW with a quoted command line, a sorted UTF-16 environment
// block and only the three standard handles inherited; groups are job objects.
#ifdef _WIN32

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "sys/process.hpp"
#include "sys/win.hpp"

namespace jelbo::sys {

namespace {

using win::Handle;

// POSIX signal numbers as the interface names them.
constexpr int kSigInt = 2;
// The exit code of a process ended by kill() or another signal.
constexpr UINT kKilledExitCode = 1;
// The streamed size is 1,048,576 bytes and the captured or stdin size is 65,536; start() picks the
// larger one only for OutputMode::Pipe, where the caller sets the pace of reading, while a
// captured stream is drained by its own thread.
constexpr DWORD kStreamPipeBytes = 1 << 20;
constexpr DWORD kPipeBytes = 64 * 1024;

// Works byte by byte; the cast to unsigned char keeps bytes above 0x7F from reaching toupper as
// negative values, which would be undefined.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The name of a NAME=VALUE entry; the hidden per-drive entries ("=C:=C:\dir") keep their
// leading '='.
std::string envName(std::string_view entry) {
  // The search starts at index 1 so that a leading '=' belongs to the name: "=C:=C:\dir" finds the
  // '=' at index 3 and gives "=C:". An entry without any '=' is returned whole, since substr takes
  // npos as "to the end".
  auto eq = entry.find('=', entry.empty() ? 0 : 1);
  return std::string(entry.substr(0, eq));
}

// Names are compared without regard to case, as Windows does.
std::vector<std::string> buildEnv(const ProcessSpec& spec) {
  // A given spec.env replaces this process's environment entirely; the overrides are then applied
  // to whichever list was chosen.
  std::vector<std::string> env = spec.env ? *spec.env : environment();
  for (const std::string& o : spec.envOverrides) {
    std::string name = upper(envName(o));
    std::erase_if(env, [&](const std::string& e) { return upper(envName(e)) == name; });
    env.push_back(o);
  }
  // Later entries of a name win, as in an overriding list; many programs (the socket library
  // among them) fail without SYSTEMROOT, so it is kept from this process when missing.
  std::vector<std::string> out;
  // Walking backwards keeps the last entry of each name: {"Path=a", "PATH=b"} leaves only
  // "PATH=b". The result comes out in reverse order, which does no harm because envBlock sorts it.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string name = upper(envName(*it));
    if (std::none_of(out.begin(), out.end(),
                     [&](const std::string& e) { return upper(envName(e)) == name; }))
      out.push_back(*it);
  }
  if (std::none_of(out.begin(), out.end(),
                   [](const std::string& e) { return upper(envName(e)) == "SYSTEMROOT"; })) {
    // An unset and an empty value are treated alike, so no "SYSTEMROOT=" entry without a value is
    // ever added.
    std::string root = win::environmentVariable("SYSTEMROOT").value_or("");
    if (!root.empty()) out.push_back("SYSTEMROOT=" + root);
  }
  return out;
}

// The environment block: entries sorted by name without regard to case, each ending in a NUL,
// and one more NUL at the end.
std::wstring envBlock(std::vector<std::string> env) {
  std::stable_sort(env.begin(), env.end(), [](const std::string& a, const std::string& b) {
    return upper(envName(a)) < upper(envName(b));
  });
  std::wstring block;
  for (const std::string& e : env) {
    block += win::widen(e);
    block += L'\0';
  }
  // With no entries the block must still be two NULs, because the end mark is an empty string
  // after the last entry's own NUL.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// The colon counts too, so a drive-relative name such as "C:tool" is taken as a path and not
// searched for on PATH.
bool hasDirectory(std::string_view name) {
  return name.find_first_of("/\\:") != std::string_view::npos;
}

// Order matters, since findExecutable tries the extensions as listed. Empty items are skipped and
// a missing dot is added: ".EXE;;py" gives ".EXE" and ".py".
std::vector<std::string> pathExtensions() {
  std::string v = win::environmentVariable("PATHEXT").value_or("");
  if (v.empty()) v = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto semi = v.find(';', start);
    std::string ext = v.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (!ext.empty()) out.push_back(ext[0] == '.' ? ext : "." + ext);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// `base` itself when it carries one of the extensions, then `base` with each of them.
std::optional<std::string> findExecutable(const std::string& base,
                                          const std::vector<std::string>& exts) {
  std::error_code ec;
  auto isFile = [&](const std::string& p) {
    return std::filesystem::is_regular_file(std::filesystem::path(win::widen(p)), ec);
  };
  // With ".COM;.EXE", "tool.exe" is accepted as it stands if the file exists, while "tool" is
  // tried as "tool.COM" and then "tool.EXE". A name whose extension is not listed, such as
  // "my.tool", goes on to "my.tool.COM", so a file without a listed extension is never returned
  // from here.
  std::string ext = upper(std::filesystem::path(base).extension().string());
  for (const std::string& e : exts)
    if (!ext.empty() && upper(e) == ext && isFile(base)) return base;
  for (const std::string& e : exts)
    if (isFile(base + e)) return base + e;
  return std::nullopt;
}

// Must be given the resolved path, not the name the caller typed: "build" has no extension to test
// until lookPath has turned it into "build.CMD".
bool isBatch(const std::string& program) {
  std::string ext = upper(std::filesystem::path(program).extension().string());
  return ext == ".BAT" || ext == ".CMD";
}

// The parent's end of a pipe to a child: overlapped, so that a waiting read can be woken.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(HANDLE h) : h_(h) {}
  bool valid() const { return static_cast<bool>(h_); }
  void reset() { h_.reset(); }

  // Some bytes, 0 at end of file or once `stop` (may be null) is set.
  core::Result<std::size_t> read(std::span<char> buf, HANDLE stop) {
    // A read can complete with zero bytes when the other side writes nothing. The loop then reads
    // again, because the callers take 0 as the end of the stream.
    for (;;) {
      OVERLAPPED ov{};
      Handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!ev) return core::fail(win::lastError("read"));
      ov.hEvent = ev.get();
      // The cap of 1 MiB keeps the size within a DWORD for any buffer; a larger buffer is simply
      // filled in part.
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1 << 20));
      if (!::ReadFile(h_.get(), buf.data(), want, nullptr, &ov)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
        if (e != ERROR_IO_PENDING) return core::fail(win::lastError("read", e));
        HANDLE hs[2] = {ev.get(), stop};
        // When both events are set, the wait reports the lower index, so a read that has already
        // finished wins over the stop and its bytes are returned. A null stop leaves a single
        // handle to wait for.
        DWORD w = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, hs, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0 + 1) {
          ::CancelIoEx(h_.get(), &ov);
          // The kernel may still write to buf and ov after CancelIoEx, so this waits until the
          // operation has really ended before the stack frame goes away. Bytes that arrive during
          // the cancellation are dropped.
          DWORD ignored = 0;
          ::GetOverlappedResult(h_.get(), &ov, &ignored, TRUE);
          return 0;
        }
      }
      // The count is always fetched here, for reads that finished at once as well as for pending
      // ones, as ReadFile was given no place to store it.
      DWORD n = 0;
      if (!::GetOverlappedResult(h_.get(), &ov, &n, TRUE)) {
        DWORD e = ::GetLastError();
        // A broken pipe is the normal end of a child's output: the last handle to the writing side
        // has been closed. A read cancelled from elsewhere ends the stream in the same way.
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF || e == ERROR_OPERATION_ABORTED)
          return 0;
        return core::fail(win::lastError("read", e));
      }
      if (n > 0) return static_cast<std::size_t>(n);
    }
  }

  // Blocks until all data has been accepted, in pieces of at most 1 MiB: 2.5 MiB needs at least
  // three writes. There is no stop event here, so a child that neither reads nor closes its input
  // holds the caller.
  core::Status writeAll(std::string_view data) {
    while (!data.empty()) {
      OVERLAPPED ov{};
      Handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!ev) return core::fail(win::lastError("write"));
      ov.hEvent = ev.get();
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      if (!::WriteFile(h_.get(), data.data(), want, nullptr, &ov) &&
          ::GetLastError() != ERROR_IO_PENDING)
        return core::fail(win::lastError("write"));
      // Waiting for each piece keeps ov, its event and the data valid while the kernel uses them,
      // and n tells how far to advance even after a partial write.
      DWORD n = 0;
      if (!::GetOverlappedResult(h_.get(), &ov, &n, TRUE))
        return core::fail(win::lastError("write"));
      data.remove_prefix(n);
    }
    return {};
  }

 private:
  Handle h_;
};

// Keeps the names apart when several pipes are made within one tick of the clock, also from
// different threads.
std::atomic<unsigned> gPipeSerial{0};

// A pipe between this process and a child: the parent's end is overlapped and not inherited,
// the child's is an ordinary inheritable handle.
core::Status makePipe(bool childReads, DWORD size, PipeEnd& parent, Handle& child) {
  // The name has to be unique on the whole machine: process id, serial number and tick count are
  // joined. FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation fail if the name exists already,
  // instead of joining another pipe, and the limit of one instance admits a single client.
  std::wstring name = win::widen(fmt::format(R"(\\.\pipe\jelbo-{}-{}-{})", ::GetCurrentProcessId(),
                                             gPipeSerial.fetch_add(1), ::GetTickCount64()));
  DWORD open = (childReads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
               FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE server = ::CreateNamedPipeW(
      name.c_str(), open,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, size, size,
      0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return core::fail(win::lastError("pipe"));
  parent = PipeEnd(server);
  // Only the child's end gets inheritable attributes; the server end above was created without
  // them. If a child inherited the writing end of its own input, it would never see the end of
  // that input.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // The extra attribute right lets the child query or change the mode of its end, which plain read
  // or write access alone does not allow.
  DWORD access =
      childReads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  // Opening the name connects the two ends at once, so no ConnectNamedPipe call is needed before
  // the parent reads or writes.
  child.reset(::CreateFileW(name.c_str(), access, 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!child) return core::fail(win::lastError("pipe"));
  return {};
}

// errOut hands back the raw system code next to the error, so that start() can sort a missing
// input file into ErrNoSuchFile through startError.
core::Result<Handle> openInherited(const std::wstring& path, DWORD access, DWORD disposition,
                                   DWORD* errOut = nullptr) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(::CreateFileW(path.c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    // Fetched before anything else, because the calls that build the message may change the last
    // error.
    DWORD e = ::GetLastError();
    if (errOut != nullptr) *errOut = e;
    return core::fail(win::lastError("open " + win::narrow(path), e));
  }
  return h;
}

// This process's standard handle, duplicated as an inheritable one; the null device when there is
// none (a service has no console).
core::Result<Handle> inheritStd(DWORD which, DWORD nullAccess) {
  // Duplicating leaves this process's own handle as it is and gives the child one that can be
  // closed after the start. A handle that cannot be duplicated also falls back to the null device.
  HANDLE h = ::GetStdHandle(which);
  HANDLE dup = nullptr;
  if (h != nullptr && h != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
    return Handle(dup);
  return openInherited(L"NUL", nullAccess, OPEN_EXISTING);
}

// Collected output. Its thread is detached and may still be reading while the process ends,
// after the C++ runtime's own mutexes have gone with it: the lock is the system's.
struct CaptureState {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
  // Both fields below are guarded by the lock. data only grows, and done goes from false to true
  // once, after the last append.
  std::string data;
  bool done = false;
};

// Holds the lock for its own lifetime; wait() uses it as a temporary, so there the lock is
// released at the end of that one statement.
class CaptureLock {
 public:
  explicit CaptureLock(CaptureState& s) : s_(s) { ::AcquireSRWLockExclusive(&s_.lock); }
  ~CaptureLock() { ::ReleaseSRWLockExclusive(&s_.lock); }
  CaptureLock(const CaptureLock&) = delete;
  CaptureLock& operator=(const CaptureLock&) = delete;
  // Waits, the lock released meanwhile, until the capture has reached the end of its stream.
  void awaitDone() {
    while (!s_.done) ::SleepConditionVariableSRW(&s_.changed, &s_.lock, INFINITE, 0);
  }

 private:
  CaptureState& s_;
};

// The thread owns the pipe and shares the state, so the capture goes on even if the RealProcess is
// destroyed first. The lock is taken only to append, never during a read, so captured() does not
// have to wait for output.
std::shared_ptr<CaptureState> startCapture(PipeEnd pipe) {
  auto cap = std::make_shared<CaptureState>();
  std::thread([cap, pipe = std::move(pipe)]() mutable {
    std::vector<char> buf(65536);
    for (;;) {
      auto n = pipe.read(buf, nullptr);
      // A read error ends the capture like the end of the stream; what was collected until then is
      // kept.
      if (!n || *n == 0) break;
      CaptureLock lock(*cap);
      cap->data.append(buf.data(), *n);
    }
    pipe.reset();
    CaptureLock lock(*cap);
    // Set while the lock is held, so a waiter cannot test the flag, miss the wake-up and then
    // sleep for ever.
    cap->done = true;
    ::WakeAllConditionVariable(&cap->changed);
  }).detach();
  return cap;
}

// Runs on its own thread because the data may exceed the pipe's buffer: writing it inside start()
// would block until the child reads. The data is owned by the thread, so the caller's spec may go
// away.
void startFeeder(PipeEnd pipe, std::string data) {
  std::thread([pipe = std::move(pipe), data = std::move(data)]() mutable {
    (void)pipe.writeAll(data);
    // Closing the pipe is what tells the child that its input has ended. This also happens after a
    // failed write, for instance when the child exits without reading everything.
    pipe.reset();
  }).detach();
}

// A started child. The runner fills in the pipes and captures after construction; whether job_ is
// set decides between signalling a group and ending a single process.
class RealProcess final : public Process {
 public:
  RealProcess(Handle process, DWORD pid, Handle job)
      : process_(std::move(process)),
        pid_(pid),
        job_(std::move(job)),
        stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  int pid() const override { return static_cast<int>(pid_); }

  core::Result<std::size_t> read(StdStream s, std::span<char> buf) override {
    // A stream that was captured, inherited or sent to the null device has no valid pipe here and
    // is refused below.
    PipeEnd& p = s == StdStream::Out ? outPipe_ : errPipe_;
    if (!p.valid()) return core::fail(core::errorf("read: the stream is not a pipe"));
    if (readingStopped_.load()) return 0;
    return p.read(buf, stop_.get());
  }

  void stopReading() override {
    // The flag makes later reads return 0 at once, and the event wakes one that is already
    // waiting. The event is manual-reset and never reset, so stopping is final.
    readingStopped_.store(true);
    if (stop_) ::SetEvent(stop_.get());
  }

  core::Status writeStdin(std::string_view data) override {
    if (!inPipe_.valid()) return core::fail(core::errorf("write: standard input is not a pipe"));
    return inPipe_.writeAll(data);
  }

  void closeStdin() override { inPipe_.reset(); }

  core::Result<ExitStatus> wait(std::optional<std::chrono::milliseconds> limit) override {
    DWORD ms = INFINITE;
    // INFINITE is the largest DWORD, so the limit is held one below it: 5,000,000,000 ms becomes
    // 4,294,967,294 and not an endless wait. A negative limit becomes 0, which only polls.
    if (limit) ms = static_cast<DWORD>(std::clamp<long long>(limit->count(), 0, INFINITE - 1));
    DWORD w = ::WaitForSingleObject(process_.get(), ms);
    if (w == WAIT_TIMEOUT) return core::fail(ErrWaitTimeout);
    if (w != WAIT_OBJECT_0) return core::fail(win::lastError("wait"));
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return core::fail(win::lastError("wait"));
    // The process has ended, but its last output may still be in the pipe. Waiting for both
    // captures makes captured() complete once wait() has succeeded.
    for (auto* cap : {&outCap_, &errCap_}) {
      if (!*cap) continue;
      CaptureLock(**cap).awaitDone();
    }
    ExitStatus st;
    st.code = static_cast<int>(code);
    return st;
  }

  // Returns a copy taken under the lock. Before wait() has succeeded it may hold only part of the
  // output; for a stream that is not captured it is empty.
  std::string captured(StdStream s) override {
    auto& cap = s == StdStream::Out ? outCap_ : errCap_;
    if (!cap) return {};
    CaptureLock lock(*cap);
    return cap->data;
  }

  // An ended process counts as success. An interrupt needs the console group that comes with a
  // job; without one, it ends the process like any other signal number.
  core::Status signal(int sig) override {
    if (ended()) return {};
    if (sig == kSigInt && job_) return ctrlBreak();
    // The process may end by itself between the first check and this call, which then fails; the
    // second check turns that into success.
    if (!::TerminateProcess(process_.get(), kKilledExitCode) && !ended())
      return core::fail(win::lastError(fmt::format("end process {}", pid_)));
    return {};
  }

  core::Status signalGroup(int sig) override {
    if (!job_) return signal(sig);
    // An interrupt is skipped once the child has ended, but any other signal still goes to the
    // job.
    if (sig == kSigInt) return ended() ? core::Status{} : ctrlBreak();
    // The job holds whatever the child started, and may outlive the child.
    if (!::TerminateJobObject(job_.get(), kKilledExitCode))
      return core::fail(win::lastError(fmt::format("end process group {}", pid_)));
    return {};
  }

  // The number only has to differ from kSigInt: every other value takes the terminating path.
  core::Status kill() override { return signalGroup(9); }

  // For an output stream either the pipe or the capture is set, never both; with the null device
  // or an inherited handle neither is.
  PipeEnd inPipe_, outPipe_, errPipe_;
  std::shared_ptr<CaptureState> outCap_, errCap_;

 private:
  bool ended() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }

  // A console group of its own receives Ctrl-Break, which a console program takes as Ctrl-C.
  core::Status ctrlBreak() {
    // The process id doubles as the group id, because start() sets CREATE_NEW_PROCESS_GROUP
    // whenever it makes a job, and the callers check job_ first.
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_))
      return core::fail(win::lastError(fmt::format("interrupt process {}", pid_)));
    return {};
  }

  // While this handle is open the system does not give the process id to another process, so pid_
  // keeps naming this child.
  Handle process_;
  DWORD pid_;
  Handle job_;
  Handle stop_;
  std::atomic<bool> readingStopped_{false};
};

// Owns the attribute list that limits what a child inherits.
class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    // The first call fails on purpose and only reports the size needed; the second one initialises
    // the buffer.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    // The list stores a pointer to the handles, not a copy, so handles_ is a member and must not
    // change while the list exists.
    if (!handles_.empty() &&
        !::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  // A copy would share list_, which points into the first object's buffer, and would delete the
  // list twice.
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// ERROR_DIRECTORY stands for an unusable working directory, so a missing program, input file or
// directory all give ErrNoSuchFile. The message names the program in each case.
core::Error startError(const std::string& program, DWORD e) {
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY)
    return core::wrapw(core::Error(ErrNoSuchFile), "start {}: %w", program);
  return core::wrapw(win::lastError("CreateProcess", e), "start {}: %w", program);
}

// Prepares all handles first, then creates the process, then closes the child's ends and hands the
// parent's ends to the process object or to helper threads.
class RealRunner final : public ProcessRunner {
 public:
  core::Result<std::unique_ptr<Process>> start(const ProcessSpec& spec) override {
    if (spec.argv.empty()) return core::fail(core::errorf("start: no program given"));
    // PATH comes from this process; a PATH in spec.env or the overrides changes what the child
    // sees, not where its program is looked for.
    std::string program =
        TRY(lookPath(spec.argv[0], win::environmentVariable("PATH").value_or("")));
    // A batch file runs in the command interpreter, which would read its arguments as commands.
    if (isBatch(program))
      return core::fail(core::errorf(
          "start {}: batch files are not started (their arguments would reach the command "
          "interpreter)",
          program));

    // These own the child's ends, so each early return below closes what was opened so far. They
    // must stay open until CreateProcessW has returned.
    Handle childIn, childOut, childErr;
    PipeEnd inWrite, outRead, errRead;
    switch (spec.stdinMode) {
      case InputMode::Null:
        childIn = TRY(openInherited(L"NUL", GENERIC_READ, OPEN_EXISTING));
        break;
      case InputMode::Inherit:
        childIn = TRY(inheritStd(STD_INPUT_HANDLE, GENERIC_READ));
        break;
      case InputMode::File: {
        DWORD e = 0;
        auto f = openInherited(win::widen(spec.stdinFile), GENERIC_READ, OPEN_EXISTING, &e);
        if (!f) return core::fail(startError(program, e));
        childIn = std::move(*f);
        break;
      }
      case InputMode::Data:
      case InputMode::Pipe:
        // Data and Pipe need the same pipe here; they part after the start, when the parent's end
        // goes either to a feeder thread or to the process object.
        TRY(makePipe(true, kPipeBytes, inWrite, childIn));
        break;
    }
    auto output = [&](OutputMode m, DWORD which, PipeEnd& parent, Handle& child) -> core::Status {
      switch (m) {
        case OutputMode::Null:
          child = TRY(openInherited(L"NUL", GENERIC_WRITE, OPEN_EXISTING));
          break;
        case OutputMode::Inherit:
          child = TRY(inheritStd(which, GENERIC_WRITE));
          break;
        case OutputMode::Capture:
        case OutputMode::Pipe:
          TRY(makePipe(false, m == OutputMode::Pipe ? kStreamPipeBytes : kPipeBytes, parent,
                       child));
          break;
      }
      return {};
    };
    TRY(output(spec.stdoutMode, STD_OUTPUT_HANDLE, outRead, childOut));
    TRY(output(spec.stderrMode, STD_ERROR_HANDLE, errRead, childErr));

    std::vector<HANDLE> inherit;
    // Each handle is listed once, because CreateProcessW refuses a handle list with duplicates.
    for (HANDLE h : {childIn.get(), childOut.get(), childErr.get()})
      if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
    AttributeList attrs(inherit);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = childIn.get();
    si.StartupInfo.hStdOutput = childOut.get();
    si.StartupInfo.hStdError = childErr.get();
    si.lpAttributeList = attrs.get();

    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    // Windows looks at lpAttributeList only when this flag is set, so it goes together with a list
    // that was really built.
    if (attrs.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
    Handle job;
    if (spec.group == ProcessGroup::New) {
      // Started suspended, so that it is in the job before it can start anything.
      flags |= CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
      // No limits are set on the job, so closing its handle does not end the processes in it; only
      // signalGroup() does.
      job.reset(::CreateJobObjectW(nullptr, nullptr));
      if (!job)
        return core::fail(core::wrapw(win::lastError("job object"), "start {}: %w", program));
    }

    std::wstring app = win::widen(program);
    // Kept in a buffer that can be changed, since CreateProcessW may write to the command line it
    // is given.
    std::wstring cmd = win::widen(windowsCommandLine(spec.argv));
    std::wstring env = envBlock(buildEnv(spec));
    // An empty directory is passed as null below, which starts the child in this process's current
    // directory.
    std::wstring dir = win::widen(spec.dir);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, env.data(),
                          dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
      return core::fail(startError(program, ::GetLastError()));
    Handle process(pi.hProcess), thread(pi.hThread);
    if (job) {
      // If the child cannot join the job it is still suspended and would stay so for ever, so it
      // is ended before the error is returned.
      if (!::AssignProcessToJobObject(job.get(), process.get())) {
        // Saved first, because TerminateProcess may overwrite the last error.
        DWORD e = ::GetLastError();
        ::TerminateProcess(process.get(), kKilledExitCode);
        return core::fail(core::wrapw(win::lastError("job object", e), "start {}: %w", program));
      }
      ::ResumeThread(thread.get());
    }
    // The parent must drop its copies: as long as it held the writing end of an output pipe, reads
    // would never see a broken pipe and the captures would never finish.
    childIn.reset();
    childOut.reset();
    childErr.reset();

    auto proc = std::make_unique<RealProcess>(std::move(process), pi.dwProcessId, std::move(job));
    // In the other modes the moved pipe may be empty, which leaves inPipe_ invalid and makes
    // writeStdin() report that there is no pipe.
    if (spec.stdinMode == InputMode::Data)
      startFeeder(std::move(inWrite), spec.stdinData);
    else
      proc->inPipe_ = std::move(inWrite);
    if (spec.stdoutMode == OutputMode::Capture)
      proc->outCap_ = startCapture(std::move(outRead));
    else
      proc->outPipe_ = std::move(outRead);
    if (spec.stderrMode == OutputMode::Capture)
      proc->errCap_ = startCapture(std::move(errRead));
    else
      proc->errPipe_ = std::move(errRead);
    return std::unique_ptr<Process>(std::move(proc));
  }
};

}  // namespace

// The code is stored as an int, so 0xC0000005 is held as -1073741819; the cast shows it as
// 3221225477.
std::string ExitStatus::text() const {
  // NTSTATUS codes (a crash gives 0xC0000005) read better as the unsigned numbers they are.
  return fmt::format("exit status {}", static_cast<std::uint32_t>(code));
}

std::shared_ptr<ProcessRunner> newProcessRunner() {
  return std::make_shared<RealRunner>();
}

// Gives the full path of a program by searching the directories of `path` in order, each with all
// extensions before the next directory is tried.
core::Result<std::string> lookPath(std::string_view name, std::string_view path) {
  std::vector<std::string> exts = pathExtensions();
  std::string n(name);
  if (hasDirectory(name)) {
    if (auto found = findExecutable(n, exts)) return *found;
    // A name with a directory that matches no file is returned unchanged, so the failure comes
    // later from CreateProcessW, which start() turns into ErrNoSuchFile.
    return n;
  }
  if (!name.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t semi = path.find(';', start);
      std::string dir(
          path.substr(start, semi == std::string_view::npos ? path.npos : semi - start));
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
        dir = dir.substr(1, dir.size() - 2);
      // An empty entry is not the current directory: a program is only found where PATH says.
      if (!dir.empty()) {
        // Adds a separator only where the entry has none: "C:\bin" and "C:\bin\" both give
        // "C:\bin\tool".
        char last = dir.back();
        std::string base = dir + (last == '\\' || last == '/' ? "" : "\\") + n;
        if (auto found = findExecutable(base, exts)) return *found;
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  // Also reached for an empty name, which is never searched for.
  return core::fail(core::wrapw(core::Error(ErrExecutableNotFound), "exec \"{}\": %w", name));
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  // The block is a run of NUL-ended strings closed by an empty one. For "A=1" the entry has 3
  // characters, so p moves on by 4 to the next entry.
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    env.push_back(win::narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

// Windows does not hand orphaned processes to an ancestor, so this reports an error and the
// functions below have nothing to list or reap.
core::Status becomeChildSubreaper() {
  return core::fail(core::errorf("become child subreaper: not supported on this system"));
}

std::vector<int> descendantsOf(std::span<const int>) {
  return {};
}

std::vector<int> adoptedChildren() {
  return {};
}

void reapAdopted() {}

}  // namespace jelbo::sys

#endif  // _WIN32
