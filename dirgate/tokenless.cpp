#include "dirgate/tokenless.h"

#include <string>
#include <string_view>

namespace dirgate {
namespace {

// Whether value is prefix + name + ":" + port, or prefix + name alone where bare is allowed.
bool loopbackForm(std::string_view value, std::string_view prefix, std::string_view name, std::int64_t port,
                  bool bare) {
  if (value.size() < prefix.size() + name.size()) return false;
  if (!net::equalsIgnoringCase(value.substr(0, prefix.size()), prefix)) return false;
  value.remove_prefix(prefix.size());
  if (!net::equalsIgnoringCase(value.substr(0, name.size()), name)) return false;
  value.remove_prefix(name.size());
  if (value.empty()) return bare;
  return value.front() == ':' && value.substr(1) == std::to_string(port);
}

bool ownOrigin(std::string_view value, std::int64_t port) {
  // Only names a browser can reach this socket by: it listens on 127.0.0.1 alone. A browser leaves the
  // port out of Origin only for the default port, so an origin without one is another site elsewhere.
  const bool bare = port == 80;
  return loopbackForm(value, "http://", "127.0.0.1", port, bare) ||
         loopbackForm(value, "http://", "localhost", port, bare);
}

bool ownHost(std::string_view value, std::int64_t port) {
  // A browser always writes the port it connects to unless it is 80, and a page whose name was rebound
  // to 127.0.0.1 sends its own name: a loopback name without a port comes only from a script or a small
  // client that writes the head itself.
  return loopbackForm(value, "", "127.0.0.1", port, true) || loopbackForm(value, "", "localhost", port, true) ||
         loopbackForm(value, "", "[::1]", port, true);
}

}  // namespace

bool allowedWithoutToken(const net::request& r, std::int64_t port) {
  // A page of another site reaches the socket with its own Origin (a fetch or a form post needs no
  // preflight), or with a Host of its own name once its DNS answer has been turned to 127.0.0.1.
  // The authority of an absolute-form target wins over Host, so it is held to the same rule.
  if (!r.authority.empty() && !ownHost(r.authority, port)) return false;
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
