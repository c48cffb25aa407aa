#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sys/console.hpp"
#include "sys/console_keys.hpp"
#include "sys/terminal.hpp"
#include "sys/win.hpp"

namespace jelbo::sys {

namespace {

constexpr std::size_t kChunk = 32 * 1024;

}  // namespace

// Two ways to read. A console in raw mode is waited on beside the stop event, and its records
// are read only once there are some, so stopping never waits for a key. Anything else (a pipe,
// a file, a console in line mode) cannot be waited on that way: a thread of its own reads it
// and hands each chunk over, and stopping cancels that thread's read where the system allows,
// or else leaves it to end with the process.
struct InputReader::State {
  HANDLE handle = nullptr;
  bool records = false;  // a console in raw mode
  bool lines = false;    // a console in line mode
  ResizeEvents* resized = nullptr;
  win::Handle stopped;  // set by stop()
  console::KeyDecoder decoder;
  std::string pending;  // decoded but not yet handed out

  // The reading thread's hand-over.
  std::mutex mu;
  std::condition_variable cv;
  std::string chunk;
  bool taken = true;  // the thread may read the next chunk
  bool ended = false;
  std::optional<core::Error> failed;
  bool stopping = false;
  std::thread thread;
  HANDLE threadHandle = nullptr;
};

namespace {

void readLoop(const std::shared_ptr<InputReader::State>& s) {
  std::string buf(kChunk, '\0');
  std::wstring wide(kChunk / 4, L'\0');
  while (true) {
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->taken || s->stopping; });
      if (s->stopping) return;
    }
    std::string got;
    bool end = false;
    std::optional<core::Error> err;
    if (s->lines) {
      DWORD n = 0;
      if (::ReadConsoleW(s->handle, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr) ==
          0) {
        err = win::lastError("read the input");
      } else {
        auto line = console::cookedLine(
            std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), n));
        end = line.end || n == 0;
        got = std::move(line.bytes);
      }
    } else {
      DWORD n = 0;
      if (::ReadFile(s->handle, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) == 0) {
        DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
          end = true;
        else
          err = win::lastError("read the input", code);
      } else {
        end = n == 0;
        got.assign(buf.data(), n);
      }
    }
    std::lock_guard lock(s->mu);
    if (s->stopping) return;
    if (err) {
      s->failed = std::move(err);
    } else if (end) {
      s->ended = true;
    } else if (got.empty()) {
      continue;  // a line that typed nothing
    } else {
      s->chunk = std::move(got);
      s->taken = false;
    }
    s->cv.notify_all();
    if (s->failed || s->ended) return;
  }
}

core::Result<std::size_t> handOut(std::string& from, std::span<char> buf) {
  std::size_t n = std::min(from.size(), buf.size());
  std::memcpy(buf.data(), from.data(), n);
  from.erase(0, n);
  return n;
}

}  // namespace

core::Result<InputReader> InputReader::open(int fd, ResizeEvents* resized) {
  auto s = std::make_shared<State>();
  s->handle = win::handleOfFd(fd);
  if (s->handle == nullptr || s->handle == INVALID_HANDLE_VALUE)
    return core::fail(core::Error("read the input: no such stream"));
  s->resized = resized;
  s->stopped.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!s->stopped) return core::fail(win::lastError("read the input"));
  DWORD mode = 0;
  if (::GetFileType(s->handle) == FILE_TYPE_CHAR && ::GetConsoleMode(s->handle, &mode) != 0) {
    s->records = (mode & ENABLE_LINE_INPUT) == 0;
    s->lines = !s->records;
  }
  if (!s->records) {
    s->thread = std::thread([s] { readLoop(s); });
    s->threadHandle = s->thread.native_handle() != 0
                          ? reinterpret_cast<HANDLE>(::pthread_gethandle(s->thread.native_handle()))
                          : nullptr;
  }
  return InputReader(std::move(s));
}

