// The proxy's serving machinery: a few event-loop threads own every connection (sniffing with
// its time limit, then a splice-based relay through a pipe per direction), and a pool of threads,
// shared fairly between destinations, does the blocking part, resolving and connecting. Threads
// stay few because the proxy container has a tight process limit; memory per idle connection
// stays at a few hundred bytes.
#include "sandbox/proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/strings.hpp"
#include "sandbox/addr.hpp"
#include "sandbox/sniff.hpp"
#include "sandbox/sockets.hpp"

namespace jelbo::sandbox {

namespace {

// Where on the runner's machine an address lies, in words; nothing when it lies elsewhere. The
// networks the proxy is on itself are the engine's, whether the worker listed them or not.
std::optional<std::string> runnerHostPart(const RunnerHost& runner,
                                          const std::vector<Interface>& own, const IpAddr& ip) {
  for (const std::string& a : runner.addresses)
    if (IpAddr::parse(a) == ip) return "an address of the runner's machine";
  auto engineNetwork = [](const IpNet& n) {
    return fmt::format("in {}, a container network of the runner's engine", n.str());
  };
  for (const std::string& n : runner.networks)
    if (auto net = IpNet::parse(n); net && net->contains(ip)) return engineNetwork(*net);
  for (const Interface& f : own) {
    if (f.addr.isLoopback() || f.addr.isLinkLocalUnicast()) continue;
    if (IpNet net = IpNet::around(f.addr, f.bits); net.contains(ip)) return engineNetwork(net);
  }
  return std::nullopt;
}

}  // namespace

core::Result<Fd> Proxy::connect(const core::Context& ctx, const Entry& entry) const {
  std::vector<std::string> addrs;
  if (auto ip = IpAddr::parse(entry.host)) {
    addrs.push_back(ip->str());
  } else {
    auto resolved = Resolve ? Resolve(ctx, entry.host) : systemResolve(ctx, entry.host);
    if (!resolved || resolved->empty()) {
      core::Error noAddr("no address");
      core::Error cause = resolved ? noAddr : core::join({resolved.error(), noAddr});
      return core::fail(core::wrapw(cause, "resolve {}: %w", entry.host));
    }
    addrs = std::move(*resolved);
  }
  std::vector<IpAddr> ips;
  for (const std::string& a : addrs) {
    auto ip = IpAddr::parse(a);
    if (!ip || ip->isLinkLocalUnicast() || ip->isLinkLocalMulticast() || ip->isUnspecified() ||
        ip->isMulticast())
      return core::fail(
          core::wrapw(core::Error(ErrUnreachableAddress), "%w: {} is {}", entry.host, a));
    ips.push_back(*ip);
  }
  std::optional<std::vector<Interface>> local;
  auto own = [&]() -> const std::vector<Interface>& {
    if (!local) local = Interfaces ? Interfaces() : interfaces();
    return *local;
  };
  // The proxy listens on its ports at every address of the machine. A name that leads back
  // there would have the proxy connect to itself, again and again, until it runs out of
  // descriptors and answers nobody.
  if (const auto ports = Policy.Ports(); std::ranges::binary_search(ports, entry.port)) {
    for (size_t i = 0; i < ips.size(); ++i) {
      bool self = ips[i].isLoopback() ||
                  std::ranges::any_of(own(), [&](const Interface& f) { return f.addr == ips[i]; });
      if (self)
        return core::fail(core::wrapw(core::Error(ErrUnreachableAddress),
                                      "%w: {} is {}, where the proxy itself listens on port {}",
                                      entry.host, addrs[i], entry.port));
    }
  }
  // A name whose answers a test may control must not lead to the runner's machine or to the
  // engine's other containers; an entry that names the address (or the machine, as localhost)
  // does so on purpose, and the callback's host is the operator's.
  const bool named =
      !IpAddr::parse(entry.host) && entry.host != HostGateway &&
      std::ranges::find(Policy.runner.trusted, entry.host) == Policy.runner.trusted.end();
  for (size_t i = 0; named && i < ips.size(); ++i)
    if (auto where = runnerHostPart(Policy.runner, own(), ips[i]))
      return core::fail(core::wrapw(core::Error(ErrUnreachableAddress),
                                    "%w: {} is {}, {} (only an egress host that names the address "
                                    "itself may reach it)",
                                    entry.host, addrs[i], *where));
  std::optional<core::Error> last;
  for (const IpAddr& ip : ips) {
    std::string address = ip.v4 ? fmt::format("{}:{}", ip.str(), entry.port)
                                : fmt::format("[{}]:{}", ip.str(), entry.port);
    auto conn = Dial ? Dial(ctx, "tcp", address) : dialTcp(ctx, address);
    if (conn) return conn;
    last = conn.error();
  }
  return core::fail(core::wrapw(*last, "connect to {}: %w", entry.host));
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSniffTimeout = std::chrono::seconds(5);
constexpr size_t kSpliceChunk = size_t{1} << 20;
constexpr size_t kCopyBuffer = 64 * 1024;
constexpr size_t kGrowPipeAfter = size_t{4} << 20;
constexpr size_t kBulkPipeSize = size_t{1} << 20;
constexpr int kSharedDialThreads = 48;
// At most this many connections at once, whatever the descriptor limit: each costs the kernel
// some kilobytes of the proxy's memory, which its container bounds.
constexpr size_t kMaxConnections = 4096;
constexpr int kDialsPerDestination = 16;

enum Kind : uint64_t { kListenerTag = 0, kWakeTag = 1, kClientTag = 2, kUpstreamTag = 3 };
uint64_t tagOf(uint64_t id, Kind k) {
  return (id << 2) | k;
}

// Refusals of one kind counted between the lines that say them: a flood is told in one line a
// second, not one a connection.
class Tally {
 public:
  // Counts one; the count to say now, when a second has passed since the last line.
  std::optional<uint64_t> add() {
    ++count_;
    auto now = Clock::now();
    if (said_ && now - *said_ < std::chrono::seconds(1)) return std::nullopt;
    said_ = now;
    return std::exchange(count_, 0);
  }

 private:
  uint64_t count_ = 0;
  std::optional<Clock::time_point> said_;
};

// The address of a connection's peer in its canonical form (IPv4-mapped addresses as IPv4).
std::string peerAddress(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  auto ip = IpAddr::parse(text);
  return ip ? ip->str() : std::string(text);
}

// Runs the blocking resolve-and-connect step of connections on threads made on demand. Each
// destination (target and port) has a queue of its own and at most kDialsPerDestination dials
// going at once, so a destination whose connects hang holds a bounded share of the threads and
// never takes the others' turn. kSharedDialThreads threads serve all destinations; when they are
// all busy, a destination with no dial going still gets a thread of its own, so the total stays
// below the shared number plus the number of destinations in the policy. A thread that finishes
// its dial takes the next one that may run, in turn across destinations, or ends.
class DialPool {
 public:
  using Job = std::function<void()>;

  ~DialPool() { stop(); }

  void submit(const std::string& destination, Job job) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    reap();
    Dest& d = dests_[destination];
    d.queue.push_back(std::move(job));
    if (d.running >= kDialsPerDestination) return;  // one of its own dials starts it later
    if (workers_ < kSharedDialThreads || d.running == 0) {
      Job j = take(d);
      if (startWorker(&d, j)) return;
      // No thread now (a process limit): the job waits for a running one.
      --d.running;
      d.queue.push_front(std::move(j));
    }
    relist(d);
    if (workers_ > 0) return;
    // With no thread at all, the job runs here, blocking this caller.
    Dest* next = pick(false);
    Job j = take(*next);
    lock.unlock();
    j();
    j = nullptr;
    lock.lock();
    finished(*next);
  }

  // Drops the dials not yet started and waits for the running ones.
  void stop() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [key, d] : dests_) d.queue.clear();
      ready_.clear();
      finished_.clear();
      threads.swap(threads_);
    }
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  struct Dest {
    std::deque<Job> queue;
    int running = 0;
    bool listed = false;  // in ready_
  };
  using Worker = std::list<std::thread>::iterator;

  static bool runnable(const Dest& d) {
    return !d.queue.empty() && d.running < kDialsPerDestination;
  }

  // Puts a destination that may start a dial at the end of the turn.
  void relist(Dest& d) {
    if (runnable(d) && !d.listed) {
      d.listed = true;
      ready_.push_back(&d);
    }
  }

  Job take(Dest& d) {
    Job j = std::move(d.queue.front());
    d.queue.pop_front();
    ++d.running;
    relist(d);
    return j;
  }

  void finished(Dest& d) {
    --d.running;
    relist(d);
  }

  // The next destination whose dial may start: the first in turn, or when the shared threads
  // are all taken, the first with no dial going.
  Dest* pick(bool sharedFull) {
    for (auto it = ready_.begin(); it != ready_.end();) {
      Dest* d = *it;
      if (!runnable(*d)) {
        d->listed = false;
        it = ready_.erase(it);
        continue;
      }
      if (!sharedFull || d->running == 0) {
        d->listed = false;
        ready_.erase(it);
        return d;
      }
      ++it;
    }
    return nullptr;
  }

  bool startWorker(Dest* d, const Job& job) {
    Worker self = threads_.emplace(threads_.end());
    try {
      *self = std::thread([this, self, d, job] { work(self, d, job); });
    } catch (const std::system_error&) {
      threads_.erase(self);
      return false;
    }
    ++workers_;
    return true;
  }

  void work(Worker self, Dest* d, Job job) {
    while (true) {
      job();
      job = nullptr;
      std::lock_guard lock(mu_);
      finished(*d);
      d = stopping_ ? nullptr : pick(workers_ > kSharedDialThreads);
      if (d == nullptr) {
        --workers_;
        finished_.push_back(self);
        return;
      }
      job = take(*d);
    }
  }

  // Joins the threads that have ended (they only had to return).
  void reap() {
    for (Worker w : finished_) {
      w->join();
      threads_.erase(w);
    }
    finished_.clear();
  }

  std::mutex mu_;
  std::unordered_map<std::string, Dest> dests_;  // node-based: the Dest addresses stay put
  std::deque<Dest*> ready_;
  std::list<std::thread> threads_;
  std::vector<Worker> finished_;
  int workers_ = 0;  // threads not yet ended
  bool stopping_ = false;
};

