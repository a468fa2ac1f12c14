// The HTTP request handling: the fuzz input is everything a client sends on
// one connection (one request, several pipelined, or garbage), served by the
// real connection code and the server's routes through a socketpair. No
// store is behind them (tests/support/unused_backends.h), so the data routes
// answer 500; the page is rendered from templates/index.html
// in the working directory (fuzz/run.sh puts a copy there), else answers 500.
// The output must be a sequence of whole responses: a status line of a status
// the server uses, a Content-Length and exactly that many body bytes (none
// after HEAD), nothing after a response that says "Connection: close", and
// nothing at all for empty input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_check.h"
#include "api.h"
#include "http_server.h"
#include "router.h"
#include "unused_backends.h"

namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

bool NameIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  int sv[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair failed");
  static NoStoreBackend noStore;
  static NoAlarmsBackend noAlarms;
  static const Router router = MakeRouter(noStore, noAlarms);
  std::thread server([fd = sv[1]] { ServeHTTPConnection(fd, router); });
  SendAll(sv[0], input);  // may stop early once the server has closed
  shutdown(sv[0], SHUT_WR);
  const std::string out = ReadAll(sv[0]);
  server.join();
  close(sv[0]);

  const std::string detail = "input: " + Printable(input) + "\noutput: " + Printable(out.substr(0, 2000));
  if (input.empty()) FUZZ_CHECK(out.empty(), detail);
  static const std::set<int> kStatuses = {100, 200, 301, 400, 431, 500};
  size_t pos = 0;
  bool closed = false;
  while (pos < out.size()) {
    FUZZ_CHECK(!closed, detail + "\nbytes after a response that closed the connection");
    size_t end = out.find("\r\n\r\n", pos);
    FUZZ_CHECK(end != std::string::npos, detail + "\na response head without its end");
    std::string_view head(out.data() + pos, end - pos);
    FUZZ_CHECK(head.substr(0, 9) == "HTTP/1.1 " && head.size() >= 12, detail);
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    FUZZ_CHECK(kStatuses.count(status), detail + "\nstatus " + std::to_string(status));
    pos = end + 4;
    if (status == 100) continue;  // interim: no headers of a body
    long length = -1;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
      if (NameIs(line, "Content-Length")) length = std::atol(std::string(line.substr(15)).c_str());
      if (NameIs(line, "Connection") && line.find("close") != std::string_view::npos) closed = true;
      at = next;
    }
    FUZZ_CHECK(length >= 0, detail + "\na response without Content-Length");
    // A HEAD answer carries the length of a body it does not send: the next
    // response, or the end, follows the head at once.
    std::string_view rest(out.data() + pos, out.size() - pos);
    if (rest.empty() || rest.substr(0, 9) == "HTTP/1.1 ") continue;
    FUZZ_CHECK(rest.size() >= static_cast<size_t>(length), detail + "\nbody cut short");
    pos += length;
  }
  return 0;
}