void InputReader::release() {
  if (!state_) return;
  stop();
  if (state_->thread.joinable()) {
    bool over;
    {
      std::lock_guard lock(state_->mu);
      over = state_->ended || state_->failed.has_value();
    }
    // A read the system could not cancel keeps its thread until input comes or the process
    // ends; the state it uses stays alive with it.
    if (over)
      state_->thread.join();
    else
      state_->thread.detach();
  }
  state_.reset();
}

core::Result<std::size_t> InputReader::read(std::span<char> buf) {
  State& s = *state_;
  if (!s.records) {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.taken || s.ended || s.failed || s.stopping; });
    if (s.stopping) return core::fail(ErrInputStopped);
    if (!s.taken) {
      auto n = handOut(s.chunk, buf);
      if (s.chunk.empty()) {
        s.taken = true;
        s.cv.notify_all();
      }
      return n;
    }
    if (s.failed) return core::fail(*s.failed);
    return std::size_t{0};
  }
  while (s.pending.empty()) {
    HANDLE handles[2] = {s.stopped.get(), s.handle};
    DWORD rc = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (rc == WAIT_OBJECT_0) return core::fail(ErrInputStopped);
    if (rc != WAIT_OBJECT_0 + 1) return core::fail(win::lastError("read the input"));
    INPUT_RECORD records[128];
    DWORD n = 0;
    if (::ReadConsoleInputW(s.handle, records, 128, &n) == 0)
      return core::fail(win::lastError("read the input"));
    console::Record read[128];
    for (DWORD i = 0; i < n; i++) {
      const INPUT_RECORD& r = records[i];
      if (r.EventType == KEY_EVENT) {
        const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
        read[i].kind = console::Record::Kind::Key;
        read[i].key = {k.bKeyDown != 0, k.wVirtualKeyCode,
                       static_cast<char16_t>(k.uChar.UnicodeChar), k.wRepeatCount};
      } else if (r.EventType == WINDOW_BUFFER_SIZE_EVENT) {
        read[i].kind = console::Record::Kind::Resize;
      }
    }
    if (console::readRecords(read, n, s.decoder, s.pending) && s.resized != nullptr)
      s.resized->notify();
  }
  return handOut(s.pending, buf);
}

void InputReader::stop() {
  if (!state_) return;
  ::SetEvent(state_->stopped.get());
  if (state_->records) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  state_->cv.notify_all();
  if (state_->threadHandle != nullptr) ::CancelSynchronousIo(state_->threadHandle);
}

BinaryOutput::BinaryOutput() {
  for (int fd : {1, 2}) previous_[fd - 1] = ::_setmode(fd, _O_BINARY);
}

BinaryOutput::~BinaryOutput() {
  for (int fd : {1, 2})
    if (previous_[fd - 1] != -1) ::_setmode(fd, previous_[fd - 1]);
}

bool readerGone(int fd) {
  HANDLE h = win::handleOfFd(fd);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_PIPE) return false;
  // The pipe's state as its own end sees it: the system's file information call, looked up in
  // ntdll (loaded in every process) so that nothing more is linked. A write to a pipe whose
  // reader has gone fails with an error the C library does not report as EPIPE.
  using Query = LONG(WINAPI*)(HANDLE, void*, void*, ULONG, int);
  static Query query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return false;
  constexpr int kFilePipeLocalInformation = 24;
  constexpr ULONG kClosingState = 4;  // the other end has closed
  struct {
    ULONG type, configuration, maximumInstances, currentInstances, inboundQuota, readDataAvailable,
        outboundQuota, writeQuotaAvailable, state, end;
  } info{};
  struct {
    void* status;
    ULONG_PTR information;
  } io{};
  return query(h, &io, &info, sizeof info, kFilePipeLocalInformation) >= 0 &&
         info.state == kClosingState;
}

}  // namespace jelbo::sys

#endif  // _WIN32
