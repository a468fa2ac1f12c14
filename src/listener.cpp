#include "listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "mutex.h"
#include "service_control.h"

namespace {

constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kLongestPause = std::chrono::milliseconds(1000);

// RFC 5952: lower-case hexadecimal groups without leading zeros, the first
// longest run of two or more zero groups written as "::". No dotted form:
// IPv4-mapped peers are shown as plain IPv4 before this is reached.
std::string Ipv6Text(const in6_addr& addr) {
  // The address bytes are in network order, so the first byte of each pair is the high one.
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = uint16_t(addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1]);
  // Starting at length 1 keeps a lone zero group from being shortened, and the strict comparison
  // below keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string text;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own ++i takes the last step over the run. For fe80::1 the run starts at 1 with
      // length 6, so i becomes 6 and then 7, the final group.
      i += bestLength - 1;
      continue;
    }
    // After "::" the separator is already there, so a second colon is left out.
    if (!text.empty() && text.back() != ':') text += ':';
    auto end = std::to_chars(hex, hex + sizeof hex, groups[i], 16).ptr;
    text.append(hex, end);
  }
  return text;
}

std::string Ipv4Text(const uint8_t* bytes) {
  char text[INET_ADDRSTRLEN];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// The system's backlog maximum; listen() caps larger values to it anyway.
int ListenBacklog() {
  // Stays in force when the file cannot be read or holds no positive number.
  int backlog = SOMAXCONN;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    int value = 0;
    if (std::fscanf(f, "%d", &value) == 1 && value > 0) backlog = value;
    std::fclose(f);
  }
  return backlog;
}

// Each early return closes the socket through `fd`; errno is read into the Status before that
// close can change it.
Result<UniqueFd> BindAndListen(int family, const sockaddr* addr, socklen_t length) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Status::FromErrno("socket", errno);
  const int on = 1, off = 0;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Status::FromErrno("setsockopt SO_REUSEADDR", errno);
  }
  // Set explicitly because the system default may be IPv6 only; with it off, IPv4 peers arrive on
  // this socket as mapped addresses.
  if (family == AF_INET6 &&
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return Status::FromErrno("setsockopt IPV6_V6ONLY", errno);
  }
  if (::bind(fd.get(), addr, length) != 0) return Status::FromErrno("bind", errno);
  if (::listen(fd.get(), ListenBacklog()) != 0) return Status::FromErrno("listen", errno);
  return fd;
}

// Every local address: one dual-stack IPv6 socket, or IPv4 where the system
// has no IPv6.
Result<UniqueFd> ListenAnyAddress(uint16_t port) {
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(port);
  Result<UniqueFd> v6 = BindAndListen(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6);
  if (v6.ok()) return v6;
  // Tells a system without IPv6 from every other failure. If an IPv6 socket can be made, the first
  // error, such as a port in use, is returned instead of being hidden by an IPv4 attempt.
  UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() >= 0 || errno != EAFNOSUPPORT) return v6;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(port);
  return BindAndListen(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4);
}

// Binds one socket, on the first resolved address that accepts it. When all fail, the error of the
// last one tried is returned.
Result<UniqueFd> ListenOn(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Status::Error(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  }
  // Frees the address list on every return below, including those inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  Status last = Status::Error("lookup " + host + ": no address");
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    Result<UniqueFd> fd = BindAndListen(ai->ai_family, ai->ai_addr, ai->ai_addrlen);
    if (fd.ok()) return fd;
    last = fd.status();
  }
  return last;
}

// The connection and what serves it, on their way to a new thread.
struct ThreadStart {
  std::unique_ptr<AcceptedConnection> conn;
  ConnectionServe serve;
};

