// A container engine's command line for the runner's end-to-end tests on Windows, where no engine
// runs: installed as docker.exe, it records every call and plays each test container the runner
// makes as the test agent inside it would.
//
// Every call is one JSON line {"argv":[...]} (the arguments after the program) appended to the
// file JELBO_FAKE_ENGINE_CALLS names, or to calls.jsonl beside the program (a service's
// environment is not the test's). What it keeps between calls (pulled images, containers) is in
// the folder of that file's name with ".state" added.
//
// A container's command is the job's, read from the JELBO_COMMAND it was created with, as a few
// shell-like steps joined by ";": `echo TEXT` (with $NAME taken from the container's
// environment) is a line of output, `sleep N` makes the run last N seconds more, and `exit N`
// ends it with that code. `start` reports the start and the output to the platform at
// JELBO_CALLBACK_URL with the run's token, as the agent would; `wait` returns once the run's
// time is up (or JELBO_TIMEOUT_SECONDS is, with 124), reports the finish, and prints the exit
// code; `stop` and `kill` end it early, unreported, as they would end the agent. A copied agent
// must be a Linux executable: the runner stages one for the Linux containers, never itself.
// JELBO_FAKE_ENGINE_CONTEXT, when set, is the endpoint `context inspect` reports.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first
#include <windows.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}
std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? static_cast<size_t>(n - 1) : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), n);
  return out;
}
std::optional<std::string> env(const std::string& name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  return narrow(v);
}
fs::path selfDir() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  return fs::path(std::wstring(buf, n)).parent_path();
}
#else
std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
fs::path selfDir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}
#endif

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One whole line at the end of the file, however many calls write at once: the system appends
// each write in one piece.
void appendLine(const fs::path& file, const std::string& line) {
#ifdef _WIN32
  HANDLE h =
      CreateFileW(file.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD wrote = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
  CloseHandle(h);
#else
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
#endif
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written whole or not at all: another call may read it at any moment.
void writeFile(const fs::path& p, const std::string& content) {
  fs::path tmp = p;
  tmp += ".tmp" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int fail(const std::string& message, int code = 1) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return code;
}

// --- the platform, as the agent reaches it --------------------------------------------------

// POSTs `body` to `url` + `path` with the run's token; the reply's status, or 0 when nothing
// answered. The address the engine gives containers for the host (host.docker.internal) is this
// machine's loopback, as with Docker Desktop.
int post(const std::string& url, const std::string& path, const std::string& token,
         const std::string& body) {
  std::string rest = url.starts_with("http://") ? url.substr(7) : url;
  std::string hostPort = rest.substr(0, rest.find('/'));
  std::string base = rest.size() > hostPort.size() ? rest.substr(hostPort.size()) : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string host = hostPort.substr(0, hostPort.rfind(':'));
  std::string port =
      hostPort.rfind(':') == std::string::npos ? "80" : hostPort.substr(hostPort.rfind(':') + 1);
  if (host == "host.docker.internal" || host == "localhost") host = "127.0.0.1";
#ifdef _WIN32
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return 0;
  auto s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  bool connected = connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  freeaddrinfo(found);
  int status = 0;
  if (connected) {
    std::string req =
        "POST " + base + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nAuthorization: Bearer " +
        token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
      int n = static_cast<int>(send(s, req.data() + sent, static_cast<int>(req.size() - sent), 0));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[4096];
    for (int n; (n = static_cast<int>(recv(s, buf, sizeof buf, 0))) > 0;)
      reply.append(buf, static_cast<size_t>(n));
    if (reply.starts_with("HTTP/1.") && reply.size() > 12) status = std::atoi(reply.c_str() + 9);
  }
#ifdef _WIN32
  closesocket(s);
#else
  ::close(s);
#endif
  return status;
}

std::string utcNow() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// --- containers ---------------------------------------------------------------------------------

struct Engine {
  fs::path state;

  fs::path file(const std::string& id, const char* what) const { return state / (id + "." + what); }
  // The container's id for an id, a prefix of one, or a name.
  std::optional<std::string> find(const std::string& ref) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state, ec)) {
      std::string n = e.path().filename().string();
      if (!n.ends_with(".env")) continue;
      std::string id = n.substr(0, n.size() - 4);
      if (fs::exists(file(id, "removed"))) continue;
      if (id.starts_with(ref) || readFile(file(id, "name")) == ref) return id;
    }
    return std::nullopt;
  }
  std::map<std::string, std::string> envOf(const std::string& id) const {
    std::map<std::string, std::string> out;
    std::istringstream in(readFile(file(id, "env")));
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos)
        out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
  }
};

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  return s.substr(i);
}

