// vantrel-floor: the least that any server of the device protocol has to do,
// for the ingestion benchmark to measure the real server against. One thread
// per device connection reads at most 1024 bytes, inserts one row through a
// pool of at most 10 open and 5 idle connections (prepare, execute, close of
// the server's own insert, receipt key included) and answers "OK\n". Nothing
// else: no parsing, no logs, no spool, no registry of devices, no retries.
//
//   vantrel-floor [--port P]     listens on 127.0.0.1 (default port 10002)
//
// Database settings come from the VANTREL_DB_* variables, read as the server
// reads them. Prints "ready" once listening and runs until it is killed.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db.h"
#include "receipt_key.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vantrel-floor: %s\n", what.c_str());
  std::exit(1);
}

// At most `maxOpen` connections, at most `maxIdle` of them idle (more while
// callers wait, so that a connection given back goes to a waiter).
class FloorPool {
 public:
  explicit FloorPool(PoolOptions options) : options_(std::move(options)) {}

  MYSQL* Acquire() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < options_.maxOpen; });
    --waiting_;
    if (!idle_.empty()) {
      MYSQL* m = idle_.back();
      idle_.pop_back();
      return m;
    }
    ++open_;
    lock.unlock();
    MYSQL* m = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (!mysql_real_connect(m, options_.host.c_str(), options_.user.c_str(),
                            options_.password.c_str(), options_.database.c_str(), options_.port,
                            nullptr, 0)) {
      Die(std::string("connect: ") + mysql_error(m));
    }
    return m;
  }

  void Release(MYSQL* m, bool broken) {
    std::unique_lock lock(mu_);
    if (!broken && idle_.size() < static_cast<size_t>(options_.maxIdle + waiting_)) {
      idle_.push_back(m);
      m = nullptr;
    } else {
      --open_;
    }
    lock.unlock();
    cv_.notify_one();
    if (m) mysql_close(m);
  }

 private:
  const PoolOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MYSQL*> idle_;
  int open_ = 0;
  int waiting_ = 0;
};

// One reading as the server's device path inserts it (with a receipt key,
// made as the server makes them); false on any error.
bool Insert(MYSQL* m, long long sensor) {
  long long values[4] = {sensor, 1000, -2000, 3000};
  ReceiptKey key = NewReceiptKey();
  unsigned long keyLength = key.size();
  MYSQL_BIND bind[5];
  std::memset(bind, 0, sizeof bind);
  for (int i = 0; i < 4; ++i) {
    bind[i].buffer_type = MYSQL_TYPE_LONGLONG;
    bind[i].buffer = &values[i];
  }
  bind[4].buffer_type = MYSQL_TYPE_BLOB;
  bind[4].buffer = key.data();
  bind[4].buffer_length = keyLength;
  bind[4].length = &keyLength;
  const std::string_view text = store::kKeyedInsertText;
  MYSQL_STMT* st = mysql_stmt_init(m);
  bool ok = st && mysql_stmt_prepare(st, text.data(), text.size()) == 0 &&
            mysql_stmt_bind_param(st, bind) == 0 && mysql_stmt_execute(st) == 0;
  if (!ok) {
    std::fprintf(stderr, "vantrel-floor: insert: %s\n", st ? mysql_stmt_error(st) : mysql_error(m));
  }
  if (st) mysql_stmt_close(st);
  return ok;
}

void Serve(FloorPool& pool, int fd, long long sensor) {
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    MYSQL* m = pool.Acquire();
    pool.Release(m, !Insert(m, sensor));
    if (::send(fd, "OK\n", 3, MSG_NOSIGNAL) != 3) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 10002;
  if (argc == 3 && std::strcmp(argv[1], "--port") == 0) {
    port = std::atoi(argv[2]);
  } else if (argc != 1) {
    Die("usage: vantrel-floor [--port P]");
  }
  if (port <= 0 || port > 65535) Die("bad port");
  Result<PoolOptions> settings = store::LoadSettings(std::getenv);
  if (!settings.ok()) Die(settings.status().message());
  InitClientLibrary();
  FloorPool pool(std::move(settings.value()));

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    Die(std::string("listen: ") + std::strerror(errno));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (long long sensor = 1;; ++sensor) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors, say
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread([&pool, fd, sensor] { Serve(pool, fd, sensor); }).detach();
  }
}
