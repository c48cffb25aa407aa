#ifdef _WIN32

#include <io.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "sys/console_keys.hpp"
#include "sys/terminal.hpp"
#include "sys/win.hpp"

namespace jelbo::sys {

static_assert(console::kProcessedInput == ENABLE_PROCESSED_INPUT);
static_assert(console::kLineInput == ENABLE_LINE_INPUT);
static_assert(console::kEchoInput == ENABLE_ECHO_INPUT);
static_assert(console::kWindowInput == ENABLE_WINDOW_INPUT);
static_assert(console::kVirtualTerminalInput == ENABLE_VIRTUAL_TERMINAL_INPUT);
static_assert(console::kProcessedOutput == ENABLE_PROCESSED_OUTPUT);
static_assert(console::kVirtualTerminalProcessing == ENABLE_VIRTUAL_TERMINAL_PROCESSING);
static_assert(console::kDisableNewlineAutoReturn == DISABLE_NEWLINE_AUTO_RETURN);

namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// The console's active screen buffer, for a size asked of its input: opened once and kept.
HANDLE consoleOutput() {
  static HANDLE out =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  return out;
}

// What a control handler needs to put the console back: written before the handler is added
// and read by it only while `rawNow` is set.
std::mutex rawMu;  // serialises enable and restore; never taken by the handler
HANDLE rawIn = nullptr, rawOut = nullptr;
DWORD savedIn = 0, savedOut = 0;
UINT savedCodePage = 0;
std::atomic<bool> rawNow{false};
bool handlerAdded = false;

void putBack() {
  ::SetConsoleMode(rawIn, savedIn);
  if (rawOut != nullptr) {
    ::SetConsoleMode(rawOut, savedOut);
    if (savedCodePage != 0) ::SetConsoleOutputCP(savedCodePage);
  }
}

BOOL WINAPI onControlEvent(DWORD) {
  if (rawNow.exchange(false)) putBack();
  // The event then takes its previous course: the next handler, or the end of the process.
  return FALSE;
}

}  // namespace

bool isTerminal(int fd) {
  return isConsole(win::handleOfFd(fd));
}

core::Result<TerminalSize> terminalSize(int fd) {
  HANDLE h = win::handleOfFd(fd);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  bool got = h != nullptr && ::GetConsoleScreenBufferInfo(h, &info) != 0;
  // The input of a console has no size of its own: its screen buffer has.
  if (!got && isConsole(h)) {
    for (HANDLE out : {win::handleOfFd(1), win::handleOfFd(2), consoleOutput()})
      if (out != nullptr && out != INVALID_HANDLE_VALUE &&
          ::GetConsoleScreenBufferInfo(out, &info) != 0) {
        got = true;
        break;
      }
  }
  if (!got) return core::fail(win::lastError("terminal size"));
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1,
                      info.srWindow.Bottom - info.srWindow.Top + 1};
}

core::Result<RawTerminal> RawTerminal::enable(int fd) {
  std::lock_guard lock(rawMu);
  if (rawNow.load()) return core::fail(core::Error("a terminal is in raw mode already"));
  HANDLE in = win::handleOfFd(fd);
  DWORD inMode = 0;
  if (in == nullptr || ::GetConsoleMode(in, &inMode) == 0)
    return core::fail(win::lastError("read the terminal mode"));
  HANDLE out = win::handleOfFd(1);
  DWORD outMode = 0;
  if (out == nullptr || ::GetConsoleMode(out, &outMode) == 0) out = nullptr;
  rawIn = in;
  rawOut = out;
  savedIn = inMode;
  savedOut = outMode;
  savedCodePage = out != nullptr ? ::GetConsoleOutputCP() : 0;
  // The handler first, so no event can find the console raw without a way back.
  rawNow.store(true);
  if (!handlerAdded) handlerAdded = ::SetConsoleCtrlHandler(onControlEvent, TRUE) != 0;
  if (::SetConsoleMode(in, console::rawInputMode(inMode)) == 0) {
    core::Error err = win::lastError("switch the terminal to raw mode");
    rawNow.store(false);
    if (handlerAdded) handlerAdded = ::SetConsoleCtrlHandler(onControlEvent, FALSE) == 0;
    return core::fail(err);
  }
  if (out != nullptr) {
    // A console too old for escape sequences keeps its output as it was; input is raw still.
    ::SetConsoleMode(out, console::rawOutputMode(outMode));
    // What the other end writes is UTF-8.
    ::SetConsoleOutputCP(CP_UTF8);
  }
  RawTerminal t;
  t.active_ = true;
  return t;
}

