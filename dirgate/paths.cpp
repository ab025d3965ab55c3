/*
 * Turns a client's path text into an absolute path for file-system calls and a relative one to
 * echo, and extends relative paths by an entry name.
 */
#include "dirgate/paths.h"

#include "base/pathclean.h"
#include "dirgate/errors.h"

namespace dirgate {

base::result<resolvedPath> homePath(std::string_view home, std::string_view clientPath) {
  std::string_view p = clientPath;
  if (p == "~") {
    p = {};
  } else if (p.starts_with("~/")) {
    p.remove_prefix(2);
  }
  // Tested after the shorthand is stripped, so "~//etc" fails too.
  if (p.starts_with('/')) return base::unexpected{make_error_code(fixedError::errPathNotRelative)};

  // Cleaning under a virtual root is what keeps ".." from climbing above the home folder.
  std::string rooted;
  rooted.reserve(p.size() + 1);
  rooted += '/';
  rooted += p;
  std::string rel = base::cleanPath(rooted).substr(1);
  if (rel.empty()) return resolvedPath{std::string(home), std::move(rel)};

  std::string joined;
  joined.reserve(home.size() + 1 + rel.size());
  joined += home;
  joined += '/';
  joined += rel;
  // Home "/" and rel "a/b" join to "//a/b"; the second cleaning makes it "/a/b".
  return resolvedPath{base::cleanPath(joined), std::move(rel)};
}

std::string joinRel(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out += rel;
  out += '/';
  out += name;
  return out;
}

}  // namespace dirgate