// Thread entry point: takes over the ThreadStart that StartConnectionThread released. The inner
// scope frees it before serving, so it does not stay allocated for the life of the connection.
void* RunConnection(void* arg) {
  ConnectionServe serve;
  std::unique_ptr<AcceptedConnection> conn;
  {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    serve = std::move(start->serve);
    conn = std::move(start->conn);
  }
  serve(std::move(conn));
  return nullptr;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const auto fail = [&](const char* why) {
    return Status::Error("address " + std::string(address) + ": " + why);
  };
  const size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");

  std::string_view host;
  size_t noOpenFrom = 0;   // no '[' may stand at or after this position
  size_t noCloseFrom = 0;  // nor a ']'
  // A colon was found, so `address` is not empty and front() has a character to read.
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The port's colon must directly follow the bracket. In "[::1]:80" the bracket is at 4 and the
    // last colon at 5; in "[::1]" the last colon is at 2, inside the host, so the port is missing.
    if (close + 1 != lastColon) {
      if (close + 1 < address.size() && address[close + 1] == ':') {
        return fail("too many colons in address");
      }
      return fail("missing port in address");
    }
    host = address.substr(1, close - 1);
    // The leading bracket pair has been consumed, so the searches below start past each of them
    // and reject only further brackets.
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (address.find(']', noCloseFrom) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair(std::string(host), std::string(address.substr(lastColon + 1)));
}

std::string PeerAddressText(const sockaddr* address, unsigned length) {
  // The family and the length are both checked before the cast, so a null or too short address
  // ends in the fallback text.
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return Ipv4Text(reinterpret_cast<const uint8_t*>(&in->sin_addr)) + ":" +
           std::to_string(ntohs(in->sin_port));
  }
  if (address != nullptr && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const std::string port = std::to_string(ntohs(in6->sin6_port));
    // The IPv4 address is the last four of the sixteen bytes.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      return Ipv4Text(in6->sin6_addr.s6_addr + 12) + ":" + port;
    std::string host = Ipv6Text(in6->sin6_addr);
    // A link-local address is ambiguous without its interface; the number stands in when the
    // interface has no name any more.
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      host += '%';
      host +=
          ::if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
    }
    return "[" + host + "]:" + port;
  }
  return "未知地址";
}

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<std::string> ListenAddressSetting(std::string_view name, const char* value,
                                         std::string_view fallback) {
  if (value == nullptr || *value == '\0') return std::string(fallback);
  const std::string_view text(value);
  const auto fail = [&](const char* why) {
    return Status::Error(std::string(name) + " 不是有效的监听地址: \"" + std::string(text) +
                         "\" (" + why + ")");
  };
  std::string_view host, port;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return fail("缺少 ']'");
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest == ":") return fail("缺少端口");
    if (rest.front() != ':') return fail("']' 之后应是 ':端口'");
    port = rest.substr(1);
    const std::string address(host.substr(0, host.find('%')));
    in6_addr parsed{};
    if (host.empty() || ::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
      return fail("方括号中应是 IPv6 地址");
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("缺少端口");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("IPv6 地址应写在方括号中");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("多余的方括号");
    if (port.empty()) return fail("缺少端口");
  }
  if (port.find_first_of("[]:") != std::string_view::npos) return fail("多余的字符");
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return fail("端口应是 1 至 65535 的整数");
  }
  return std::string(text);
}

Result<Listener> Listener::Open(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split.ok()) return split.status();
  const auto& [host, portText] = split.value();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be digits: "80x" stops early and "-1" does not parse as unsigned. The
  // range check comes before the cast to 16 bits, where 65536 would become 0 and ask for any free
  // port.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return Status::Error("invalid port " + portText);
  }
  Result<UniqueFd> fd =
      host.empty() ? ListenAnyAddress(static_cast<uint16_t>(port)) : ListenOn(host, portText);
  if (!fd.ok()) return fd.status();
  return Listener(std::move(fd.value()));
}

int Listener::port() const {
  // Asks the kernel instead of remembering the requested port, so a Listener opened with port 0
  // reports the one it was given.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  return 0;
}

namespace {

std::atomic<int> reserveSetting{kDescriptorReserve};
std::atomic<int64_t> openConnections{0};
std::atomic<uint64_t> closedConnections{0};

// The descriptors open now, or -1 when they cannot be listed.
int64_t CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  // Names beginning with a dot are "." and "..", not descriptors.
  int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;  // the listing's own
}

// Returns -1 for no limit or an unreadable one, which ReserveUnder turns into a reserve of 0, so
// accepting does not wait.
int64_t OpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(lim.rlim_cur);
}

// With the default of 64, a limit of 1024 gives 64 and a limit of 100 gives 25. Under a limit
// below 4 the result is 0.
int ReserveUnder(int64_t limit) {
  const int reserve = reserveSetting.load(std::memory_order_relaxed);
  if (limit < 0) return 0;
  return static_cast<int>(std::min<int64_t>(reserve, limit / 4));
}

