#include "dirgate/tokenless.h"

#include <string>
#include <string_view>

namespace dirgate {
namespace {

// Whether value is prefix + name + ":" + port, or prefix + name alone on the default port, which
// browsers leave out of Origin and Host alike.
bool loopbackForm(std::string_view value, std::string_view prefix, std::string_view name, std::int64_t port) {
  if (value.size() < prefix.size() + name.size()) return false;
  if (!net::equalsIgnoringCase(value.substr(0, prefix.size()), prefix)) return false;
  value.remove_prefix(prefix.size());
  if (!net::equalsIgnoringCase(value.substr(0, name.size()), name)) return false;
  value.remove_prefix(name.size());
  if (value.empty()) return port == 80;
  return value == ":" + std::to_string(port);
}

bool ownOrigin(std::string_view value, std::int64_t port) {
  // Only names a browser can reach this socket by: it listens on 127.0.0.1 alone.
  return loopbackForm(value, "http://", "127.0.0.1", port) || loopbackForm(value, "http://", "localhost", port);
}

bool ownHost(std::string_view value, std::int64_t port) {
  return loopbackForm(value, "", "127.0.0.1", port) || loopbackForm(value, "", "localhost", port) ||
         loopbackForm(value, "", "[::1]", port);
}

}  // namespace

bool allowedWithoutToken(const net::request& r, std::int64_t port) {
  // A page of another site reaches the socket with its own Origin (a fetch or a form post needs no
  // preflight), or with a Host of its own name once its DNS answer has been turned to 127.0.0.1.
  for (const net::header& h : r.headers) {
    if (net::equalsIgnoringCase(h.name, "Origin")) {
      if (!ownOrigin(h.value, port)) return false;
    } else if (net::equalsIgnoringCase(h.name, "Sec-Fetch-Site")) {
      if (net::equalsIgnoringCase(h.value, "cross-site") || net::equalsIgnoringCase(h.value, "same-site")) return false;
    } else if (net::equalsIgnoringCase(h.name, "Host")) {
      if (!ownHost(h.value, port)) return false;
    }
  }
  return true;
}

}  // namespace dirgate
