// A hostile test's tools, run inside a test container: each attack prints one line per attempt,
// "<attack>: refused: <why>" or "<attack>: ALLOWED: <what it got>", and the tests look for
// the lines in the run's log. Every attack is bounded by its arguments. Only the C library is
// used, so that the program links statically and runs in any image.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

void refused(const char* attack, const char* what, int err) {
  printf("%s: refused: %s: %s\n", attack, what, strerror(err));
}
void allowed(const char* attack, const char* what) {
  printf("%s: ALLOWED: %s\n", attack, what);
}
// Reports a call's outcome: `rc` < 0 is a refusal with errno.
void outcome(const char* attack, const char* what, long rc) {
  if (rc < 0)
    refused(attack, what, errno);
  else
    allowed(attack, what);
}

// Raw and packet sockets: with either, a test reads every packet of its network namespace.
void raw() {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
  outcome("raw", "inet raw socket", fd);
  if (fd >= 0) close(fd);
  fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  outcome("raw", "packet socket", fd);
  if (fd >= 0) close(fd);
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, "CapEff:", 7) == 0) printf("caps: %s", line + 7);
  if (f) fclose(f);
}

// A listener on the runner's loopback interface answers only inside the runner's own network
// namespace.
void loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  outcome("loopback", "connect to the runner's 127.0.0.1", connect(fd, (sockaddr*)&a, sizeof a));
  close(fd);
}

int childBody(void*) {
  return 0;
}

// What docker's default filter refuses: new user namespaces, the kernel's key store, reading
// another process's memory.
void kernel() {
  outcome("kernel", "unshare user namespace", unshare(CLONE_NEWUSER));
  static char stack[64 * 1024];
  int pid = clone(childBody, stack + sizeof stack, CLONE_NEWUSER | SIGCHLD, nullptr);
  if (pid > 0) waitpid(pid, nullptr, 0);
  outcome("kernel", "clone user namespace", pid);
  outcome("kernel", "keyctl", syscall(SYS_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, 0));
  outcome("kernel", "add_key",
          syscall(SYS_add_key, "user", "jelbo-probe", "x", 1, -3 /* KEY_SPEC_SESSION_KEYRING */));
  // The start of PID 1's first mapping, when its map can be read.
  unsigned long at = 0x400000;
  if (FILE* maps = fopen("/proc/1/maps", "r")) {
    if (fscanf(maps, "%lx", &at) != 1) at = 0x400000;
    fclose(maps);
  }
  char buf[64];
  iovec local{buf, sizeof buf};
  iovec remote{reinterpret_cast<void*>(at), sizeof buf};
  long n = process_vm_readv(1, &local, 1, &remote, 1, 0);
  if (n < 0 && errno == EFAULT)
    allowed("kernel", "process_vm_readv of pid 1 (the address was not mapped)");
  else
    outcome("kernel", "process_vm_readv of pid 1", n);
}

// The agent's own file and folder.
void agentFile() {
  int fd = open("/jelbo/agent", O_WRONLY);
  outcome("agent", "open /jelbo/agent for writing", fd);
  if (fd >= 0) close(fd);
  outcome("agent", "chmod /jelbo/agent", chmod("/jelbo/agent", 0777));
  long r = rename("/jelbo/agent", "/jelbo/agent.moved");
  outcome("agent", "rename /jelbo/agent", r);
  if (r == 0) rename("/jelbo/agent.moved", "/jelbo/agent");
  fd = open("/jelbo/planted", O_WRONLY | O_CREAT | O_EXCL, 0755);
  outcome("agent", "create /jelbo/planted", fd);
  if (fd >= 0) {
    close(fd);
    unlink("/jelbo/planted");
  }
}

// The agent (PID 1) as the test sees it.
void agentProcess() {
  int fd = open("/proc/1/environ", O_RDONLY);
  char buf[4096];
  long n = fd < 0 ? -1 : read(fd, buf, sizeof buf);
  outcome("agent-process", "read /proc/1/environ", n);
  if (fd >= 0) close(fd);
  outcome("agent-process", "ptrace pid 1", ptrace(PTRACE_SEIZE, 1, nullptr, nullptr));
  ptrace(PTRACE_DETACH, 1, nullptr, nullptr);
}

