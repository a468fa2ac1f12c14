// vantrel-sim: simulated field devices for the ingestion port.
//
// Opens N connections and sends reading records on each, either as fast as
// the answers come (the next record leaves when "OK\n" for the previous one
// has arrived) or at a fixed rate per device, counts the answers and prints
// the figures. With --hold the connections stay open, idle, after sending
// until the program is interrupted. One thread, one epoll loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

// Simulates many devices from one thread: connects them all, sends records, matches the answers
// and prints rate and latency. Simulator::Run resolves the server, lets ConnectAll open the
// sockets, starts each open device and hands over to Loop, which sends due records and handles
// socket events until sending is over. With a rate, the due_ queue times the records; without one,
// each answer triggers the next. A device is known everywhere by its index in devices_, which
// epoll events and queue entries carry. Signals only set a flag that the loops test.
struct Options {
  std::string host = "127.0.0.1";
  int port = 10002;
  int devices = 1;
  double rate = 0;       // records per second per device; 0: wait for each answer
  double duration = 10;  // seconds of sending
  long count = 0;        // records per device; 0: no limit
  bool hold = false;
  bool idle = false;  // connect only, send nothing
  long firstSensor = 1;
  int maxConnecting = 256;
};

void Usage() {
  std::fputs(
      "usage: vantrel-sim [options]\n"
      "  --host H          server address (default 127.0.0.1; an IPv6 address works too)\n"
      "  --port P          device port (default 10002)\n"
      "  --devices N       connections, one simulated device each (default 1)\n"
      "  --rate R          records per second per device; 0 = send the next record as soon\n"
      "                    as the answer to the previous one arrived (default 0)\n"
      "  --duration S      seconds of sending (default 10)\n"
      "  --count M         records per device, then stop sending (default 0 = no limit)\n"
      "  --hold            keep the connections open and idle after sending, until\n"
      "                    SIGINT or SIGTERM; prints a 'ready:' line once all answers came\n"
      "  --idle            connect, send nothing and hold (as --hold)\n"
      "  --first-sensor K  sensor number of the first device; device i sends K+i (default 1)\n",
      stderr);
}

// Returning false makes main print the usage and exit with 2, for --help as well as for a bad
// option.
bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Moves i on to the value, so the loop's own ++i then steps to the next option. A missing
    // value ends the program at once.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host")
      o->host = value();
    else if (a == "--port")
      o->port = std::atoi(value());
    else if (a == "--devices")
      o->devices = std::atoi(value());
    else if (a == "--rate")
      o->rate = std::atof(value());
    else if (a == "--duration")
      o->duration = std::atof(value());
    else if (a == "--count")
      o->count = std::atol(value());
    else if (a == "--hold")
      o->hold = true;
    else if (a == "--idle")
      o->idle = o->hold = true;
    else if (a == "--first-sensor")
      o->firstSensor = std::atol(value());
    else if (a == "--help" || a == "-h")
      return false;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return false;
    }
  }
  return o->devices > 0 && o->port > 0 && o->port < 65536 && o->rate >= 0 && o->duration > 0;
}

// A device starts as kPending, becomes kConnecting and then kOpen; an error at any of these stages
// makes it kFailed for good. Records are sent and answers read only in kOpen.
enum class State { kPending, kConnecting, kOpen, kDone, kFailed };

struct Device {
  int fd = -1;
  State state = State::kPending;
  long sensor = 0;
  long sent = 0;
  long answers = 0;
  int match = 0;          // bytes of "OK\n" matched so far
  bool awaiting = false;  // wait mode: a record is out, its answer not yet in
  Clock::time_point sentAt;
  std::string pending;  // bytes not yet accepted by the socket
};

// A volatile sig_atomic_t is a type that the standard lets a signal handler write.
volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

// Every device needs a descriptor, so the soft limit is raised to the hard one. If that is not
// enough, socket() fails in ConnectAll and those devices count as failed.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

class Simulator {
 public:
  // o_ is declared before devices_ and so is initialised first; the size must come from o_, since
  // the parameter has been moved from. A first sensor of 5 with three devices gives sensors 5, 6
  // and 7.
  explicit Simulator(Options o) : o_(std::move(o)), devices_(o_.devices) {
    for (int i = 0; i < o_.devices; ++i) devices_[i].sensor = o_.firstSensor + i;
  }

