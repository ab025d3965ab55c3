#include "net/target.h"

#include <algorithm>

#include "net/router.h"

namespace dirgate::net {
namespace {

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Inside brackets: an IPv6 address, possibly with a zone or in the future format.
bool literalChar(char c) { return c == ':' || nameChar(c); }

template <class Pred>
bool allOf(std::string_view s, Pred p) {
  for (char c : s) {
    if (!p(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> originTarget(std::string_view target) {
  if (target == "*") return std::string(target);
  if (!target.empty() && target.front() != '/') {
    // Clients send the absolute form only to proxies, but a server must take it all the same.
    std::size_t authority = 0;
    if (startsWithIgnoringCase(target, "http://")) {
      authority = 7;
    } else if (startsWithIgnoringCase(target, "https://")) {
      authority = 8;
    } else {
      return std::nullopt;
    }
    const std::size_t rest = target.find_first_of("/?", authority);
    if (rest == authority || !validHost(target.substr(authority, rest - authority))) return std::nullopt;
    target = rest == std::string_view::npos ? std::string_view{} : target.substr(rest);
    if (target.empty() || target.front() == '?') return originTarget("/" + std::string(target));
  }
  if (target.empty() || !validEscapes(target.substr(0, target.find('?')))) return std::nullopt;
  return std::string(target);
}

bool validHost(std::string_view value) {
  std::size_t portAt = 0;
  if (!value.empty() && value.front() == '[') {
    portAt = value.find(']');
    if (portAt == std::string_view::npos || !allOf(value.substr(1, portAt - 1), literalChar)) return false;
    ++portAt;
  } else {
    portAt = std::min(value.find(':'), value.size());
    if (!allOf(value.substr(0, portAt), nameChar)) return false;
  }
  const std::string_view port = value.substr(portAt);
  return port.empty() || (port.front() == ':' && allOf(port.substr(1), [](char c) { return c >= '0' && c <= '9'; }));
}

}  // namespace dirgate::net
