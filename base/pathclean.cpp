/*
 * Cleans a path in one left-to-right pass, building the result in a string that ".." elements cut
 * back, with no list of elements.
 */
#include "base/pathclean.h"

namespace base {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  // Where ".." may no longer back up: past the root, or past leading ".." elements of a relative path.
  std::size_t dotdot = out.size();
  std::size_t i = 0;
  const std::size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == n || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == n || p[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element: "/a/b" shrinks to "/a", while "/a" stops
        // at dotdot and leaves "/".
        std::size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (i < n && p[i] != '/') out += p[i++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string parentPath(std::string_view p) {
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash matters for "/a": it leaves "/", where an empty string would clean to ".".
  return cleanPath(p.substr(0, slash + 1));
}

}  // namespace base