// An echo's words: quotes removed, $NAME and ${NAME} from the container's environment.
std::string expand(const std::string& words, const std::map<std::string, std::string>& vars) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    char c = words[i];
    if (c == '"' || c == '\'') continue;
    if (c != '$') {
      out += c;
      continue;
    }
    bool braced = i + 1 < words.size() && words[i + 1] == '{';
    size_t start = i + (braced ? 2 : 1), end = start;
    while (end < words.size() &&
           (std::isalnum(static_cast<unsigned char>(words[end])) || words[end] == '_'))
      end++;
    auto it = vars.find(words.substr(start, end - start));
    if (it != vars.end()) out += it->second;
    i = (braced && end < words.size() ? end : end - 1);
  }
  return out;
}

struct Play {
  std::vector<std::string> lines;
  long long seconds = 0;
  int code = 0;
};

Play playOf(const std::string& command, const std::map<std::string, std::string>& vars) {
  Play p;
  std::istringstream in(command);
  for (std::string step; std::getline(in, step, ';');) {
    step = trim(step);
    if (step.starts_with("echo")) p.lines.push_back(expand(trim(step.substr(4)), vars));
    if (step.starts_with("sleep")) p.seconds += std::atoll(step.c_str() + 5);
    if (step.starts_with("exit")) {
      p.code = std::atoi(step.c_str() + 4);
      break;
    }
  }
  return p;
}

// The value after `flag` in args, if any.
std::optional<std::string> flagValue(const std::vector<std::string>& args, const char* flag) {
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

int create(const Engine& e, const std::vector<std::string>& args) {
  // The flags that take a value, so that the image is the first word that is neither.
  static const std::vector<std::string> valued = {
      "--name",  "--label",    "--entrypoint", "--security-opt", "--network",
      "--cpus",  "--memory",   "--workdir",    "--env-file",     "-e",
      "--env",   "--cap-drop", "--cap-add",    "--log-driver",   "--add-host",
      "--tmpfs", "--user",     "--dns",        "--pids-limit",   "--image-volume",
      "--mount", "-v",         "--volume",     "--ulimit"};
  std::string vars, image;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    if (std::find(valued.begin(), valued.end(), a) != valued.end() && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "-e" || a == "--env") {
        // NAME alone takes the value from the caller's environment, which keeps secrets off the
        // command line.
        if (v.find('=') != std::string::npos)
          vars += v + "\n";
        else if (auto value = env(v))
          vars += v + "=" + *value + "\n";
      } else if (a == "--env-file") {
        std::string content = readFile(v);
        if (content.empty() && !fs::exists(v)) return fail("open " + v + ": no such file");
        vars += content;
        if (!content.empty() && content.back() != '\n') vars += "\n";
      }
      continue;
    }
    if (a.starts_with("-")) continue;
    image = a;
    break;
  }
  if (image.empty()) return fail("\"docker create\" requires at least 1 argument.");
  if (!fs::exists(e.state / ("image-" + std::to_string(std::hash<std::string>{}(image)))))
    return fail("Unable to find image '" + image + "' locally");
  char id[65];
  unsigned long long a = static_cast<unsigned long long>(nowMs()),
                     b = std::hash<std::string>{}(
                         vars + image +
                         std::to_string(
                             std::chrono::steady_clock::now().time_since_epoch().count()));
  std::snprintf(id, sizeof id, "%016llx%016llx%016llx%016llx", a, b, b ^ a, ~b);
  writeFile(e.file(id, "name"), flagValue(args, "--name").value_or(""));
  writeFile(e.file(id, "env"), vars);
  std::printf("%s\n", id);
  return 0;
}

