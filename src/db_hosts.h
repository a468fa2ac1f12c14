// The database hosts the store connects to: VANTREL_DB_HOST as one host, or a
// comma-separated list of "host" and "host:port" entries (a Galera cluster's
// nodes). The client library tries a list's entries in order; this module
// decides the order, putting the entry that last gave a usable connection
// first. Constant after parsing except the preferred entry, which any thread
// may read or move (an atomic).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

class DbHosts {
 public:
  struct Entry {
    std::string host;  // as written, without brackets
    unsigned port = 0;  // the entry's own port, else the default one
    bool ownPort = false;
  };

  // Parses `list` ("db1", "10.0.0.1:3306,10.0.0.2:3306", "[::1]:3307").
  // Fails naming the entry that is empty or has a bad port.
  static Result<DbHosts> Parse(std::string_view list, unsigned defaultPort);

  // One host, taken as written.
  DbHosts(std::string host, unsigned port);
  DbHosts(const DbHosts& other);
  DbHosts& operator=(const DbHosts& other);

  size_t size() const { return entries_.size(); }
  const Entry& entry(size_t i) const { return entries_[i]; }
  // "host:port" of entry i, as failure lines name it ("[v6]:port" for IPv6).
  std::string Describe(size_t i) const;
  // Every entry, comma-separated, as Describe writes them.
  std::string DescribeAll() const;

  // The host argument for the client library: one host as written, or the
  // list starting at entry `first` and wrapping around, every entry with
  // its port. The port argument stays the default port.
  std::string ConnectList(size_t first) const;
  size_t preferred() const { return preferred_.load(std::memory_order_relaxed); }
  // The entry a connection reached (by host text and port); npos if none.
  size_t Find(std::string_view host, unsigned port) const;
  // New connections try entry i first from now on.
  void Prefer(size_t i) { preferred_.store(i % entries_.size(), std::memory_order_relaxed); }

 private:
  DbHosts() = default;
  std::vector<Entry> entries_;
  std::atomic<size_t> preferred_{0};
};
