#include "dirgate/marker.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>

#include "base/ascii.h"

namespace dirgate {
namespace {

constexpr std::string_view privateInfix = ".dirgate-";
constexpr std::size_t hexDigits = 16;
// 230 + 9 + 16 = 255, the longest name a folder can hold.
constexpr std::size_t keptOfName = 230;

// Drawn once per process: a random source per name costs a system call or a device each time, and may
// throw just where descriptors or entropy run short.
std::uint64_t nameKey() {
  static const std::uint64_t key = [] {
    try {
      std::random_device rd;
      return (std::uint64_t{rd()} << 32) ^ rd();
    } catch (...) {
      const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      return now ^ (std::uint64_t(::getpid()) << 40);
    }
  }();
  return key;
}

// A bijection of 64-bit values (the finaliser of splitmix64): distinct counts give distinct names.
std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The part of a private name before ".dirgate-", or nothing when entry is no private name.
std::optional<std::string_view> privatePrefix(std::string_view entry) {
  if (entry.size() < privateInfix.size() + hexDigits) return std::nullopt;
  const std::string_view hex = entry.substr(entry.size() - hexDigits);
  const std::string_view rest = entry.substr(0, entry.size() - hexDigits);
  if (!isLowerHex(hex) || !rest.ends_with(privateInfix)) return std::nullopt;
  return rest.substr(0, rest.size() - privateInfix.size());
}

}  // namespace

bool hasVeskExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  constexpr std::string_view want = ".vesk";
  if (ext.size() != want.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (base::asciiLower(ext[i]) != want[i]) return false;
  return true;
}

std::string privateName(std::string_view name) {
  static std::atomic<std::uint64_t> count{0};
  char hex[hexDigits + 1];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(mix(nameKey() + count.fetch_add(1))));
  std::string out(name.substr(0, keptOfName));
  out += privateInfix;
  out += hex;
  return out;
}

bool isPrivateNameOf(std::string_view entry, std::string_view name) {
  const auto prefix = privatePrefix(entry);
  return prefix && *prefix == name.substr(0, keptOfName);
}

bool isMarkerLeftover(std::string_view entry) {
  const auto prefix = privatePrefix(entry);
  return prefix && (hasVeskExtension(*prefix) || prefix->size() == keptOfName);
}

base::result<std::string> moveAside(const base::fs::file& folder, const std::string& name) {
  std::error_code err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string aside = privateName(name);
    err = base::fs::renameAt2(folder, name, folder, aside, RENAME_NOREPLACE);
    // Some network file systems refuse the flag. A plain rename is as safe here: only replacing an entry
    // of the fresh private name could hurt, and none can exist.
    if (err == std::errc::invalid_argument) err = base::fs::renameAt2(folder, name, folder, aside, 0);
    if (!err) return aside;
    if (err != std::errc::file_exists) break;
  }
  return base::unexpected{err};
}

bool putBack(const base::fs::file& folder, const std::string& aside, const std::string& to) {
  return !base::fs::renameAt2(folder, aside, folder, to, RENAME_NOREPLACE);
}

std::error_code removeIfSame(const base::fs::file& folder, const std::string& name, const struct ::stat& ours) {
  auto aside = moveAside(folder, name);
  if (!aside) return aside.error() == std::errc::no_such_file_or_directory ? std::error_code{} : aside.error();
  auto st = base::fs::statAt(folder, *aside);
  if (!st || st->st_dev != ours.st_dev || st->st_ino != ours.st_ino) {
    putBack(folder, *aside, name);
    return {};
  }
  if (std::error_code ec = base::fs::removeAt(folder, *aside, false)) {
    putBack(folder, *aside, name);
    return ec;
  }
  return {};
}

}  // namespace dirgate