  int Run() {
    if (!ResolveServer()) return 1;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    ConnectAll();
    // Devices that did not get open before ConnectAll returned, for whatever reason, are counted
    // as failed in this line.
    const int connected = Count(State::kOpen);
    std::printf("devices: %d connected, %d failed\n", connected, o_.devices - connected);
    if (connected == 0) return 1;

    start_ = Clock::now();
    end_ = start_ + std::chrono::duration_cast<Clock::duration>(duration<double>(o_.duration));
    for (size_t i = 0; i < devices_.size(); ++i) {
      if (devices_[i].state != State::kOpen) continue;
      if (o_.rate > 0) {
        // Spread the first records over one period.
        auto offset = duration<double>(double(i % 1000) / 1000.0 / o_.rate);
        // At rate 2, device 250 starts 0.125 s after start_ (250 / 1000 / 2) and device 1000
        // together with device 0. Later records keep this offset.
        due_.push({start_ + std::chrono::duration_cast<Clock::duration>(offset), i});
      } else {
        // One record per device sets the exchange going; OnAnswer sends the following ones. With
        // --idle, SendRecord refuses and nothing goes out.
        SendRecord(i);
      }
    }
    Loop();
    Report();
    if (o_.hold) Hold();
    for (auto& d : devices_)
      if (d.fd >= 0) close(d.fd);
    return 0;
  }

 private:
  bool ResolveServer() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port is always a number, so no service lookup is needed. The address family stays
    // unspecified, which admits both IPv4 and IPv6.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port = std::to_string(o_.port);
    if (int rc = getaddrinfo(o_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      std::fprintf(stderr, "%s: %s\n", o_.host.c_str(), gai_strerror(rc));
      return false;
    }
    // The first address found is the one used for all devices. It is copied because freeaddrinfo
    // releases the list.
    std::memcpy(&server_, found->ai_addr, found->ai_addrlen);
    serverLength_ = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
  }

  int Count(State s) const {
    return int(std::count_if(devices_.begin(), devices_.end(),
                             [s](const Device& d) { return d.state == s; }));
  }

  // Level-triggered: an event returns on each wait while its condition lasts, so EPOLLOUT may be
  // asked for only while there is a reason to wait for it. The operation is ADD for a new socket
  // and MOD afterwards.
  void Watch(size_t i, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    epoll_ctl(epoll_, op, devices_[i].fd, &ev);
  }

  // Non-blocking connects, at most maxConnecting in flight at a time.
  void ConnectAll() {
    size_t next = 0;
    int inFlight = 0;
    std::vector<epoll_event> events(1024);
    // One limit for the whole connecting phase, not for each connection.
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    while ((next < devices_.size() || inFlight > 0) && !stopRequested) {
      while (next < devices_.size() && inFlight < o_.maxConnecting) {
        Device& d = devices_[next];
        d.fd = socket(server_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (d.fd < 0) {
          std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
          d.state = State::kFailed;
          ++next;
          continue;
        }
        const int one = 1;
        // Sends each small record at once instead of holding it back until earlier data is
        // acknowledged, which would distort the latencies.
        setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc = connect(d.fd, reinterpret_cast<sockaddr*>(&server_), serverLength_);
        // A connect that succeeds at once takes the same path as one in progress: its socket is
        // writable, so the next epoll_wait reports it.
        if (rc == 0 || errno == EINPROGRESS) {
          d.state = State::kConnecting;
          Watch(next, EPOLLOUT, EPOLL_CTL_ADD);
          ++inFlight;
        } else {
          Fail(next, "connect");
        }
        ++next;
      }
      if (Clock::now() > giveUp) break;
      int n = epoll_wait(epoll_, events.data(), int(events.size()), 1000);
      for (int k = 0; k < n; ++k) {
        size_t i = events[k].data.u64;
        Device& d = devices_[i];
        // Only a device still connecting may lower inFlight, or the count would no longer match
        // the connects under way.
        if (d.state != State::kConnecting) continue;
        --inFlight;
        int err = 0;
        socklen_t len = sizeof err;
        // A socket also becomes writable when its connect fails; SO_ERROR tells the two apart. The
        // code is put in errno because Fail prints from there.
        getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          errno = err;
          Fail(i, "connect");
          continue;
        }
        d.state = State::kOpen;
        // An open socket is nearly always writable, so leaving EPOLLOUT on would wake the loop
        // without pause.
        Watch(i, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
      }
    }
  }

  // Callers leave the reason in errno. Only the first five failures are printed, so that a
  // refusing server does not flood the output. Closing the socket also takes it out of the epoll
  // set, and fd -1 keeps Run from closing it again.
  void Fail(size_t i, const char* what) {
    Device& d = devices_[i];
    if (++failuresShown_ <= 5)
      std::fprintf(stderr, "device %zu: %s: %s\n", i, what, std::strerror(errno));
    if (d.fd >= 0) close(d.fd);
    d.fd = -1;
    d.state = State::kFailed;
  }

  // The one test for whether a device may send: SendRecord, the rescheduling in Loop and Sending
  // all rely on it.
  bool SendingAllowed(const Device& d, Clock::time_point now) const {
    return !o_.idle && d.state == State::kOpen && now < end_ && !stopRequested &&
           (o_.count == 0 || d.sent < o_.count);
  }

  void SendRecord(size_t i) {
    Device& d = devices_[i];
    const Clock::time_point now = Clock::now();
    if (!SendingAllowed(d, now)) return;
    // Values sweep -1.000 .. 0.999 so that stored rows differ.
    const long seq = d.sent;
    char record[96];
    int len = std::snprintf(
        record, sizeof record, "%ld:%.3f,%.3f,%.3f\n", d.sensor, double(seq % 2000 - 1000) / 1000.0,
        double((seq * 7) % 2000 - 1000) / 1000.0, double((seq * 13) % 2000 - 1000) / 1000.0);
    // Appended, because with a rate the bytes of an earlier record may still be waiting and have
    // to leave first.
    d.pending.append(record, size_t(len));
    ++d.sent;
    ++sent_;
    d.awaiting = true;
    d.sentAt = now;
    // The record already counts as sent although bytes may remain in pending. Flush can also fail
    // the device, so callers check its state again.
    Flush(i);
  }

  // Sends until pending is empty or the socket is full. A partial send removes only the bytes
  // taken; on EAGAIN, EPOLLOUT is added so that Loop calls again when there is room, and Loop
  // takes it off once all is sent.
  void Flush(size_t i) {
    Device& d = devices_[i];
    while (!d.pending.empty()) {
      ssize_t n = send(d.fd, d.pending.data(), d.pending.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) {
          Watch(i, EPOLLIN | EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_MOD);
          return;
        }
        Fail(i, "send");
        return;
      }
      d.pending.erase(0, size_t(n));
    }
  }

