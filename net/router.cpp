#include "net/router.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/pathclean.h"

namespace dirgate::net {
namespace {

void writeText(responseWriter& w, int status, std::string_view body) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(body);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether cleaning would leave the path as it is: no empty element but a trailing one, no "." or "..".
// Answers without building the cleaned path, which only a redirect needs.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return true;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view el = path.substr(start, end - start);
    if (el == "." || el == ".." || (el.empty() && !last)) return false;
    if (last) return true;
    start = end + 1;
  }
}

// Browsers read a backslash in a path as a slash, so a Location of "/\host/" sends them to another site,
// as "//host/" would. Escaped, every backslash of such a path still names the same path here and keeps
// the link on-site. Cleaning never leaves "//" at the start, and a backslash further on stays on-site.
std::string onSite(std::string cleaned) {
  if (cleaned.size() < 2 || cleaned[0] != '/' || cleaned[1] != '\\') return cleaned;
  std::string out;
  for (char c : cleaned) {
    if (c == '\\') {
      out += "%5C";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool validEscapes(std::string_view path) {
  for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 3)) {
    if (i + 2 >= path.size() || base::hexValue(path[i + 1]) < 0 || base::hexValue(path[i + 2]) < 0) return false;
  }
  return true;
}

bool splitDecodedPath(std::string_view path, std::vector<std::string>& elements) {
  elements.clear();
  if (path.empty() || path.front() != '/') return false;
  std::size_t i = 1;
  for (;;) {
    std::string el;
    while (i < path.size() && path[i] != '/') {
      if (path[i] == '%') {
        if (i + 2 >= path.size()) return false;
        const int hi = base::hexValue(path[i + 1]);
        const int lo = base::hexValue(path[i + 2]);
        if (hi < 0 || lo < 0) return false;
        el += static_cast<char>(hi * 16 + lo);
        i += 3;
      } else {
        el += path[i++];
      }
    }
    elements.push_back(std::move(el));
    if (i >= path.size()) return true;
    ++i;  // the slash
  }
}

std::string cleanRequestPath(std::string_view path) {
  std::string out = base::cleanPath(path);
  if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
  return out;
}

void router::add(std::string_view method, std::string_view path, std::size_t id) {
  route r{std::string(method), std::string(path), {}, id};
  splitDecodedPath(path, r.elements);
  routes_.push_back(std::move(r));
}

router::match router::find(const request& r) const {
  match m;
  if (r.target == "*") {
    m.kind = outcome::starTarget;
    return m;
  }
  std::string_view path = r.path();
  if (!isClean(path)) {
    m.kind = outcome::redirect;
    m.location = onSite(cleanRequestPath(path));
    if (!r.query().empty()) {
      m.location += '?';
      m.location += r.query();
    }
    return m;
  }
  // Paths without escapes compare as they stand; others element by element once decoded, so that an
  // escaped slash stays inside its element.
  const bool escaped = path.find('%') != std::string_view::npos;
  std::vector<std::string> elements;
  if (escaped && !splitDecodedPath(path, elements)) return m;  // the server refuses such targets before routing

  std::vector<std::string> allowed;
  for (const route& rt : routes_) {
    if (escaped ? rt.elements != elements : rt.path != path) continue;
    if (rt.method == r.method || (rt.method == "GET" && r.method == "HEAD")) {
      m.kind = outcome::matched;
      m.id = rt.id;
      return m;
    }
    allowed.push_back(rt.method);
    if (rt.method == "GET") allowed.emplace_back("HEAD");
  }
  if (allowed.empty()) return m;
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  m.kind = outcome::methodNotAllowed;
  for (const std::string& a : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += a;
  }
  return m;
}

void writeRouterAnswer(responseWriter& w, const request& r, const router::match& m) {
  switch (m.kind) {
    case router::outcome::matched:
      return;
    case router::outcome::starTarget:
      if (r.version >= 11) w.setHeader("Connection", "close");
      w.writeHeader(400);
      return;
    case router::outcome::redirect:
      w.setHeader("Location", m.location);
      if (r.method == "GET" || r.method == "HEAD") w.setHeader("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(307);
      if (r.method == "GET") w.write("<a href=\"" + htmlEscape(m.location) + "\">Temporary Redirect</a>.\n");
      return;
    case router::outcome::methodNotAllowed:
      w.setHeader("Allow", m.allow);
      writeText(w, 405, "Method Not Allowed\n");
      return;
    case router::outcome::notFound:
      writeText(w, 404, "404 page not found\n");
      return;
  }
}

}  // namespace dirgate::net
