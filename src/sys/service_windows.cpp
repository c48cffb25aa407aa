// The Windows service control manager side of the runner service. Elsewhere there is no such
// manager: nothing is found and nothing can be installed.
#include "sys/service.hpp"

#include <ostream>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>
#endif

namespace jelbo::sys {

using core::Error;
using core::fail;

#ifdef _WIN32

namespace {

// Converts UTF-8 to UTF-16 in two calls: the first only measures, the second fills the buffer. The
// length is passed explicitly, so `n` counts no terminating zero and the string gets no stray one
// at its end. Empty input returns early because the conversion call treats a length of zero as an
// error.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Turns a Windows error code into an Error with the system's own text. Callers read the code right
// after the failing call, since later API calls may overwrite it.
Error lastError(DWORD code) {
  wchar_t* buf = nullptr;
  // With the allocate flag the system stores a buffer of its own in `buf`, which must go back
  // through LocalFree. Ignoring inserts leaves placeholders such as %1 in the text, as there are
  // no arguments to fill them.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    int len =
        ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    // System messages end in a line break, which would split the line once the error is wrapped in
    // a longer one.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  if (buf != nullptr) ::LocalFree(buf);
  // A code without a system text still gives a usable message: 1234 would become "error 1234".
  if (text.empty()) text = fmt::format("error {}", code);
  return Error(text);
}

// A service manager handle closed on every path.
class Handle {
 public:
  explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  // A copy would close the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void close() { reset(nullptr); }
  // Closes the handle held before taking the new one. Null is what a failed open or create
  // returns, so its result can go straight in and be tested with the bool operator.
  void reset(SC_HANDLE h) {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_;
};

// The string is static, so pointers from c_str() stay valid for as long as the process uses them.
const std::wstring& serviceName() {
  static const std::wstring name = widen(kServiceName);
  return name;
}

constexpr auto kPoll = std::chrono::milliseconds(250);
constexpr auto kMarkedForDeleteWait = std::chrono::seconds(60);

// How long a stopping service may take: its stop timeout (the drain time and a minute).
std::chrono::seconds stopBound(const ServiceSpec& spec) {
  long long s = 0;
  for (char c : spec.StopTimeout) {
    // Anything but digits gives 360 seconds. The limit is checked before each further digit, which
    // keeps the multiplication far from overflow: "330" gives 330, while "99999999" has reached
    // 9999999 when its eighth digit comes and falls back to 360.
    if (c < '0' || c > '9' || s > 1000000) return std::chrono::seconds(360);
    s = s * 10 + (c - '0');
  }
  // An empty text and "0" both end here with zero and also give 360.
  return std::chrono::seconds(s > 0 ? s : 360);
}

// Waits until the service reports the stopped state, or for `bound` at most.
void waitStopped(SC_HANDLE service, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    SERVICE_STATUS st{};
    // A failed query ends the wait too. The caller is not told which case it was, so returning
    // does not prove that the service has stopped.
    if (!::QueryServiceStatus(service, &st) || st.dwCurrentState == SERVICE_STOPPED) return;
    std::this_thread::sleep_for(kPoll);
  }
}

// Opens the service; nothing when the manager cannot be reached or the service does not exist.
bool openService(Handle& manager, Handle& service, DWORD access) {
  // When either open fails, the thread's last error is still that of the failing call;
  // uninstallWindows relies on this.
  manager.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  service.reset(::OpenServiceW(manager.get(), serviceName().c_str(), access));
  return static_cast<bool>(service);
}

// What the service's thread needs; the service manager calls plain functions.
struct Running {
  std::function<core::Status(const core::Context&)> body;
  std::uint32_t stopWaitHintMs = 0;
  ServiceControls controls;
  SERVICE_STATUS_HANDLE status = nullptr;
  DWORD checkpoint = 0;
  // The body's own error, kept here because executeService passes on only an exit code.
  core::Status result;
};
// Points to the object on RunAsWindowsService's stack while the dispatcher runs, and is null
// otherwise. The callbacks below use it unchecked, so they are valid only during that time.
Running* running = nullptr;

// Only queues the request and returns at once, because the manager expects a prompt answer;
// executeService acts on it from the service's thread.
DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      running->controls.push(ServiceControl::Stop);
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      running->controls.push(ServiceControl::Shutdown);
      break;
    case SERVICE_CONTROL_INTERROGATE:
      running->controls.push(ServiceControl::Interrogate);
      break;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
  return NO_ERROR;
}

void setStatus(const ServiceReport& r) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (r.status) {
    case ServiceStatus::StartPending:
      s.dwCurrentState = SERVICE_START_PENDING;
      break;
    case ServiceStatus::Running:
      s.dwCurrentState = SERVICE_RUNNING;
      break;
    case ServiceStatus::StopPending:
      s.dwCurrentState = SERVICE_STOP_PENDING;
      break;
    case ServiceStatus::Stopped:
      s.dwCurrentState = SERVICE_STOPPED;
      break;
  }
  // Without this the accepted controls stay zero and the manager itself refuses a stop, which
  // stopWindows sees as ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
  if (r.acceptsStop) s.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  // The manager reads the specific code only when the general one says so: exit code 1 is reported
  // as ERROR_SERVICE_SPECIFIC_ERROR with 1 beside it.
  s.dwWin32ExitCode = r.exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = r.exitCode;
  s.dwWaitHint = r.waitHintMs;
  // A growing checkpoint shows the manager that a pending start or stop is making progress; in the
  // other states it stays zero.
  if (r.status == ServiceStatus::StartPending || r.status == ServiceStatus::StopPending)
    s.dwCheckPoint = ++running->checkpoint;
  ::SetServiceStatus(running->status, &s);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  // The handle must exist before the first report, as setStatus sends every report through it.
  running->status = ::RegisterServiceCtrlHandlerExW(serviceName().c_str(), &onControl, nullptr);
  if (running->status == nullptr) return;
  auto body = [](const core::Context& ctx) {
    core::Status st = running->body(ctx);
    running->result = st;
    return st;
  };
  std::uint32_t code =
      executeService(core::Context(), body, running->controls, &setStatus, running->stopWaitHintMs);
  // Must come last: once the stopped state is reported the dispatcher may return, and the object
  // behind `running` goes away with its caller.
  setStatus({ServiceStatus::Stopped, false, 0, code});
}

}  // namespace