// One direction of a relayed connection: bytes from `src` to `dst`, through a pipe with splice,
// or through a buffer when a pipe cannot be had.
struct Direction {
  int src = -1, dst = -1;
  Fd pipeRead, pipeWrite;
  size_t inPipe = 0;
  size_t moved = 0;  // bytes relayed so far, to give busy directions a larger pipe
  bool grown = false;
  std::unique_ptr<char[]> buf;
  size_t bufOff = 0, bufLen = 0;
  bool srcEof = false;
  bool done = false;
};

struct Conn {
  enum class Phase { Sniffing, Connecting, Relaying };
  uint64_t id = 0;
  int port = 0;
  std::string peer;      // the client's address
  bool waiting = false;  // counted among the connections that have not named their host
  Phase phase = Phase::Sniffing;
  Fd client, upstream;
  std::vector<const Entry*> candidates;
  const Entry* target = nullptr;  // the entry being connected to
  std::string sniffed;            // what was read while sniffing; sent upstream first
  size_t sniffedSent = 0;
  Direction up, down;  // client to upstream, upstream to client
};

class Engine;

class Loop {
 public:
  Loop(Engine& engine, int index);
  ~Loop();
  bool init();
  void addListener(int fd);
  void run();
  void wake();
  // Hands the result of connecting back to the loop thread.
  void postDialResult(uint64_t id, core::Result<Fd> result);
  // Has the loop thread close a connection that waits to name its host, to make room.
  void postDrop(uint64_t id);

