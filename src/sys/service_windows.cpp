// The Windows service control manager side of the runner service, and the Windows answers to
// the service's questions about this machine.
#ifdef _WIN32

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <thread>
#include <vector>

#include "sys/process.hpp"
#include "sys/service.hpp"
#include "sys/win.hpp"

// After the Windows headers, which these need.
#include <aclapi.h>
#include <sddl.h>

namespace jelbo::sys {

using core::Error;
using core::fail;

namespace {

// A service manager handle closed on every path.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ServiceHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void close() { reset(nullptr); }
  void reset(SC_HANDLE h) {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_;
};

const std::wstring& serviceName() {
  static const std::wstring name = win::widen(kServiceName);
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
bool openService(ServiceHandle& manager, ServiceHandle& service, DWORD access) {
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
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager)
    return fail(core::wrapw(Error(win::errorText(::GetLastError())),
                            "connect to the service manager (run this from an elevated prompt): "
                            "%w"));
  {
    ServiceHandle old(::OpenServiceW(manager.get(), serviceName().c_str(), SERVICE_ALL_ACCESS));
    if (old) {
      // The old service drains its runs before it stops: a service deleted while it still runs
      // stays marked for deletion, and no new one of its name can be created until it is gone.
      SERVICE_STATUS st{};
      (void)::ControlService(old.get(), SERVICE_CONTROL_STOP, &st);
      waitStopped(old.get(), stopBound(spec));
      if (!::DeleteService(old.get()))
        return fail(
            core::wrapw(Error(win::errorText(::GetLastError())), "replace the service: %w"));
      old.close();
    }
  }
  std::vector<std::string> argv{spec.Executable};
  for (auto& a : windowsServiceArgs(spec)) argv.push_back(a);
  std::wstring command = win::widen(windowsCommandLine(argv));
  std::wstring display = win::widen(kWindowsDisplayName);
  // A deleted service lingers while anything still holds it open; its name is free once it goes.
  ServiceHandle service;
  auto until = std::chrono::steady_clock::now() + kMarkedForDeleteWait;
  while (true) {
    service.reset(::CreateServiceW(manager.get(), serviceName().c_str(), display.c_str(),
                                   SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr));
    if (service) break;
    DWORD e = ::GetLastError();
    if (e != ERROR_SERVICE_MARKED_FOR_DELETE || std::chrono::steady_clock::now() >= until)
      return fail(core::wrapw(Error(win::errorText(e)), "create the service: %w"));
    std::this_thread::sleep_for(kPoll);
  }
  std::wstring description = win::widen(kWindowsDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  (void)::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc);
  SC_ACTION restart{SC_ACTION_RESTART, 5000};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = 86400;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  (void)::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
  if (!::StartServiceW(service.get(), 0, nullptr))
    return fail(core::wrapw(Error(win::errorText(::GetLastError())), "start the service: %w"));
  if (out != nullptr) {
    *out << "Installed the Windows service " << kServiceName
         << ". It runs as LocalSystem; the container engine must be reachable from it.\n";
    out->flush();
  }
  return {};
}

core::Result<bool> stopWindows() {
  ServiceHandle manager, service;
  if (!openService(manager, service, SERVICE_STOP | SERVICE_QUERY_STATUS)) return false;
  SERVICE_STATUS st{};
  if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &st)) {
    DWORD e = ::GetLastError();
    // A service that is draining already takes no further stop: it is on its way.
    bool stopping =
        e == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && ::QueryServiceStatus(service.get(), &st) &&
        (st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
    if (e != ERROR_SERVICE_NOT_ACTIVE && !stopping)
      return fail(core::wrapw(Error(win::errorText(e)), "stop the service: %w"));
  }
  return true;
}

core::Result<bool> uninstallWindows() {
  auto stopped = stopWindows();
  if (stopped && !*stopped) return false;
  ServiceHandle manager, service;
  if (!openService(manager, service, DELETE)) {
    return fail(Error(win::errorText(::GetLastError())));
  }
  if (!::DeleteService(service.get()))
    return fail(core::wrapw(Error(win::errorText(::GetLastError())), "delete the service: %w"));
  return true;
}

std::string stateWindows() {
  ServiceHandle manager, service;
  if (!openService(manager, service, SERVICE_QUERY_STATUS)) return "";
  const std::string name = kServiceName;
  SERVICE_STATUS st{};
  if (!::QueryServiceStatus(service.get(), &st)) return "Windows service " + name + " (installed)";
  if (st.dwCurrentState == SERVICE_RUNNING) return "Windows service " + name + " (running)";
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
  if (!::StartServiceCtrlDispatcherW(table)) {
    DWORD e = ::GetLastError();
    running = nullptr;
    if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return {false, {}};
    return {false, fail(core::wrapw(Error(win::errorText(e)), "run as a service: %w"))};
  }
  running = nullptr;
  return {true, r.result};
}

namespace {

// Whether a LocalSystem service's token holds `sid`: the account itself, and the groups it
// always carries.
bool localSystemHolds(PSID sid) {
  static const WELL_KNOWN_SID_TYPE kHeld[] = {WinLocalSystemSid,       WinWorldSid,
                                              WinAuthenticatedUserSid, WinBuiltinAdministratorsSid,
                                              WinServiceSid,           WinLocalSid};
  for (WELL_KNOWN_SID_TYPE kind : kHeld) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof buf;
    if (::CreateWellKnownSid(kind, nullptr, buf, &n) && ::EqualSid(buf, sid)) return true;
  }
  return false;
}

// Walks the access list as the system's access check does, in order, for the rights to read and
// write a pipe: a denial holds for what was not granted before it.
bool daclOpenToLocalSystem(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return false;
  if (!present || dacl == nullptr) return true;  // no access list: open to everyone
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  constexpr DWORD kNeed = FILE_READ_DATA | FILE_WRITE_DATA;
  DWORD granted = 0, denied = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (!localSystemHolds(&a->SidStart)) continue;
      DWORD mask = a->Mask;
      ::MapGenericMask(&mask, &mapping);
      granted |= mask & ~denied;
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* d = static_cast<ACCESS_DENIED_ACE*>(ace);
      if (!localSystemHolds(&d->SidStart)) continue;
      DWORD mask = d->Mask;
      ::MapGenericMask(&mask, &mapping);
      denied |= mask & ~granted;
    }
  }
  return (granted & kNeed) == kNeed;
}

}  // namespace

