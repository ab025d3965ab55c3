#include "net/target.h"

#include <algorithm>
#include <array>

#include "net/http.h"
#include "net/router.h"

namespace dirgate::net {
namespace {

// A character of a host name or of a percent-escaped registered name: looked up, as every Host field of
// every request passes through here.
constexpr auto nameChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool nameChar(char c) { return nameChars[static_cast<unsigned char>(c)]; }

// Inside brackets: an IPv6 address, possibly with a zone or in the future format.
bool literalChar(char c) { return c == ':' || nameChar(c); }

bool digit(char c) { return c >= '0' && c <= '9'; }

bool allChars(std::string_view s, bool (*p)(char)) { return std::all_of(s.begin(), s.end(), p); }

}  // namespace

std::string_view targetAuthority(std::string_view target) {
  std::size_t start = 0;
  if (equalsIgnoringCase(target.substr(0, 7), "http://")) {
    start = 7;
  } else if (equalsIgnoringCase(target.substr(0, 8), "https://")) {
    start = 8;
  } else {
    return {};
  }
  target.remove_prefix(start);
  return target.substr(0, target.find_first_of("/?"));
}

std::optional<std::string> originTarget(std::string_view target) {
  if (target == "*") return std::string(target);
  if (!target.empty() && target.front() != '/') {
    // Clients send the absolute form only to proxies, but a server must take it all the same.
    const std::string_view authority = targetAuthority(target);
    if (authority.empty() || !validHost(authority)) return std::nullopt;
    target.remove_prefix(target.find("://") + 3 + authority.size());
    if (target.empty() || target.front() == '?') {
      std::string rooted(1, '/');
      rooted += target;
      return originTarget(rooted);
    }
  }
  if (target.empty() || !validEscapes(target.substr(0, target.find('?')))) return std::nullopt;
  return std::string(target);
}

bool validHost(std::string_view value) {
  std::size_t portAt = 0;
  if (!value.empty() && value.front() == '[') {
    portAt = value.find(']');
    if (portAt == std::string_view::npos || !allChars(value.substr(1, portAt - 1), literalChar)) return false;
    ++portAt;
  } else {
    portAt = std::min(value.find(':'), value.size());
    if (!allChars(value.substr(0, portAt), nameChar)) return false;
  }
  const std::string_view port = value.substr(portAt);
  return port.empty() || (port.front() == ':' && allChars(port.substr(1), digit));
}

}  // namespace dirgate::net
