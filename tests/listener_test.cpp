/*
 * Tests the text and socket sides of listening: checking address settings, printing peer
 * addresses, splitting host from port, and opening a Listener on real loopback sockets. The tables
 * of printed addresses are built through V4 and V6, which turn literal text into a socket address
 * and return what PeerAddressText makes of it. The last test runs AcceptConnections on its own
 * thread and watches it through the atomic counters of a CountingPolicy. That test also changes
 * the descriptor limit and the descriptor reserve, which are process-wide, and a scope guard puts
 * both back.
 */
#include "listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mutex.h"

namespace {

// The port is given in host order. A mistyped address in a table row fails the expectation here,
// naming the text, instead of passing as 0.0.0.0.
std::string V4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(1, inet_pton(AF_INET, ip, &a.sin_addr)) << ip;
  return PeerAddressText(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The zone travels as an interface index in scope because inet_pton does not accept a "%lo"
// suffix. Scope 0 means the address has no zone.
std::string V6(const char* ip, uint16_t port, uint32_t scope = 0) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_scope_id = scope;
  EXPECT_EQ(1, inet_pton(AF_INET6, ip, &a.sin6_addr)) << ip;
  return PeerAddressText(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The exact fault text is checked, not just the refusal. Port 0 is refused as a setting, although
// Listener::Open takes it to obtain a free port, as the tests below do.
TEST(ListenAddressSetting, AcceptedFormsAndTheFaultsThatEndStartUp) {
  const struct {
    const char* value;  // nullptr: unset
    const char* want;   // the address to listen on, or the fault named
    bool ok;
  } cases[] = {
      {nullptr, ":10001", true},  // unset: the default
      {"", ":10001", true},
      {":10001", ":10001", true},
      {":1", ":1", true},
      {":65535", ":65535", true},
      {"127.0.0.1:10001", "127.0.0.1:10001", true},
      {"0.0.0.0:8080", "0.0.0.0:8080", true},
      {"localhost:10001", "localhost:10001", true},
      {"sensors.example.net:10001", "sensors.example.net:10001", true},
      {"[::1]:10001", "[::1]:10001", true},
      {"[::]:10001", "[::]:10001", true},
      {"[fe80::1%lo]:10001", "[fe80::1%lo]:10001", true},
      {"[2001:db8::7]:443", "[2001:db8::7]:443", true},
      {"127.0.0.1", "缺少端口", false},
      {"localhost", "缺少端口", false},
      {"127.0.0.1:", "缺少端口", false},
      {":", "缺少端口", false},
      {"[::1]", "缺少端口", false},
      {"[::1]:", "缺少端口", false},
      {":0", "端口应是 1 至 65535 的整数", false},
      {":65536", "端口应是 1 至 65535 的整数", false},
      {":99999999999", "端口应是 1 至 65535 的整数", false},
      {":-1", "端口应是 1 至 65535 的整数", false},
      {":+80", "端口应是 1 至 65535 的整数", false},
      {":http", "端口应是 1 至 65535 的整数", false},
      {"127.0.0.1:80 ", "端口应是 1 至 65535 的整数", false},
      {"[::1:10001", "缺少 ']'", false},
      {"[::1", "缺少 ']'", false},
      {"[", "缺少 ']'", false},
      {"[::1]10001", "']' 之后应是 ':端口'", false},
      {"[]:10001", "方括号中应是 IPv6 地址", false},
      {"[localhost]:10001", "方括号中应是 IPv6 地址", false},
      {"::1:10001", "IPv6 地址应写在方括号中", false},
      {"host]:10001", "多余的方括号", false},
      {"[::1]:10001]", "多余的字符", false},
  };
  for (const auto& c : cases) {
    // The unset row has a null value, which must not be used as text, so the trace gets a name for
    // it.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Result<std::string> got = ListenAddressSetting("VANTREL_HTTP_LISTEN", c.value, ":10001");
    // This has to be an assertion that ends the test: the branches below read either the value or
    // the error, and the wrong one would not be there.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? got.value() : got.status().message());
    if (c.ok) {
      EXPECT_EQ(got.value(), c.want);
    } else {
      // Appending c.value is valid because the one null row is an accepted one and takes the other
      // branch. For "[::1" the message ends in: "[::1" (缺少 ']').
      EXPECT_EQ(got.status().message(), std::string("VANTREL_HTTP_LISTEN 不是有效的监听地址: \"") +
                                            c.value + "\" (" + c.want + ")");
    }
  }
}

// What the setting accepts, Listener::Open binds: a loopback address only on
// loopback.
TEST(ListenAddressSetting, LoopbackAddressesBindLoopbackOnly) {
  // Port 0 lets the kernel pick a free port, so the test cannot collide with one in use. The port
  // is then unknown, and just the text before it is compared.
  for (const char* value : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(value);
    Result<Listener> l = Listener::Open(value);
    ASSERT_TRUE(l.ok()) << l.status().message();
    sockaddr_storage bound{};
    // Goes in as the size of the buffer and comes back as the size of the address, which
    // PeerAddressText needs.
    socklen_t length = sizeof bound;
    ASSERT_EQ(0, getsockname(l.value().fd(), reinterpret_cast<sockaddr*>(&bound), &length));
    const std::string text = PeerAddressText(reinterpret_cast<sockaddr*>(&bound), length);
    // rfind with position 0 can match at the very start or nowhere, so a result of 0 means "begins
    // with". The colon in the prefix makes the whole host count.
    EXPECT_EQ(text.rfind(value[0] == '[' ? "[::1]:" : "127.0.0.1:", 0), 0u) << text;
  }
}

TEST(PeerAddressText, Forms) {
  // The index of the loopback interface differs between systems, so it is looked up. 0 means there
  // is no such interface, and as a scope it would leave the zone untested.
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(0u, lo);
  const struct {
    std::string got, want;
  } cases[] = {
      {V4("192.0.2.7", 501), "192.0.2.7:501"},
      {V4("0.0.0.0", 0), "0.0.0.0:0"},
      {V4("255.255.255.255", 65535), "255.255.255.255:65535"},
      {V6("::ffff:127.0.0.1", 40000), "127.0.0.1:40000"},  // arrived on the dual-stack socket
      {V6("::1", 55284), "[::1]:55284"},
      {V6("::", 1), "[::]:1"},
      {V6("2001:DB8:0:0:1:0:0:1", 80), "[2001:db8::1:0:0:1]:80"},     // first of equal runs
      {V6("2001:db8:0:1:1:1:1:1", 80), "[2001:db8:0:1:1:1:1:1]:80"},  // no "::" for one group
      {V6("2001:db8:0:0:1::", 80), "[2001:db8:0:0:1::]:80"},          // the longer run wins
      {V6("2001:0db8:00ab:0c00:0000:0000:0000:00ff", 9), "[2001:db8:ab:c00::ff]:9"},
      {V6("::1.2.3.4", 7), "[::102:304]:7"},  // no dotted form outside IPv4-mapped
      {V6("1::", 7), "[1::]:7"},
      {V6("fe80::1", 58896, lo), "[fe80::1%lo]:58896"},
      {V6("fe80::1", 58896, 999999), "[fe80::1%999999]:58896"},  // no such interface
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

// The wording for an address that cannot be printed is left open. What matters is that
// SplitHostPort refuses it, so it cannot be mistaken for a host and port.
TEST(PeerAddressText, UnknownAddressDoesNotSplit) {
  sockaddr_storage s{};
  s.ss_family = AF_UNIX;
  const std::string text = PeerAddressText(reinterpret_cast<sockaddr*>(&s), sizeof s);
  EXPECT_FALSE(SplitHostPort(text).ok()) << text;
  EXPECT_FALSE(SplitHostPort(PeerAddressText(nullptr, 0)).ok());
  // A truncated IPv6 address is not read past its length.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  // Eight bytes cover the family, port and flow label but end before the 16 bytes of the address.
  EXPECT_FALSE(SplitHostPort(PeerAddressText(reinterpret_cast<sockaddr*>(&a), 8)).ok());
}

TEST(SplitHostPort, ErrorNamesTheAddress) {
  auto r = SplitHostPort("example");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("address example: missing port in address", r.status().message());
  // The brackets are removed and the zone is kept. The port comes back as text, and 0 is accepted
  // here.
  auto ok = SplitHostPort("[fe80::1%lo]:0");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ("fe80::1%lo", ok->first);
  EXPECT_EQ("0", ok->second);
}

// Refusals name the step; the port wraps them in its own context.
TEST(Listener, OpenRefusesBadAddresses) {
  struct Row {
    const char* address;
    const char* message;
  };
  // The messages show two stages. Text that cannot be split is reported as "address ...", while
  // text that splits but has a bad port gives "invalid port ...". ":" splits into an empty host
  // and an empty port, hence the trailing space in its message.
  const Row rows[] = {
      {"10002", "address 10002: missing port in address"},
      {":", "invalid port "},
      {":70000", "invalid port 70000"},
      {"127.0.0.1:x", "invalid port x"},
      {"[::1:5", "address [::1:5: missing ']' in address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    Result<Listener> l = Listener::Open(row.address);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.status().message(), row.message);
  }
}

TEST(Listener, FreePortOnEveryAddressTakesBothFamilies) {
  Result<Listener> l = Listener::Open(":0");
  ASSERT_TRUE(l.ok()) << l.status().message();
  const int port = l->port();
  ASSERT_GT(port, 0);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const bool v4 = std::string(host) == "127.0.0.1";
    const int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage a{};
    socklen_t length;
    if (v4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      inet_pton(AF_INET, host, &in->sin_addr);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      inet_pton(AF_INET6, host, &in6->sin6_addr);
      length = sizeof(sockaddr_in6);
    }
    // The kernel completes the connection against the listening socket's queue before accept is
    // called, so one thread can play both ends.
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), length), 0) << strerror(errno);
    // The peer is seen as written: IPv4 plain, not IPv4-mapped.
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int accepted = accept(l->fd(), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    ASSERT_GE(accepted, 0);
    const std::string text = PeerAddressText(reinterpret_cast<sockaddr*>(&peer), peerLength);
    EXPECT_EQ(text.rfind(v4 ? "127.0.0.1:" : "[::1]:", 0), 0u) << text;
    close(accepted);
    close(fd);
  }
}

// A port that only counts what the accept loop tells it.
class CountingPolicy final : public AcceptPolicy {
 public:
  // The connection is not moved out of the reference, so ownership stays with the caller.
  int Start(std::unique_ptr<AcceptedConnection>&) override {
    ++accepted;
    return 0;  // the loop closes the connection
  }
  Status AcceptFailed(int err, AcceptBackoff&) override {
    ++failures;
    lastFailure = err;
    return Status::Ok();
  }
  void StartFailed(int, AcceptBackoff&) override {}
  // Called with true when a wait begins and false when it ends, so one complete wait adds one to
  // each counter.
  void ReserveWait(bool waiting, int reserve) override {
    (waiting ? waits : resumes)++;
    waitedFor = reserve;
  }
  // Atomic because the accept thread writes these while the test thread polls them.
  std::atomic<int> accepted{0}, failures{0}, lastFailure{0}, waits{0}, resumes{0}, waitedFor{0};
};

// The condition is tested before the deadline, so it is evaluated at least once and success wins
// even when it comes late. The steady clock keeps the bound unaffected by wall clock changes.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Returns once the kernel has queued the connection, even while the accept loop is holding back.
// The caller must close the descriptor.
int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  return fd;
}

// The count includes the descriptor that the directory scan itself holds open, so it is one higher
// than the number open before the call.
long OpenDescriptors() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                       std::filesystem::directory_iterator());
}