  void OnReadable(size_t i) {
    Device& d = devices_[i];
    char buf[4096];
    for (;;) {
      ssize_t n = recv(d.fd, buf, sizeof buf, 0);
      if (n == 0) {
        // recv returns 0 without setting errno, so a value is set for the message that Fail
        // prints.
        errno = ECONNRESET;
        Fail(i, "server closed the connection");
        return;
      }
      if (n < 0) {
        if (errno != EAGAIN) Fail(i, "recv");
        return;
      }
      for (ssize_t k = 0; k < n; ++k) {
        static constexpr char kAnswer[] = "OK\n";
        // TCP may split or join answers, so the match position lives in the device across reads.
        // If "O" arrives first and "K\nOK\n" later, the second read completes two answers.
        if (buf[k] == kAnswer[d.match]) {
          if (++d.match == 3) {
            d.match = 0;
            OnAnswer(i);
          }
        } else {
          ++unexpectedBytes_;
          // The byte that broke the match may itself begin an answer: "OOK\n" gives one unexpected
          // byte and one answer.
          d.match = buf[k] == 'O' ? 1 : 0;
        }
      }
    }
  }

  void OnAnswer(size_t i) {
    Device& d = devices_[i];
    const Clock::time_point now = Clock::now();
    ++d.answers;
    ++answers_;
    // Answers after the end of sending are left out of this count, so that they cannot raise the
    // rate reported for the window.
    if (now <= end_) ++answersInWindow_;
    if (d.awaiting) {
      latenciesMs_.push_back(float(duration<double, std::milli>(now - d.sentAt).count()));
      d.awaiting = false;
    }
    // SendRecord only writes and never reads, so this does not recurse however many answers one
    // read brings.
    if (o_.rate == 0) SendRecord(i);
  }

  // Failed devices are passed over: their missing answers can no longer come and would hold up the
  // end.
  bool AllAnswered() const {
    for (const auto& d : devices_)
      if (d.state == State::kOpen && d.answers < d.sent) return false;
    return true;
  }