// The playing container's exit code once its time is up, reporting the finish; nothing while
// it still runs.
std::optional<int> ended(const Engine& e, const std::string& id) {
  if (fs::exists(e.file(id, "exit"))) return std::atoi(readFile(e.file(id, "exit")).c_str());
  if (!fs::exists(e.file(id, "started"))) return std::nullopt;
  auto vars = e.envOf(id);
  Play p = playOf(vars["JELBO_COMMAND"], vars);
  long long startedAt = std::atoll(readFile(e.file(id, "started")).c_str());
  long long limit =
      vars.count("JELBO_TIMEOUT_SECONDS") ? std::atoll(vars["JELBO_TIMEOUT_SECONDS"].c_str()) : 0;
  int code = p.code;
  long long seconds = p.seconds;
  if (limit > 0 && seconds > limit) seconds = limit, code = 124;
  if (nowMs() < startedAt + seconds * 1000) return std::nullopt;
  std::string url = vars["JELBO_CALLBACK_URL"] + "/api/v1/test-agent/runs/" + vars["JELBO_RUN_ID"];
  post(url, "/finish", vars["JELBO_RUN_TOKEN"], "{\"exitCode\":" + std::to_string(code) + "}");
  writeFile(e.file(id, "exit"), std::to_string(code));
  return code;
}

int start(const Engine& e, const std::string& id) {
  if (!fs::exists(e.file(id, "agent")))
    return fail(
        "Error response from daemon: failed to create task for container: exec: "
        "\"/jelbo/agent\": stat /jelbo/agent: no such file or directory");
  auto vars = e.envOf(id);
  for (const char* need : {"JELBO_CALLBACK_URL", "JELBO_RUN_ID", "JELBO_RUN_TOKEN"})
    if (vars[need].empty()) return fail(std::string("the container has no ") + need);
  std::string url = vars["JELBO_CALLBACK_URL"] + "/api/v1/test-agent/runs/" + vars["JELBO_RUN_ID"];
  const std::string& token = vars["JELBO_RUN_TOKEN"];
  writeFile(e.file(id, "started"), std::to_string(nowMs()));
  int st = post(url, "/start", token, "{\"agentVersion\":\"fake\",\"host\":\"fake-engine\"}");
  writeFile(e.file(id, "reached"), std::to_string(st));
  Play p = playOf(vars["JELBO_COMMAND"], vars);
  std::string chunks;
  int seq = 0;
  for (const auto& line : p.lines) {
    if (seq > 0) chunks += ",";
    chunks += "{\"at\":\"" + utcNow() + "\",\"seq\":" + std::to_string(++seq) +
              ",\"stream\":\"stdout\",\"text\":" + jsonString(line + "\n") + "}";
  }
  if (seq > 0) post(url, "/logs", token, "{\"chunks\":[" + chunks + "]}");
  return 0;
}