 private:
  void handleAccept(int listenFd);
  void accepted(Fd fd, int port, std::string peer);
  void drop(uint64_t id);
  void stopWaiting(Conn& c);
  void handleClient(Conn& c, uint32_t events);
  void handleUpstream(Conn& c, uint32_t events);
  void readSniff(Conn& c);
  void evaluateSniff(Conn& c, const std::optional<core::Error>& readError);
  void startConnect(Conn& c, const Entry& e);
  void dialDone(uint64_t id, core::Result<Fd> result);
  bool sendSniffed(Conn& c);
  bool pump(Conn& c, Direction& d);
  void pumpSplice(Direction& d);
  void pumpCopy(Direction& d);
  void finish(Direction& d);
  void maybeClose(Conn& c);
  void close(uint64_t id);
  void expireSniffs();
  int nextTimeoutMs();
  void refuse(Conn& c, std::string_view msg, std::vector<LogAttr> attrs);

  Engine& engine_;
  int index_;
  Fd epoll_, wake_;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::deque<std::pair<Clock::time_point, uint64_t>> sniffDeadlines_;
  std::vector<int> listeners_;
  std::vector<std::pair<Clock::time_point, int>> pausedListeners_;
  std::unique_ptr<char[]> sniffBuf_;  // what one read while sniffing brings
  std::mutex mu_;
  std::deque<std::pair<uint64_t, core::Result<Fd>>> dialResults_;
  std::deque<uint64_t> drops_;
  bool stopped_ = false;  // under mu_
};

