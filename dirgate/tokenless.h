// What a request must not carry to be served when no token is configured: the marks that a web page in
// a browser on this machine sent it, which a script, curl or the proxy's own tools never send.
#pragma once

#include <cstdint>

#include "net/http.h"

namespace dirgate {

// Returns false when the request carries an Origin other than http://127.0.0.1:port or
// http://localhost:port, a Sec-Fetch-Site of cross-site or same-site, or a Host, or an absolute-form
// target's authority, other than 127.0.0.1, localhost or [::1], each alone or with ":port"; true
// otherwise, so a request without any of these headers (HTTP/1.0 without Host) passes. For port 80 the
// origins without ":80", as browsers send them, count as well. Every occurrence of a header is examined;
// names and host names compare without regard to ASCII letter case. Pure; any thread.
bool allowedWithoutToken(const net::request& r, std::int64_t port);

}  // namespace dirgate