ServicePaths DefaultServicePaths() {
  ServicePaths p;
  p.Home = win::environmentVariable("USERPROFILE").value_or("");
  return p;
}

bool isSuperuser() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD n = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &n) &&
         elevation.TokenIsElevated != 0;
}

core::Status checkServiceCanReach(const std::string&) {
  return {};
}

core::Result<bool> securityOpenToLocalSystem(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(sddl).c_str(),
                                                              SDDL_REVISION_1, &sd, nullptr))
    return fail(win::lastError("read the security descriptor"));
  bool open = daclOpenToLocalSystem(sd);
  ::LocalFree(sd);
  return open;
}

core::Result<bool> pipeOpenToLocalSystem(const std::string& pipe) {
  std::wstring name = win::widen(pipe);
  // Reading the access list connects to the pipe for a moment, as any client does.
  win::Handle h(::CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h && ::GetLastError() == ERROR_PIPE_BUSY && ::WaitNamedPipeW(name.c_str(), 2000))
    h.reset(::CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return fail(core::wrapw(Error(ErrNoSuchFile), "open {}: %w", pipe));
    return fail(win::lastError("open " + pipe, e));
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(win::lastError("read the access list of " + pipe, rc));
  bool open = daclOpenToLocalSystem(sd);
  ::LocalFree(sd);
  return open;
}

}  // namespace jelbo::sys

#endif  // _WIN32