class Engine {
 public:
  Engine(const Proxy& proxy, const core::Context& ctx) : proxy(proxy), dialCtx(ctx.withCancel()) {}

  const Proxy& proxy;
  core::Context dialCtx;
  DialPool pool;
  std::unordered_map<int, int> portOfListener;
  std::atomic<uint64_t> nextId{1};
  std::atomic<bool> stopping{false};

  void log(std::string_view msg, const std::vector<LogAttr>& attrs) const {
    if (proxy.Log)
      proxy.Log("WARN", msg, attrs);
    else
      defaultLog()("WARN", msg, attrs);
  }

  // Counts a new connection; false when the proxy holds as many as it may, and the
  // connection is to be closed.
  bool hold(const std::string& peer, int port);
  void released() { held_.fetch_sub(1, std::memory_order_relaxed); }
  size_t maxHeld = 0;

  // Counts a connection of `loop` that waits to name its host. When that goes beyond a bound,
  // the oldest waiting connection the bound covers makes room: it is no longer counted, and
  // its loop is told to close it.
  void wait(Loop& loop, const Conn& c);
  // A connection that no longer waits (it named its host, or it is closed).
  void waited(uint64_t id);

 private:
  struct Waiting {
    Loop* loop;
    std::string client;
  };
  std::atomic<size_t> held_{0};
  std::mutex refusedMu_;
  Tally refused_;
  std::mutex waitMu_;
  // By id: ids grow, so the first is the oldest.
  std::map<uint64_t, Waiting> waiting_;
  std::unordered_map<std::string, std::set<uint64_t>> waitingOf_;
  Tally dropped_;

  void forget(std::map<uint64_t, Waiting>::iterator it) {
    auto of = waitingOf_.find(it->second.client);
    of->second.erase(it->first);
    if (of->second.empty()) waitingOf_.erase(of);
    waiting_.erase(it);
  }

  static const LogFunc& defaultLog() {
    static const LogFunc log = textLogger(std::cerr);
    return log;
  }
};

void Engine::wait(Loop& loop, const Conn& c) {
  std::optional<std::pair<Loop*, uint64_t>> victim;
  std::optional<uint64_t> say;
  {
    std::lock_guard lock(waitMu_);
    auto& mine = waitingOf_[c.peer];
    std::optional<uint64_t> oldest;
    if (mine.size() >= std::max<size_t>(proxy.MaxWaitingPerClient, 1))
      oldest = *mine.begin();
    else if (waiting_.size() >= std::max<size_t>(proxy.MaxWaiting, 1))
      oldest = waiting_.begin()->first;
    mine.insert(c.id);
    waiting_.emplace(c.id, Waiting{&loop, c.peer});
    if (oldest) {
      auto it = waiting_.find(*oldest);
      victim = {it->second.loop, *oldest};
      forget(it);
      say = dropped_.add();
    }
  }
  if (say)
    log("egress refused: too many connections have not named their host yet",
        {{"client", c.peer}, {"port", std::to_string(c.port)}, {"dropped", std::to_string(*say)}});
  if (victim) victim->first->postDrop(victim->second);
}