int run(const Engine& e, const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args[0];
  const std::string last = args.empty() ? "" : args.back();
  auto format = flagValue(args, "--format");
  auto need = [&](const std::string& ref) -> std::optional<std::string> {
    auto id = e.find(ref);
    if (!id)
      std::fprintf(stderr, "Error response from daemon: No such container: %s\n", ref.c_str());
    return id;
  };
  if (sub == "version") {
    std::string out = format.value_or("{{.Server.Version}}");
    for (auto [from, to] :
         {std::pair{"{{.Server.Version}}", "24.0.7"}, std::pair{"{{.Server.Os}}", "linux"},
          std::pair{"{{.Server.Arch}}", "amd64"}})
      for (size_t at; (at = out.find(from)) != std::string::npos;)
        out.replace(at, std::strlen(from), to);
    if (out.find("{{") != std::string::npos) return fail("template: can't evaluate field");
    std::printf("%s\n", out.c_str());
    return 0;
  }
  // The default context's endpoint, when the test names one (a Docker Desktop that serves only
  // the signed-in user's pipe, say); otherwise an engine client without contexts.
  if (sub == "context") {
    if (auto endpoint = env("JELBO_FAKE_ENGINE_CONTEXT")) {
      std::printf("%s\n", endpoint->c_str());
      return 0;
    }
    return fail("docker: 'context' is not a docker command.");
  }
  if (sub == "info")
    return fail(
        "template: :1:7: executing \"\" at <.Host.NetworkBackend>: can't evaluate "
        "field Host in type system.Info");
  if (sub == "ps" || (args.size() > 1 && args[1] == "ls")) return 0;
  if (sub == "pull" || (sub == "image" && args.size() > 1 && args[1] == "pull")) {
    writeFile(e.state / ("image-" + std::to_string(std::hash<std::string>{}(last))), last);
    std::printf("docker.io/library/%s\n", last.c_str());
    return 0;
  }
  if (sub == "image" && args.size() > 1 && args[1] == "inspect") {
    if (!fs::exists(e.state / ("image-" + std::to_string(std::hash<std::string>{}(last)))))
      return fail("Error: No such image: " + last);
    std::printf("%s\n",
                format && format->find("Volumes") != std::string::npos
                    ? "null"
                    : "sha256:0b3d6e3b0e2a61c0f7a1d4e3c2b1a09f8e7d6c5b4a3928170f6e5d4c3b2a1908");
    return 0;
  }
  if (sub == "network" || sub == "volume") {
    if (args.size() > 1 && args[1] == "create") std::printf("%s\n", last.c_str());
    if (args.size() > 1 && args[1] == "inspect") std::printf("[]\n");
    return 0;
  }
  if (sub == "create") return create(e, args);
  if (sub == "cp") {
    if (args.size() < 3) return fail("\"docker cp\" requires exactly 2 arguments.");
    const std::string& src = args[args.size() - 2];
    auto id = need(last.substr(0, last.find(':')));
    if (!id) return 1;
    // The staged folder holds the agent; a folder copied with "/." is its content.
    fs::path from =
        src.ends_with("/.") || src.ends_with("\\.") ? src.substr(0, src.size() - 2) : src;
    std::string head = readFile(from / "agent").substr(0, 4);
    if (head !=
        "\x7f"
        "ELF")
      return fail("the agent copied into the container is no Linux executable: " +
                  (from / "agent").string());
    writeFile(e.file(*id, "agent"), (from / "agent").string());
    return 0;
  }
  if (sub == "start") {
    auto id = need(last);
    return id ? start(e, *id) : 1;
  }
  if (sub == "wait") {
    auto id = need(last);
    if (!id) return 1;
    std::optional<int> code;
    while (!(code = ended(e, *id))) std::this_thread::sleep_for(50ms);
    std::printf("%d\n", *code);
    return 0;
  }
  if (sub == "stop" || sub == "kill") {
    auto id = need(last);
    if (!id) return 1;
    if (!fs::exists(e.file(*id, "exit")))
      writeFile(e.file(*id, "exit"), sub == "kill" ? "137" : "143");
    std::printf("%s\n", last.c_str());
    return 0;
  }
  if (sub == "rm") {
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i].starts_with("-")) continue;
      if (auto id = e.find(args[i])) {
        if (!fs::exists(e.file(*id, "exit"))) writeFile(e.file(*id, "exit"), "137");
        writeFile(e.file(*id, "removed"), "");
      }
    }
    return 0;
  }
  if (sub == "inspect") {
    auto id = need(last);
    if (!id) return 1;
    std::string f = format.value_or("");
    auto code = ended(e, *id);
    if (f.find("ExitCode") != std::string::npos)
      std::printf("%d false\n", code.value_or(0));
    else if (f.find("Running") != std::string::npos)
      std::printf("%s\n", fs::exists(e.file(*id, "started")) && !code ? "true" : "false");
    else if (f.find("Pid") != std::string::npos)
      std::printf("0\n");
    else
      std::printf("[{\"Id\":\"%s\"}]\n", id->c_str());
    return 0;
  }
  if (sub == "logs") return 0;
  return fail("fake engine: no answer for \"" + sub + "\"");
}

int fakeMain(std::vector<std::string> args) {
  fs::path calls = env("JELBO_FAKE_ENGINE_CALLS").value_or((selfDir() / "calls.jsonl").string());
  std::string line = "{\"argv\":[";
  for (size_t i = 0; i < args.size(); i++) line += (i ? "," : "") + jsonString(args[i]);
  appendLine(calls, line + "]}\n");
  Engine e{fs::path(calls.string() + ".state")};
  std::error_code ec;
  fs::create_directories(e.state, ec);
  if (args.size() >= 2 && args[0] == "--config") args.erase(args.begin(), args.begin() + 2);
  int code = run(e, args);
  std::fflush(stdout);
  return code;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Lines end in "\n" alone, as the engine's own client writes them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.push_back(narrow(argv[i]));
  return fakeMain(std::move(args));
}
#else
int main(int argc, char** argv) {
  return fakeMain(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
