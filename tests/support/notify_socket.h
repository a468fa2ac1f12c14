// A datagram socket in a fresh folder that stands in for the service
// manager's notification socket: a server started with NOTIFY_SOCKET=path()
// sends its READY=1, STATUS=, WATCHDOG=1 and STOPPING=1 messages here.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class NotifySocket {
 public:
  NotifySocket();  // ADD_FAILURE when it cannot be made
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next message, or nullopt when none came within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);
  // Receives until a message that contains `text` (returned), or nullopt
  // once `timeout` has passed; every message seen is appended to `seen`.
  std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                     std::string* seen = nullptr);

 private:
  std::string dir_, path_;
  int fd_ = -1;
};