// Whether more than `reserve` descriptors are free under `limit`. Counting
// every descriptor costs a listing of /proc/self/fd, so between counts the
// open connections stand for the rest: a count is made at least once a
// second, and whenever the estimate comes within twice the reserve of the
// limit (the store's, the spool's and the logs' descriptors come and go).
class FreeDescriptors {
 public:
  bool Enough(int64_t limit, int reserve) {
    MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const int64_t connections = openConnections.load(std::memory_order_relaxed);
    // Example with limit 1024 and reserve 64: 850 counted with 10 connections, now 60, estimates
    // 900. As 900 + 128 is not below 1024, a real count follows, and up to 959 open descriptors
    // pass it.
    const int64_t estimate = counted_ + (connections - connectionsAtCount_);
    if (counted_ >= 0 && estimate + 2 * int64_t{reserve} < limit &&
        now - countedAt_ < std::chrono::seconds(1)) {
      return true;
    }
    counted_ = CountOpenDescriptors();
    connectionsAtCount_ = connections;
    countedAt_ = now;
    // A failed count (-1) lets accepting go on, and also makes the next call count again.
    return counted_ < 0 || counted_ + reserve < limit;
  }

 private:
  Mutex mu_;
  int64_t counted_ GUARDED_BY(mu_) = -1;
  int64_t connectionsAtCount_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point countedAt_ GUARDED_BY(mu_);
};

// Never deleted, so an accept loop still running at process exit does not meet a destroyed mutex.
FreeDescriptors& SharedFreeDescriptors() {
  static FreeDescriptors* const free = new FreeDescriptors;
  return *free;
}

// Returns once more than the reserve is free, telling `policy` when it had
// to wait and when it goes on.
void WaitForReserve(AcceptPolicy& policy, std::atomic<int64_t>& beat) {
  bool waited = false;
  for (;;) {
    beat.store(SteadyMillis());
    const int64_t limit = OpenFileLimit();
    const int reserve = ReserveUnder(limit);
    if (reserve <= 0 || SharedFreeDescriptors().Enough(limit, reserve)) break;
    if (!waited) policy.ReserveWait(true, reserve);
    waited = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waited) policy.ReserveWait(false, 0);
}

}  // namespace

void SetDescriptorReserve(int reserve) {
  reserveSetting.store(std::max(reserve, 0), std::memory_order_relaxed);
}

int DescriptorReserve() { return ReserveUnder(OpenFileLimit()); }
int DescriptorReserveUnder(int64_t openFileLimit) { return ReserveUnder(openFileLimit); }

ConnectionSlot::ConnectionSlot() { openConnections.fetch_add(1, std::memory_order_relaxed); }
ConnectionSlot::~ConnectionSlot() {
  openConnections.fetch_sub(1, std::memory_order_relaxed);
  closedConnections.fetch_add(1, std::memory_order_relaxed);
}

uint64_t ClosedConnections() { return closedConnections.load(std::memory_order_relaxed); }

std::chrono::milliseconds AcceptBackoff::Next() {
  // A pause of zero marks a fresh start. Repeated failures give 5, 10, 20 and so on to 640 ms,
  // then 1000 ms, since 1280 is capped.
  pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
  return pause_;
}

void AcceptBackoff::Wait() const { std::this_thread::sleep_for(pause_); }

Status AcceptConnections(const Listener& listener, AcceptPolicy& policy) {
  AcceptBackoff backoff;
  std::atomic<int64_t>& beat = *listener.beat_;
  struct Ended {
    std::atomic<int64_t>& beat;
    ~Ended() { beat.store(0); }
  } ended{beat};
  for (;;) {
    beat.store(SteadyMillis());
    if (service::Stopping()) return Status::Ok();
    // Waiting in poll rather than in accept: a thread blocked in accept holds
    // the descriptor slot its next connection will take, and while the table
    // is full a pending connection should find the accept failing (and the
    // loop pausing) rather than a slot set aside. The time-out lets the loop
    // beat and see a stop.
    pollfd ready{listener.fd(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, 500);
    if (polled < 0 && errno != EINTR) {
      if (Status end = policy.AcceptFailed(errno, backoff); !end.ok()) return end;
      continue;
    }
    if (polled <= 0) continue;
    WaitForReserve(policy, beat);
    auto conn = std::make_unique<AcceptedConnection>();
    const int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&conn->peer),
                             &conn->peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (Status end = policy.AcceptFailed(err, backoff); !end.ok()) return end;
      continue;
    }
    conn->fd.reset(fd);
    if (const int err = policy.Start(conn); err != 0) {
      policy.StartFailed(err, backoff);
      continue;
    }
    backoff.Reset();
  }
}

int StartConnectionThread(std::unique_ptr<AcceptedConnection>& conn, const ConnectionServe& serve,
                          size_t stackSize) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize);
  // On the heap because the thread may outlive this call; `serve` is copied for the same reason.
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(conn), serve});
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &RunConnection, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never ran, so the connection is still here to be given back.
    conn = std::move(start->conn);
    return rc;
  }
  // The thread may already have deleted the object, so it is only let go here and must not be
  // touched.
  start.release();  // now owned by the thread
  return 0;
}