namespace detail {

core::Status installWindows(const ServiceSpec& spec, std::ostream* out) {
  Handle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager)
    return fail(core::wrapw(lastError(::GetLastError()),
                            "connect to the service manager (run this from an elevated prompt): "
                            "%w"));
  {
    Handle old(::OpenServiceW(manager.get(), serviceName().c_str(), SERVICE_ALL_ACCESS));
    if (old) {
      // The old service drains its runs before it stops: a service deleted while it still runs
      // stays marked for deletion, and no new one of its name can be created until it is gone.
      SERVICE_STATUS st{};
      (void)::ControlService(old.get(), SERVICE_CONTROL_STOP, &st);
      // The stop request's result is ignored because a service that is not running refuses it;
      // this wait then returns at its first query.
      waitStopped(old.get(), stopBound(spec));
      if (!::DeleteService(old.get()))
        return fail(core::wrapw(lastError(::GetLastError()), "replace the service: %w"));
      // Our own open handle would also keep the deleted service from going away.
      old.close();
    }
  }
  std::vector<std::string> argv{spec.Executable};
  for (auto& a : windowsServiceArgs(spec)) argv.push_back(a);
  std::wstring command = widen(windowsCommandLine(argv));
  std::wstring display = widen(kWindowsDisplayName);
  // A deleted service lingers while anything still holds it open; its name is free once it goes.
  Handle service;
  // The deadline is looked at only after a failed attempt, so creation is tried at least once. Any
  // error other than the pending deletion fails immediately.
  auto until = std::chrono::steady_clock::now() + kMarkedForDeleteWait;
  while (true) {
    service.reset(::CreateServiceW(manager.get(), serviceName().c_str(), display.c_str(),
                                   SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
    if (service) break;
    DWORD e = ::GetLastError();
    if (e != ERROR_SERVICE_MARKED_FOR_DELETE || std::chrono::steady_clock::now() >= until)
      return fail(core::wrapw(lastError(e), "create the service: %w"));
    std::this_thread::sleep_for(kPoll);
  }
  std::wstring description = widen(kWindowsDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  (void)::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc);
  // The delay is in milliseconds, the reset period below in seconds: a restart after 5 seconds,
  // and a failure count that starts over after a day without failures. With a single action, later
  // failures repeat it.
  SC_ACTION restart{SC_ACTION_RESTART, 5000};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = 86400;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  (void)::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
  // A failed start leaves the new service registered; installing again replaces it. Success means
  // that the start was accepted, not that the service has reported running.
  if (!::StartServiceW(service.get(), 0, nullptr))
    return fail(core::wrapw(lastError(::GetLastError()), "start the service: %w"));
  if (out != nullptr) {
    *out << "Installed the Windows service " << kServiceName
         << ". It runs as LocalSystem; the container engine must be reachable from it.\n";
    out->flush();
  }
  return {};
}

// Asks for the stop without waiting for it to finish. A service that was not active counts as
// found and gives true, but one refusing the control while it is still starting gives an error.
core::Result<bool> stopWindows() {
  Handle manager, service;
  if (!openService(manager, service, SERVICE_STOP | SERVICE_QUERY_STATUS)) return false;
  SERVICE_STATUS st{};
  if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &st)) {
    DWORD e = ::GetLastError();
    // A service that is draining already takes no further stop: it is on its way.
    bool stopping =
        e == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && ::QueryServiceStatus(service.get(), &st) &&
        (st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
    if (e != ERROR_SERVICE_NOT_ACTIVE && !stopping)
      return fail(core::wrapw(lastError(e), "stop the service: %w"));
  }
  return true;
}

core::Result<bool> uninstallWindows() {
  auto stopped = stopWindows();
  // Only "none found" ends here. A failed stop is not passed on, and removal is still tried.
  if (stopped && !*stopped) return false;
  Handle manager, service;
  if (!openService(manager, service, DELETE)) {
    return fail(lastError(::GetLastError()));
  }
  // Deletion only marks the service: it disappears once it has stopped and its last handle is
  // closed, so one still draining is not cut short.
  if (!::DeleteService(service.get()))
    return fail(core::wrapw(lastError(::GetLastError()), "delete the service: %w"));
  return true;
}

std::string stateWindows() {
  Handle manager, service;
  if (!openService(manager, service, SERVICE_QUERY_STATUS)) return "";
  const std::string name = kServiceName;
  SERVICE_STATUS st{};
  if (!::QueryServiceStatus(service.get(), &st)) return "Windows service " + name + " (installed)";
  if (st.dwCurrentState == SERVICE_RUNNING) return "Windows service " + name + " (running)";
  // Covers the pending states too, so a service still draining is shown as not running.
  return "Windows service " + name + " (installed, not running)";
}

}  // namespace detail