bool Engine::hold(const std::string& peer, int port) {
  if (held_.fetch_add(1, std::memory_order_relaxed) < maxHeld) return true;
  held_.fetch_sub(1, std::memory_order_relaxed);
  std::optional<uint64_t> say;
  {
    std::lock_guard lock(refusedMu_);
    say = refused_.add();
  }
  if (say)
    log("egress refused: too many connections at once",
        {{"client", peer}, {"port", std::to_string(port)}, {"refused", std::to_string(*say)}});
  return false;
}

void Engine::waited(uint64_t id) {
  std::lock_guard lock(waitMu_);
  if (auto it = waiting_.find(id); it != waiting_.end()) forget(it);
}

Loop::Loop(Engine& engine, int index) : engine_(engine), index_(index) {}

Loop::~Loop() = default;

bool Loop::init() {
  sniffBuf_ = std::make_unique<char[]>(kSniffBufferSize);
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll_ || !wake_) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tagOf(0, kWakeTag);
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) == 0;
}

void Loop::addListener(int fd) {
  listeners_.push_back(fd);
  epoll_event ev{};
  // Every loop waits on every listener; EPOLLEXCLUSIVE wakes one of them per connection.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = tagOf(static_cast<uint64_t>(fd), kListenerTag);
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
}

void Loop::wake() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void Loop::postDialResult(uint64_t id, core::Result<Fd> result) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the result's connection is closed as it goes out of scope
    dialResults_.emplace_back(id, std::move(result));
  }
  wake();
}

void Loop::postDrop(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    drops_.push_back(id);
  }
  wake();
}

void Loop::drop(uint64_t id) {
  auto it = conns_.find(id);
  // A connection that named its host meanwhile is served all the same.
  if (it == conns_.end() || it->second->phase != Conn::Phase::Sniffing) return;
  it->second->waiting = false;  // no longer counted
  close(id);
}

void Loop::stopWaiting(Conn& c) {
  if (!c.waiting) return;
  c.waiting = false;
  engine_.waited(c.id);
}

int Loop::nextTimeoutMs() {
  std::optional<Clock::time_point> next;
  if (!sniffDeadlines_.empty()) next = sniffDeadlines_.front().first;
  for (auto& [t, fd] : pausedListeners_)
    if (!next || t < *next) next = t;
  if (!next) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms + 1, 0, 60000));
}

void Loop::run() {
  epoll_event events[128];
  while (!engine_.stopping.load(std::memory_order_relaxed)) {
    int n = epoll_wait(epoll_.get(), events, 128, nextTimeoutMs());
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      uint64_t id = tag >> 2;
      switch (static_cast<Kind>(tag & 3)) {
        case kListenerTag:
          handleAccept(static_cast<int>(id));
          break;
        case kWakeTag: {
          uint64_t v;
          [[maybe_unused]] auto r = ::read(wake_.get(), &v, sizeof v);
          std::deque<std::pair<uint64_t, core::Result<Fd>>> results;
          std::deque<uint64_t> drops;
          {
            std::lock_guard lock(mu_);
            results.swap(dialResults_);
            drops.swap(drops_);
          }
          for (uint64_t cid : drops) drop(cid);
          for (auto& [cid, res] : results) dialDone(cid, std::move(res));
          break;
        }
        case kClientTag:
        case kUpstreamTag: {
          auto it = conns_.find(id);
          if (it == conns_.end()) break;
          if ((tag & 3) == kClientTag)
            handleClient(*it->second, events[i].events);
          else
            handleUpstream(*it->second, events[i].events);
          break;
        }
      }
    }
    expireSniffs();
    auto now = Clock::now();
    for (auto it = pausedListeners_.begin(); it != pausedListeners_.end();) {
      if (it->first <= now) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = tagOf(static_cast<uint64_t>(it->second), kListenerTag);
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, it->second, &ev);
        it = pausedListeners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dialResults_.clear();
    drops_.clear();
  }
  for (auto& [id, c] : conns_) {
    stopWaiting(*c);
    engine_.released();
  }
  conns_.clear();
}

void Loop::handleAccept(int listenFd) {
  int port = engine_.portOfListener.at(listenFd);
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      accepted(Fd(fd), port, peerAddress(peer));
      continue;
    }
    switch (errno) {
      case EAGAIN:
      case EINTR:
        return;
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory for now: pause this listener briefly instead of spinning
        // on it, and keep serving the port once resources are back.
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd, nullptr);
        pausedListeners_.emplace_back(Clock::now() + std::chrono::milliseconds(100), listenFd);
        return;
      default:
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd, nullptr);
        return;
    }
  }
}