void RawTerminal::restore() {
  if (!active_) return;
  active_ = false;
  std::lock_guard lock(rawMu);
  if (rawNow.exchange(false)) putBack();
  if (handlerAdded) handlerAdded = ::SetConsoleCtrlHandler(onControlEvent, FALSE) == 0;
  rawIn = rawOut = nullptr;
}

namespace {

std::mutex resizeMu;
bool resizeWatched = false;

}  // namespace

struct ResizeEvents::State {
  win::Handle stopped;  // set by stop()
  win::Handle resized;  // set by notify(), reset by drain()
};

core::Result<ResizeEvents> ResizeEvents::watch() {
  std::lock_guard lock(resizeMu);
  if (resizeWatched) return core::fail(core::Error("resize signals are watched already"));
  auto state = std::make_unique<State>();
  state->stopped.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state->resized.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->stopped || !state->resized) return core::fail(win::lastError("watch resizes"));
  resizeWatched = true;
  return ResizeEvents(std::move(state));
}

ResizeEvents::ResizeEvents(std::unique_ptr<State> s) : state_(std::move(s)) {}

ResizeEvents::ResizeEvents(ResizeEvents&& other) noexcept = default;

ResizeEvents& ResizeEvents::operator=(ResizeEvents&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ResizeEvents::~ResizeEvents() {
  release();
}

ResizeEvents::Wake ResizeEvents::wait(std::chrono::milliseconds limit) {
  HANDLE handles[2] = {state_->stopped.get(), state_->resized.get()};
  auto ms = limit.count() < 0 ? 0 : limit.count();
  DWORD rc = ::WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(ms));
  if (rc == WAIT_OBJECT_0 + 1) return Wake::Resized;
  if (rc == WAIT_TIMEOUT) return Wake::TimedOut;
  return Wake::Stopped;
}

void ResizeEvents::drain() {
  ::ResetEvent(state_->resized.get());
}

void ResizeEvents::notify() {
  ::SetEvent(state_->resized.get());
}

void ResizeEvents::stop() {
  if (state_) ::SetEvent(state_->stopped.get());
}

void ResizeEvents::release() {
  if (!state_) return;
  state_.reset();
  std::lock_guard lock(resizeMu);
  resizeWatched = false;
}

core::Result<TerminalSequences> TerminalSequences::enable(int fd) {
  HANDLE h = win::handleOfFd(fd);
  DWORD mode = 0;
  if (h == nullptr || ::GetConsoleMode(h, &mode) == 0)
    return core::fail(core::Error("not a console"));
  TerminalSequences t;
  if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    if (::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) ==
        0)
      return core::fail(win::lastError("carry out terminal sequences"));
    t.handle_ = h;
    t.previous_ = mode;
  }
  return t;
}

TerminalSequences::TerminalSequences(TerminalSequences&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), previous_(other.previous_) {}

TerminalSequences& TerminalSequences::operator=(TerminalSequences&& other) noexcept {
  if (this != &other) {
    restore();
    handle_ = std::exchange(other.handle_, nullptr);
    previous_ = other.previous_;
  }
  return *this;
}

TerminalSequences::~TerminalSequences() {
  restore();
}

void TerminalSequences::restore() {
  if (handle_ == nullptr) return;
  ::SetConsoleMode(static_cast<HANDLE>(std::exchange(handle_, nullptr)), previous_);
}

}  // namespace jelbo::sys

#endif  // _WIN32
