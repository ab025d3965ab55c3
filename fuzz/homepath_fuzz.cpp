// Fuzzes homePath and joinRel with arbitrary client paths, entry names and home folders. The first input
// byte picks the home folder: one of a few fixed ones, or the cleaned form (as the configuration stores
// it) of bytes taken from the input after a length byte. Then come a length byte and that many bytes of
// an entry name, and the rest is the client path. A result must match a simple element-stack reference,
// stay lexically inside the home folder, be clean, and keep the shorthand and round-trip promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pathclean.h"
#include "dirgate/errors.h"
#include "dirgate/paths.h"
#include "fuzz/support.h"

namespace {

using fuzzing::check;

struct input {
  std::string_view rest;
  std::string_view take(std::size_t n) {
    n = std::min(n, rest.size());
    std::string_view out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
  std::size_t byte() {
    if (rest.empty()) return 0;
    return static_cast<unsigned char>(take(1)[0]);
  }
};

std::vector<std::string_view> split(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const std::size_t slash = p.find('/', from);
    out.push_back(p.substr(from, slash - from));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

// The relative folder path a client path should give, by an element stack instead of the cleaner; nullopt
// for a path that is not relative.
std::optional<std::string> referenceRel(std::string_view p) {
  if (p == "~") {
    p = {};
  } else if (p.starts_with("~/")) {
    p.remove_prefix(2);
  }
  if (p.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> stack;
  for (std::string_view el : split(p)) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(el);
  }
  std::string rel;
  for (std::string_view el : stack) {
    if (!rel.empty()) rel += '/';
    rel += el;
  }
  return rel;
}

// The absolute path of a relative folder path under a clean home folder.
std::string absoluteOf(std::string_view home, std::string_view rel) {
  if (rel.empty()) return std::string(home);
  if (home == "/") return "/" + std::string(rel);
  if (home == ".") return std::string(rel);
  return std::string(home) + "/" + std::string(rel);
}

bool isRelativeFolderPath(std::string_view rel) {
  if (rel.empty()) return true;
  for (std::string_view el : split(rel)) {
    if (el.empty() || el == "." || el == "..") return false;
  }
  return true;
}

// Lexically inside: the home folder itself, or below it element-wise.
bool inside(std::string_view home, std::string_view abs) {
  if (abs == home) return true;
  if (home == ".") return !abs.starts_with('/') && !abs.starts_with("../") && abs != "..";
  const std::string below = home == "/" ? "/" : std::string(home) + "/";
  return abs.starts_with(below) && isRelativeFolderPath(abs.substr(below.size()));
}

bool sameOutcome(const base::result<dirgate::resolvedPath>& a, const base::result<dirgate::resolvedPath>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->abs == b->abs && a->rel == b->rel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  std::string home;
  switch (in.byte() & 3) {
    case 0: home = "/home/u"; break;
    case 1: home = "/"; break;
    case 2: home = "."; break;
    default: home = base::cleanPath(in.take(in.byte())); break;
  }
  check(base::cleanPath(home) == home, "the fuzzer's home folder is not clean");
  const std::string_view name = in.take(in.byte());
  const std::string_view client = in.rest;

  const auto got = dirgate::homePath(home, client);
  const std::optional<std::string> want = referenceRel(client);
  if (!want) {
    check(!got.has_value(), "a path that is not relative was accepted");
    check(got.error() == dirgate::fixedError::errPathNotRelative, "the failure is not errPathNotRelative");
    return 0;
  }
  check(got.has_value(), "a relative path was refused");
  const dirgate::resolvedPath& r = *got;
  check(r.rel == *want, "the relative folder path differs from the reference");
  check(isRelativeFolderPath(r.rel), "the relative folder path is not clean");
  check(r.abs == absoluteOf(home, r.rel), "the absolute path is not the home folder joined with the relative one");
  check(r.abs == (r.rel.empty() ? home : base::cleanPath(home + "/" + r.rel)), "the absolute path is not clean");
  check(inside(home, r.abs), "the absolute path escapes the home folder");

  // The shorthand: "~" is the empty path, and "~/" in front changes nothing unless the path begins with a
  // shorthand of its own, which is then an ordinary name, since only one is dropped.
  if (client != "~" && !client.starts_with("~/")) {
    check(sameOutcome(dirgate::homePath(home, "~/" + std::string(client)), got), "\"~/\" in front changed the outcome");
  }
  if (client.empty()) check(sameOutcome(dirgate::homePath(home, "~"), got), "\"~\" differs from the empty path");

  // A relative folder path resolves to itself, unless its first element is "~", which "./" protects.
  const auto again = dirgate::homePath(home, "./" + r.rel);
  check(sameOutcome(again, got), "the relative folder path behind \"./\" does not resolve to itself");
  if (r.rel != "~" && !r.rel.starts_with("~/")) {
    check(sameOutcome(dirgate::homePath(home, r.rel), got), "the relative folder path does not resolve to itself");
  }

  const std::string joined = dirgate::joinRel(r.rel, name);
  check(joined == (r.rel.empty() ? std::string(name) : r.rel + "/" + std::string(name)),
        "joinRel is not the folder path, one slash and the name");
  const bool entryName = !name.empty() && name != "." && name != ".." &&
                         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  if (entryName) {
    const auto child = dirgate::homePath(home, "./" + joined);
    check(child.has_value() && child->rel == joined, "a joined entry path does not resolve to itself");
    check(child->abs == absoluteOf(r.abs, name), "a joined entry path is not inside its folder");
  }
  return 0;
}