AsServiceResult RunAsWindowsService(const std::function<core::Status(const core::Context&)>& body,
                                    std::uint32_t stopWaitHintMs) {
  // A process the service manager starts runs in session 0 without a console window; the
  // dispatcher tells for certain: it fails at once with this code anywhere else.
  Running r;
  r.body = body;
  r.stopWaitHintMs = stopWaitHintMs;
  running = &r;
  std::wstring name = serviceName();
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), &serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has reported stopped. Meanwhile serviceMain runs on a thread of its
  // own and onControl is called from this one.
  if (!::StartServiceCtrlDispatcherW(table)) {
    DWORD e = ::GetLastError();
    running = nullptr;
    // Not started by the manager: no error, so the caller can tell this from a dispatcher that
    // really failed.
    if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return {false, {}};
    return {false, fail(core::wrapw(lastError(e), "run as a service: %w"))};
  }
  running = nullptr;
  return {true, r.result};
}

#else

namespace detail {

core::Status installWindows(const ServiceSpec&, std::ostream*) {
  // Wrapping the sentinel keeps it recognisable to callers while the text names the system.
  return fail(core::wrapw(Error(ErrServiceUnsupported), "%w: {}", "windows"));
}
core::Result<bool> stopWindows() {
  return false;
}
core::Result<bool> uninstallWindows() {
  return false;
}
std::string stateWindows() {
  return "";
}

}  // namespace detail

AsServiceResult RunAsWindowsService(const std::function<core::Status(const core::Context&)>&,
                                    std::uint32_t) {
  return {false, {}};
}

#endif

}  // namespace jelbo::sys