void Loop::accepted(Fd fd, int port, std::string peer) {
  auto c = std::make_unique<Conn>();
  c->id = engine_.nextId.fetch_add(1);
  c->port = port;
  c->peer = std::move(peer);
  c->client = std::move(fd);
  for (const Entry& e : engine_.proxy.Policy.entries)
    if (e.port == port) c->candidates.push_back(&e);
  if (c->candidates.empty()) return;  // closes the connection
  if (!engine_.hold(c->peer, port)) return;
  int one = 1;
  setsockopt(c->client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn& conn = *c;
  conns_.emplace(conn.id, std::move(c));
  if (conn.candidates.size() == 1) {
    startConnect(conn, *conn.candidates.front());
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = tagOf(conn.id, kClientTag);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, conn.client.get(), &ev) != 0) {
    close(conn.id);
    return;
  }
  conn.phase = Conn::Phase::Sniffing;
  sniffDeadlines_.emplace_back(Clock::now() + kSniffTimeout, conn.id);
  conn.waiting = true;
  engine_.wait(*this, conn);
  readSniff(conn);
}

void Loop::refuse(Conn& c, std::string_view msg, std::vector<LogAttr> attrs) {
  engine_.log(msg, attrs);
  close(c.id);
}

void Loop::readSniff(Conn& c) {
  std::optional<core::Error> readError;
  // A connection holds what it has sent, not a whole buffer.
  while (c.sniffed.size() < kSniffBufferSize) {
    ssize_t n = ::recv(c.client.get(), sniffBuf_.get(), kSniffBufferSize - c.sniffed.size(), 0);
    if (n > 0) {
      c.sniffed.append(sniffBuf_.get(), static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      readError = core::Error("EOF");
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    readError = sysError("read", errno);
    break;
  }
  evaluateSniff(c, readError);
}

void Loop::evaluateSniff(Conn& c, const std::optional<core::Error>& readError) {
  auto r = sniffName(c.sniffed, readError);
  if (r.state == SniffResult::State::NeedMore) return;
  std::string port = std::to_string(c.port);
  if (r.state == SniffResult::State::Failed || r.name.empty()) {
    refuse(c, "egress refused: the connection names no host", {{"port", port}});
    return;
  }
  const Entry* chosen = nullptr;
  for (const Entry* e : c.candidates)
    if (core::equalFold(e->name, r.name)) chosen = e;
  if (chosen == nullptr) {
    refuse(c, "egress refused: a host the policy does not list",
           {{"host", r.name}, {"port", port}});
    return;
  }
  startConnect(c, *chosen);
}

void Loop::expireSniffs() {
  auto now = Clock::now();
  while (!sniffDeadlines_.empty() && sniffDeadlines_.front().first <= now) {
    uint64_t id = sniffDeadlines_.front().second;
    sniffDeadlines_.pop_front();
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second->phase != Conn::Phase::Sniffing) continue;
    evaluateSniff(*it->second, core::Error("i/o timeout"));
  }
}

void Loop::startConnect(Conn& c, const Entry& e) {
  stopWaiting(c);
  c.phase = Conn::Phase::Connecting;
  c.target = &e;
  uint64_t id = c.id;
  Engine* engine = &engine_;
  engine_.pool.submit(fmt::format("{}:{}", e.host, e.port), [this, engine, id, &e] {
    postDialResult(id, engine->proxy.connect(engine->dialCtx, e));
  });
}

void Loop::dialDone(uint64_t id, core::Result<Fd> result) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  if (!result) {
    refuse(c, "egress refused",
           {{"host", c.target->name},
            {"port", std::to_string(c.port)},
            {"error", result.error().text()}});
    return;
  }
  c.upstream = std::move(*result);
  setNonBlocking(c.upstream.get(), true);
  setNonBlocking(c.client.get(), true);
  int one = 1;
  setsockopt(c.upstream.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.phase = Conn::Phase::Relaying;
  c.up.src = c.client.get();
  c.up.dst = c.upstream.get();
  c.down.src = c.upstream.get();
  c.down.dst = c.client.get();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = tagOf(c.id, kUpstreamTag);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.upstream.get(), &ev) != 0) {
    close(c.id);
    return;
  }
  if (c.candidates.size() == 1) {
    ev.data.u64 = tagOf(c.id, kClientTag);
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.client.get(), &ev) != 0) {
      close(c.id);
      return;
    }
  }
  if (!pump(c, c.up)) return;
  pump(c, c.down);
  maybeClose(c);
}

