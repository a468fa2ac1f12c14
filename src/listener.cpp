#include "listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace {

// RFC 5952: lower-case hexadecimal groups without leading zeros, the first
// longest run of two or more zero groups written as "::". No dotted form:
// IPv4-mapped peers are shown as plain IPv4 before this is reached.
std::string Ipv6Text(const in6_addr& addr) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = uint16_t(addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1]);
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
      i += bestLength - 1;
      continue;
    }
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
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 != lastColon) {
      if (close + 1 < address.size() && address[close + 1] == ':') {
        return fail("too many colons in address");
      }
      return fail("missing port in address");
    }
    host = address.substr(1, close - 1);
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
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return Ipv4Text(reinterpret_cast<const uint8_t*>(&in->sin_addr)) + ":" +
           std::to_string(ntohs(in->sin_port));
  }
  if (address != nullptr && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const std::string port = std::to_string(ntohs(in6->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      return Ipv4Text(in6->sin6_addr.s6_addr + 12) + ":" + port;
    std::string host = Ipv6Text(in6->sin6_addr);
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