TEST(DescriptorReserve, AcceptingWaitsWhileTheReserveIsNotFreeAndGoesOnAfter) {
  constexpr int kReserve = 8;
  SetDescriptorReserve(kReserve);
  Result<Listener> l = Listener::Open("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.status().message();
  // The detached thread keeps using both objects after the test returns, so they live on the heap
  // and are not deleted. On the stack they would be gone while the loop still ran.
  auto* listener = new Listener(std::move(l.value()));
  auto* policy = new CountingPolicy;
  std::thread([listener, policy] { (void)AcceptConnections(*listener, *policy); }).detach();

  // Room for 40 more descriptors: well above the reserve (and the limit
  // over four above it), so one is served.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Just the soft limit is lowered. The hard limit stays as it was, which lets Restore raise the
  // soft one again.
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 40);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // A destructor does this because a failed ASSERT returns from the test early, and later tests
  // must not inherit the low limit.
  struct Restore {
    rlimit limit;
    ~Restore() {
      setrlimit(RLIMIT_NOFILE, &limit);
      SetDescriptorReserve(kDescriptorReserve);
    }
  } restore{saved};
  EXPECT_EQ(DescriptorReserve(), kReserve);
  const int first = ConnectTo(listener->port());
  ASSERT_TRUE(WaitFor([&] { return policy->accepted == 1; }, std::chrono::seconds(5)));

  // Other descriptors (the store's, the logs') take all but five of the
  // free ones. The loop counts the table at least once a second, so after a
  // second it sees them.
  std::vector<int> others;
  // With 10 descriptors open the scan reports 11 and the limit becomes 51. Filling stops when the
  // scan reports 46, which is 45 open and six free. The client end of the second connection takes
  // one more, leaving five, below the reserve of eight.
  while (OpenDescriptors() + 5 < static_cast<long>(low.rlim_cur)) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    others.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const int second = ConnectTo(listener->port());
  EXPECT_TRUE(WaitFor([&] { return policy->waits == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(policy->waitedFor, kReserve);
  // That nothing happens cannot be polled for, so the loop gets a moment in which a wrong accept
  // would show up in the counters.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(policy->accepted, 1) << "a connection took a descriptor of the reserve";
  EXPECT_EQ(policy->failures, 0) << "accept failed with " << strerror(policy->lastFailure);

  // Free again: the waiting connection is accepted, once.
  for (int fd : others) close(fd);
  // The total of 2 includes the first connection, so it is reached when the one held back is
  // accepted.
  EXPECT_TRUE(WaitFor([&] { return policy->accepted == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(policy->resumes, 1);
  EXPECT_EQ(policy->waits, 1);
  close(first);
  close(second);
}

}  // namespace