void Loop::handleClient(Conn& c, uint32_t events) {
  if (c.phase == Conn::Phase::Sniffing) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readSniff(c);
    return;
  }
  if (c.phase != Conn::Phase::Relaying) return;
  bool all = events & (EPOLLERR | EPOLLHUP);
  if ((all || (events & (EPOLLIN | EPOLLRDHUP))) && !pump(c, c.up)) return;
  if ((all || (events & EPOLLOUT)) && !pump(c, c.down)) return;
  maybeClose(c);
}

void Loop::handleUpstream(Conn& c, uint32_t events) {
  if (c.phase != Conn::Phase::Relaying) return;
  bool all = events & (EPOLLERR | EPOLLHUP);
  if ((all || (events & EPOLLOUT)) && !pump(c, c.up)) return;
  if ((all || (events & (EPOLLIN | EPOLLRDHUP))) && !pump(c, c.down)) return;
  maybeClose(c);
}

// Sends what sniffing read before anything else goes upstream; false when the connection was
// closed because that failed.
bool Loop::sendSniffed(Conn& c) {
  while (c.sniffedSent < c.sniffed.size()) {
    ssize_t n = ::send(c.upstream.get(), c.sniffed.data() + c.sniffedSent,
                       c.sniffed.size() - c.sniffedSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sniffedSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    close(c.id);
    return false;
  }
  std::string().swap(c.sniffed);
  c.sniffedSent = 0;
  return true;
}

// Moves what can be moved now in one direction; false when the connection was closed.
bool Loop::pump(Conn& c, Direction& d) {
  if (&d == &c.up && !c.sniffed.empty()) {
    if (!sendSniffed(c)) return false;
    if (!c.sniffed.empty()) return true;  // upstream is full; wait until it can take more
  }
  if (d.done) return true;
  if (!d.buf && !d.pipeRead) {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
      d.pipeRead.reset(p[0]);
      d.pipeWrite.reset(p[1]);
    } else {
      d.buf = std::make_unique<char[]>(kCopyBuffer);
    }
  }
  if (d.pipeRead)
    pumpSplice(d);
  else
    pumpCopy(d);
  return true;
}

void Loop::pumpSplice(Direction& d) {
  while (!d.done) {
    bool progress = false;
    if (!d.srcEof) {
      ssize_t n = splice(d.src, nullptr, d.pipeWrite.get(), nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.inPipe += static_cast<size_t>(n);
        d.moved += static_cast<size_t>(n);
        progress = true;
        if (!d.grown && d.moved >= kGrowPipeAfter) {
          // Bulk transfers move more per call with a larger pipe; most connections never get
          // here, so idle ones keep the small default. Failure (a per-user limit) is harmless.
          d.grown = true;
          fcntl(d.pipeWrite.get(), F_SETPIPE_SZ, static_cast<int>(kBulkPipeSize));
        }
      } else if (n == 0) {
        d.srcEof = true;
        progress = true;
      } else if (errno == EINVAL && d.inPipe == 0) {
        // The source cannot splice: copy through a buffer instead.
        d.pipeRead.reset();
        d.pipeWrite.reset();
        d.buf = std::make_unique<char[]>(kCopyBuffer);
        pumpCopy(d);
        return;
      } else if (errno != EAGAIN && errno != EINTR) {
        finish(d);
        return;
      }
    }
    if (d.inPipe > 0) {
      ssize_t n = splice(d.pipeRead.get(), nullptr, d.dst, nullptr, d.inPipe,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.inPipe -= static_cast<size_t>(n);
        progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        finish(d);
        return;
      }
    }
    if (d.srcEof && d.inPipe == 0) {
      finish(d);
      return;
    }
    if (!progress) return;
  }
}

