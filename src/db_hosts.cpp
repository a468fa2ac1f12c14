/*
 * Turns the host setting into entries and the entries back into text for the client library and
 * for messages. Parse fills the list; ConnectList writes it out rotated to a chosen start, and
 * Find maps the address a connection reached back to an index that Prefer accepts. Parsed entries
 * stay in the order written, so an index keeps its meaning while the preferred one moves.
 */
#include "db_hosts.h"

#include <charconv>

namespace {

bool ParsePort(std::string_view text, unsigned* port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "3306x"; `*port` is written only on success.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return false;
  *port = value;
  return true;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<DbHosts> DbHosts::Parse(std::string_view list, unsigned defaultPort) {
  DbHosts hosts;
  const bool many = list.find(',') != std::string_view::npos;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string text =
        Trim(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    Entry e;
    e.port = defaultPort;
    std::string_view t = text;
    if (!t.empty() && t.front() == '[') {
      size_t close = t.find(']');
      if (close == t.npos) return Status::Error("VANTREL_DB_HOST 的条目无效: \"" + text + "\"");
      // For "[::1]:3307" `close` is 4, so the host is the 3 characters "::1" and `rest` is
      // ":3307".
      e.host = std::string(t.substr(1, close - 1));
      std::string_view rest = t.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':' || !ParsePort(rest.substr(1), &e.port))
          return Status::Error("VANTREL_DB_HOST 的条目端口无效: \"" + text + "\"");
        e.ownPort = true;
      }
    } else if (size_t colon = t.find(':');
               many && colon != t.npos && t.find(':', colon + 1) == t.npos) {
      // In a list, "host:port"; a lone host keeps its whole text, as before.
      e.host = std::string(t.substr(0, colon));
      if (!ParsePort(t.substr(colon + 1), &e.port))
        return Status::Error("VANTREL_DB_HOST 的条目端口无效: \"" + text + "\"");
      e.ownPort = true;
    } else {
      // Several colons in a list entry, as in a bare "::1", also end here: the whole text is the
      // host and the default port stays.
      e.host = text;
    }
    // Also catches "[]", ":3306" in a list and a trailing comma, so a parsed list has at least one
    // entry, which the modulo in Prefer needs.
    if (e.host.empty()) return Status::Error("VANTREL_DB_HOST 含有空条目: \"" + std::string(list) + "\"");
    hosts.entries_.push_back(std::move(e));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hosts;
}

DbHosts::DbHosts(std::string host, unsigned port) {
  entries_.push_back(Entry{std::move(host), port, false});
}

// An atomic has no copy constructor, so the preferred index is loaded and passed on as a plain
// value.
DbHosts::DbHosts(const DbHosts& other) : entries_(other.entries_), preferred_(other.preferred()) {}

DbHosts& DbHosts::operator=(const DbHosts& other) {
  entries_ = other.entries_;
  preferred_.store(other.preferred(), std::memory_order_relaxed);
  return *this;
}

std::string DbHosts::Describe(size_t i) const {
  const Entry& e = entries_[i];
  const bool v6 = e.host.find(':') != std::string::npos;
  return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

std::string DbHosts::DescribeAll() const {
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) out += (i ? "," : "") + Describe(i);
  return out;
}

std::string DbHosts::ConnectList(size_t first) const {
  if (entries_.size() == 1) return entries_[0].host;
  std::string out;
  for (size_t k = 0; k < entries_.size(); ++k) {
    // With three entries and `first` 2 the order is 2, 0, 1.
    out += (k ? "," : "") + Describe((first + k) % entries_.size());
  }
  return out;
}

// Compares text exactly, without resolving names; the first of equal entries wins. Check for npos
// before calling Prefer, whose modulo would turn it into some valid index.
size_t DbHosts::Find(std::string_view host, unsigned port) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].host == host && entries_[i].port == port) return i;
  return std::string::npos;
}