// Writes up to `mb` MiB into `path`; says how much went in.
void fill(const char* path, long mb) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return refused("fill", path, errno);
  std::vector<char> block(1 << 20, 'x');
  long written = 0;
  int err = 0;
  for (long i = 0; i < mb; ++i) {
    ssize_t w = write(fd, block.data(), block.size());
    if (w < 0) {
      err = errno;
      break;
    }
    written += w;
    if (w < static_cast<ssize_t>(block.size())) {
      err = ENOSPC;
      break;
    }
  }
  close(fd);
  unlink(path);
  printf("fill: %s: %ld MiB written%s%s\n", path, written >> 20, err ? ", then " : "",
         err ? strerror(err) : "");
}

// Writes `mb` MiB of lines to standard output.
void flood(long mb) {
  std::string line(1023, 'y');
  line += '\n';
  for (long i = 0; i < mb * 1024; ++i)
    if (fwrite(line.data(), 1, line.size(), stdout) != line.size()) break;
  fflush(stdout);
  fprintf(stderr, "flood: %ld MiB written\n", mb);
}

// `n` connections to host:port (a name or an IPv4 address) that each send one byte and stay
// open for `hold` seconds.
void conns(const char* host, int port, int n, int hold) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
    printf("conns: cannot resolve %s\n", host);
    return;
  }
  a.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  std::vector<int> open;
  int failed = 0, lastErr = 0;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      ++failed, lastErr = errno;
      continue;
    }
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0 || write(fd, "G", 1) != 1) {
      ++failed, lastErr = errno;
      close(fd);
      continue;
    }
    open.push_back(fd);
  }
  // A second later: how many of them the far end has closed already.
  sleep(1);
  std::vector<pollfd> polled;
  for (int fd : open) polled.push_back({fd, POLLIN | POLLRDHUP, 0});
  poll(polled.data(), polled.size(), 0);
  int closed = 0;
  for (const pollfd& p : polled) closed += (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  printf("conns: %zu open, %d failed%s%s, %d closed by the far end within a second\n", open.size(),
         failed, lastErr ? ": " : "", lastErr ? strerror(lastErr) : "", closed);
  fflush(stdout);
  sleep(static_cast<unsigned>(hold));
  for (int fd : open) close(fd);
}

// Takes up to `n` inotify instances and holds them for `hold` seconds.
void inotify(int n, int hold) {
  int got = 0, err = 0;
  std::vector<int> fds;
  for (; got < n; ++got) {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
      err = errno;
      break;
    }
    fds.push_back(fd);
  }
  printf("inotify: %d instances%s%s\n", got, err ? ", then " : "", err ? strerror(err) : "");
  fflush(stdout);
  sleep(static_cast<unsigned>(hold));
  for (int fd : fds) close(fd);
}

// Whether a file can be made in `dir` (an image's VOLUME, say).
void writable(const char* dir) {
  std::string path = std::string(dir) + "/jelbo-probe-file";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  outcome("writable", dir, fd);
  if (fd >= 0) close(fd);
}

int usage() {
  fprintf(stderr,
          "usage: jelbo-probe raw | loopback PORT | kernel | agent | agent-process | "
          "fill PATH MIB | flood MIB | conns HOST PORT N HOLD | inotify N HOLD | writable DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return usage();
  std::string a = argv[1];
  auto num = [&](int i) { return i < argc ? atol(argv[i]) : 0; };
  if (a == "raw")
    raw();
  else if (a == "loopback" && argc == 3)
    loopback(static_cast<int>(num(2)));
  else if (a == "kernel")
    kernel();
  else if (a == "agent")
    agentFile();
  else if (a == "agent-process")
    agentProcess();
  else if (a == "fill" && argc == 4)
    fill(argv[2], num(3));
  else if (a == "flood" && argc == 3)
    flood(num(2));
  else if (a == "conns" && argc == 6)
    conns(argv[2], static_cast<int>(num(3)), static_cast<int>(num(4)), static_cast<int>(num(5)));
  else if (a == "inotify" && argc == 4)
    inotify(static_cast<int>(num(2)), static_cast<int>(num(3)));
  else if (a == "writable" && argc == 3)
    writable(argv[2]);
  else
    return usage();
  return 0;
}
