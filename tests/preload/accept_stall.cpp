// A preloaded library that makes one port's accept loop hang, as a loop stuck
// in a call that never returns would: while the file named by
// VANTREL_STALL_ACCEPT_WHILE exists, accept4() on a socket bound to port
// VANTREL_STALL_ACCEPT_PORT waits (and takes the connection once the file is
// gone). Other sockets, and the process without these variables, are not
// touched. Loaded with LD_PRELOAD by the watchdog's end-to-end test.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);

int LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return -1;
}

}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static const Accept4 real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  const char* port = std::getenv("VANTREL_STALL_ACCEPT_PORT");
  const char* file = std::getenv("VANTREL_STALL_ACCEPT_WHILE");
  if (port && file && LocalPort(fd) == std::atoi(port)) {
    while (access(file, F_OK) == 0) usleep(20 * 1000);
  }
  return real(fd, address, length, flags);
}