void Loop::pumpCopy(Direction& d) {
  while (!d.done) {
    bool progress = false;
    if (!d.srcEof && d.bufLen == 0) {
      ssize_t n = ::recv(d.src, d.buf.get(), kCopyBuffer, 0);
      if (n > 0) {
        d.bufOff = 0;
        d.bufLen = static_cast<size_t>(n);
        progress = true;
      } else if (n == 0) {
        d.srcEof = true;
        progress = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        finish(d);
        return;
      }
    }
    if (d.bufLen > 0) {
      ssize_t n = ::send(d.dst, d.buf.get() + d.bufOff, d.bufLen, MSG_NOSIGNAL);
      if (n > 0) {
        d.bufOff += static_cast<size_t>(n);
        d.bufLen -= static_cast<size_t>(n);
        progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        finish(d);
        return;
      }
    }
    if (d.srcEof && d.bufLen == 0) {
      finish(d);
      return;
    }
    if (!progress) return;
  }
}

// Ends one direction: the destination learns that no more bytes come (when it is a socket).
void Loop::finish(Direction& d) {
  d.done = true;
  ::shutdown(d.dst, SHUT_WR);
  d.pipeRead.reset();
  d.pipeWrite.reset();
  d.buf.reset();
}

void Loop::maybeClose(Conn& c) {
  if (c.up.done && c.down.done) close(c.id);
}

void Loop::close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  stopWaiting(c);
  if (c.client) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.client.get(), nullptr);
  if (c.upstream) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.upstream.get(), nullptr);
  conns_.erase(it);
  engine_.released();
}

// Listens on all interfaces, both address families when the system has IPv6.
core::Result<Fd> listenOn(int port) {
  if (port < 1 || port > 65535) return core::fail(core::Error("invalid port"));
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int one = 1, zero = 0;
  if (fd) {
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT)
        return core::fail(sysError("bind", errno));
      fd.reset();
    }
  }
  if (!fd) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return core::fail(sysError("socket", errno));
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return core::fail(sysError("bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return core::fail(sysError("listen", errno));
  return fd;
}

}  // namespace

core::Status Proxy::Listen(const core::Context& ctx, const std::function<void()>& ready) const {
  // A peer that goes away mid-splice must not end the process.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);

  std::vector<std::pair<int, Fd>> listeners;
  for (int port : Policy.Ports()) {
    auto fd = listenOn(port);
    if (!fd) return core::fail(core::wrapw(fd.error(), "listen on {}: %w", port));
    listeners.emplace_back(port, std::move(*fd));
  }

  Engine engine(*this, ctx);
  engine.maxHeld = MaxConnections;
  if (engine.maxHeld == 0) {
    // A relayed connection takes two sockets and two pipes, six descriptors; some are left for
    // the rest of the process.
    rlimit lim{};
    const size_t fds = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                           ? static_cast<size_t>(lim.rlim_cur)
                           : size_t{1} << 20;
    engine.maxHeld = std::clamp<size_t>(fds > 256 ? (fds - 256) / 6 : 1, 1, kMaxConnections);
  }
  for (auto& [port, fd] : listeners) engine.portOfListener[fd.get()] = port;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int loopCount = static_cast<int>(std::min(cores, 4u));
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < loopCount; ++i) {
    auto loop = std::make_unique<Loop>(engine, i);
    if (!loop->init()) {
      if (loops.empty()) return core::fail(sysError("listen: start the event loop", errno));
      break;
    }
    for (auto& [port, fd] : listeners) loop->addListener(fd.get());
    loops.push_back(std::move(loop));
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    try {
      threads.emplace_back([l = loop.get()] { l->run(); });
    } catch (const std::system_error&) {
      if (threads.empty()) return core::fail(core::Error("listen: cannot start a thread"));
      break;
    }
  }
  if (ready) ready();

  while (ctx.sleepFor(std::chrono::hours(1))) {
  }

  engine.dialCtx.cancel();
  engine.stopping = true;
  for (auto& loop : loops) loop->wake();
  for (auto& t : threads) t.join();
  engine.pool.stop();
  return {};
}

}  // namespace jelbo::sandbox