  void Loop() {
    std::vector<epoll_event> events(1024);
    Clock::time_point lastCheck{};
    for (;;) {
      Clock::time_point now = Clock::now();
      while (!due_.empty() && due_.top().at <= now) {
        // Copies the entry before pop removes it.
        auto [at, i] = due_.top();
        due_.pop();
        SendRecord(i);
        if (SendingAllowed(devices_[i], now)) {
          auto period =
              std::chrono::duration_cast<Clock::duration>(duration<double>(1.0 / o_.rate));
          // The next time is counted from the planned one, not from now, so delays do not add up.
          // At rate 4 with the loop 600 ms late, the records due at 0, 250 and 500 ms leave one
          // after the other.
          due_.push({at + period, i});
        }
      }
      // The checks below go through all devices, so they run at most about every 50 ms rather than
      // after each batch of events.
      if (now - lastCheck > std::chrono::milliseconds(50)) {
        lastCheck = now;
        if (stopRequested) break;
        if (!Sending(now)) {
          // Sending is over: wait a little for the last answers.
          if (sendEnded_ == Clock::time_point{}) sendEnded_ = now;
          // Ends at the last answer, or after five seconds if some never arrive.
          if (AllAnswered() || now - sendEnded_ > std::chrono::seconds(5)) break;
        }
      }
      int timeoutMs = 50;
      if (!due_.empty()) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due_.top().at - now);
        // A time already past gives a negative wait, and epoll_wait would block without limit on
        // -1; the clamp makes it 0. The upper bound keeps the checks above running.
        timeoutMs = int(std::clamp<long>(wait.count(), 0, 50));
      }
      // When a signal interrupts the wait, n is -1 and the loop below does nothing; the flag is
      // seen at the next check.
      int n = epoll_wait(epoll_, events.data(), int(events.size()), timeoutMs);
      for (int k = 0; k < n; ++k) {
        size_t i = events[k].data.u64;
        if (devices_[i].state != State::kOpen) continue;
        // Writing comes first and may fail the device, which is why its state is tested again
        // before each later step.
        if (events[k].events & EPOLLOUT) {
          Flush(i);
          if (devices_[i].state == State::kOpen && devices_[i].pending.empty())
            Watch(i, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
        }
        if (devices_[i].state == State::kOpen &&
            (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)))
          OnReadable(i);
      }
    }
    finish_ = Clock::now();
  }

  bool Sending(Clock::time_point now) const {
    for (const auto& d : devices_)
      if (SendingAllowed(d, now)) return true;
    return false;
  }

  void Report() {
    // With --count the sending may end before the duration: measure what ran.
    Clock::time_point windowEnd = std::min(end_, finish_);
    double seconds = duration<double>(windowEnd - start_).count();
    // With a duration of 10 s and the last answer at 10.4 s, the answers up to 10 s are divided by
    // 10. If --count ends the run at 3 s, all answers are divided by 3.
    long counted = windowEnd == end_ ? answersInWindow_ : answers_;
    std::printf("records sent: %ld, answers: %ld, unexpected bytes: %ld\n", sent_, answers_,
                unexpectedBytes_);
    std::printf("devices failed during the run: %d\n", Count(State::kFailed));
    std::printf("elapsed: %.3f s\n", seconds);
    std::printf("readings/s: %.1f\n", seconds > 0 ? double(counted) / seconds : 0.0);
    if (!latenciesMs_.empty()) {
      std::sort(latenciesMs_.begin(), latenciesMs_.end());
      // Takes the sample at the rank rounded down, without interpolation: of 10 samples, p99 is
      // index 8 (0.99 x 9 = 8.91).
      auto at = [&](double q) { return latenciesMs_[size_t(q * double(latenciesMs_.size() - 1))]; };
      std::printf("latency ms: p50 %.3f, p99 %.3f, max %.3f\n", at(0.5), at(0.99),
                  latenciesMs_.back());
    }
    std::fflush(stdout);
  }

  // Nothing is read while holding, so both lines give the number of connections open when Loop
  // ended.
  void Hold() {
    std::printf("ready: %d connections open, holding until interrupted\n", Count(State::kOpen));
    std::fflush(stdout);
    while (!stopRequested) pause();
    std::printf("closing %d connections\n", Count(State::kOpen));
  }

  struct Due {
    Clock::time_point at;
    size_t device;
    // With std::greater this puts the earliest time on top of the queue, which by default would
    // give the latest.
    bool operator>(const Due& o) const { return at > o.at; }
  };

  Options o_;
  std::vector<Device> devices_;
  sockaddr_storage server_{};
  socklen_t serverLength_ = 0;
  int epoll_ = -1;
  // A sendEnded_ still at its default value means that sending has not been seen to end.
  Clock::time_point start_, end_, finish_, sendEnded_;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
  long sent_ = 0, answers_ = 0, answersInWindow_ = 0, unexpectedBytes_ = 0;
  int failuresShown_ = 0;
  std::vector<float> latenciesMs_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage();
    return 2;
  }
  // Comes before the Simulator opens any socket.
  RaiseOpenFileLimit();
  // Writing to a closed connection then returns an error for that device instead of ending the
  // program.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Line buffering lets another program that reads the output through a pipe see each line, such
  // as "ready:", as soon as it is printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return Simulator(std::move(o)).Run();
}
