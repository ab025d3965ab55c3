#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace base::fs {
namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

std::error_code invalidPath() { return {EINVAL, std::system_category()}; }

// c_str() would end the path at the NUL and the call would act on a different, shorter path.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

entryType typeOf(unsigned char t) {
  switch (t) {
    case DT_DIR: return entryType::directory;
    case DT_LNK: return entryType::symlink;
    case DT_REG: return entryType::regular;
    case DT_UNKNOWN: return entryType::unknown;
    default: return entryType::other;
  }
}

bool isDot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// A folder's recorded size grows with its entries on the common file systems: about 20 to 30 bytes per
// short name, and mostly no less than the bytes of its names. So it gives fair first capacities, which
// cost no memory where they exceed the need until written; the clamps keep a strange size from costing much.
struct capacities {
  std::size_t entries;
  std::size_t bytes;
};

capacities capacityHint(DIR* d) {
  struct ::stat st{};
  const std::size_t size =
      ::fstat(::dirfd(d), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return {std::clamp<std::size_t>(size / 24, 16, std::size_t{1} << 17),
          std::clamp<std::size_t>(size, 256, std::size_t{1} << 22)};
}

// The path without its last element and without trailing slashes; empty when nothing is left to create
// above it (a single relative element, or an element right below the root).
std::string_view parentOf(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  p = p.substr(0, slash);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool isFolder(const std::string& path) {
  struct ::stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the reserved slots are copies of: a handle on the root folder, which every process can open and
// which keeps nothing else busy. Opened once; -1 when even that failed.
int placeholder() {
  static const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// The reserved descriptors, each kept as its number plus one, so that the zero every place starts with
// marks it free.
std::array<std::atomic<int>, reserveCapacity> reserved;

// Keeps fd as a reserved slot; false when the reserve is full.
bool keep(int fd) {
  for (auto& place : reserved) {
    int empty = 0;
    if (place.compare_exchange_strong(empty, fd + 1)) return true;
  }
  return false;
}

}  // namespace

std::size_t reserveSlots(std::size_t n) {
  n = std::min(n, reserveCapacity);
  std::size_t held = 0;
  for (const auto& place : reserved) held += place.load() != 0;
  if (placeholder() < 0) return held;
  while (held < n) {
    const int fd = ::fcntl(placeholder(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    if (!keep(fd)) {
      ::close(fd);
      break;
    }
    ++held;
  }
  return held;
}

bool releaseSlot() {
  for (auto& place : reserved) {
    const int kept = place.exchange(0);
    if (kept != 0) {
      ::close(kept - 1);
      return true;
    }
  }
  return false;
}

file& file::operator=(file&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    keepsSlot_ = o.keepsSlot_;
    o.fd_ = -1;
    o.keepsSlot_ = false;
  }
  return *this;
}

file::~file() { close(); }

std::error_code file::close() {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (std::exchange(keepsSlot_, false)) {
    // dup3 closes what the slot held and makes it a placeholder in one step: the slot is never free.
    if (placeholder() >= 0 && ::dup3(placeholder(), fd, O_CLOEXEC) == fd) {
      if (keep(fd)) return {};
    }
  }
  // Linux releases the descriptor even when close fails, so it must never be closed twice.
  return ::close(fd) == 0 ? std::error_code{} : lastError();
}

result<struct ::stat> statPath(const std::string& path) {
  if (holdsNul(path)) return unexpected{invalidPath()};
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0) return unexpected{lastError()};
  return st;
}

result<struct ::stat> lstatPath(const std::string& path) {
  if (holdsNul(path)) return unexpected{invalidPath()};
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) != 0) return unexpected{lastError()};
  return st;
}

result<dirNames> readDir(const std::string& path) {
  if (holdsNul(path)) return unexpected{invalidPath()};
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return unexpected{lastError()};
  dirNames out;
  const capacities hint = capacityHint(d);
  out.entries.reserve(hint.entries);
  out.bytes.reserve(hint.bytes);
  std::error_code err;
  for (;;) {
    errno = 0;
    const struct ::dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) err = lastError();
      break;
    }
    if (isDot(e->d_name)) continue;
    const std::size_t size = std::strlen(e->d_name);
    out.entries.push_back({out.bytes.size(), static_cast<std::uint32_t>(size), typeOf(e->d_type)});
    out.bytes.insert(out.bytes.end(), e->d_name, e->d_name + size);
  }
  ::closedir(d);
  if (err) return unexpected{err};
  return out;
}

dirStream& dirStream::operator=(dirStream&& o) noexcept {
  if (this != &o) {
    if (d_ != nullptr) ::closedir(d_);
    d_ = o.d_;
    o.d_ = nullptr;
  }
  return *this;
}

dirStream::~dirStream() {
  if (d_ != nullptr) ::closedir(d_);
}

result<dirStream> dirStream::open(const std::string& path) {
  if (holdsNul(path)) return unexpected{invalidPath()};
  ::DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return unexpected{lastError()};
  return dirStream(d);
}

result<std::optional<entry>> dirStream::next() {
  for (;;) {
    errno = 0;
    const struct ::dirent* e = ::readdir(d_);
    if (e == nullptr) {
      if (errno != 0) return unexpected{lastError()};
      return std::optional<entry>();
    }
    if (!isDot(e->d_name)) return std::optional<entry>(entry{e->d_name, typeOf(e->d_type)});
  }
}

dirStream::room dirStream::roomHint() const {
  const capacities c = capacityHint(d_);
  return {c.entries, c.bytes};
}

result<struct ::stat> dirStream::statEntry(const std::string& name, bool followLinks) const {
  if (holdsNul(name)) return unexpected{invalidPath()};
  struct ::stat st{};
  if (::fstatat(::dirfd(d_), name.c_str(), &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected{lastError()};
  }
  return st;
}

std::error_code makeDirs(const std::string& path, ::mode_t mode, std::vector<std::string>* made) {
  if (holdsNul(path)) return invalidPath();
  // Walk up to the nearest existing ancestor first, then create downwards, so an existing path costs one
  // status query and nothing is created when an ancestor turns out to be unusable.
  std::vector<std::string> missing;
  std::string_view p = path;
  for (;;) {
    std::string here(p);
    struct ::stat st{};
    if (::stat(here.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return {ENOTDIR, std::system_category()};
    }
    if (errno != ENOENT) return lastError();
    missing.push_back(std::move(here));
    p = parentOf(p);
    if (p.empty()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) {
      if (made) made->push_back(*it);
      continue;
    }
    std::error_code err = lastError();
    // Another process may have made it meanwhile; a dangling link or a file in its place still fails.
    if (err.value() == EEXIST && isFolder(*it)) continue;
    return err;
  }
  return {};
}

result<file> createExclusive(const std::string& path, ::mode_t mode) {
  if (holdsNul(path)) return unexpected{invalidPath()};
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return unexpected{lastError()};
  return file(fd);
}

result<struct ::stat> fileStatus(const file& f) {
  struct ::stat st{};
  if (::fstat(f.get(), &st) != 0) return unexpected{lastError()};
  return st;
}

std::error_code writeOnce(const file& f, std::string_view bytes) {
  ssize_t n = ::write(f.get(), bytes.data(), bytes.size());
  if (n < 0) return lastError();
  if (static_cast<std::size_t>(n) != bytes.size()) return {EIO, std::system_category()};
  return {};
}

std::error_code removeFile(const std::string& path) {
  if (holdsNul(path)) return invalidPath();
  return ::unlink(path.c_str()) == 0 ? std::error_code{} : lastError();
}

std::error_code removeDir(const std::string& path) {
  if (holdsNul(path)) return invalidPath();
  return ::rmdir(path.c_str()) == 0 ? std::error_code{} : lastError();
}

std::error_code canWriteSearch(const std::string& path) {
  if (holdsNul(path)) return invalidPath();
  return ::access(path.c_str(), W_OK | X_OK) == 0 ? std::error_code{} : lastError();
}

result<file> openDir(const std::string& path) {
  if (holdsNul(path)) return unexpected{invalidPath()};
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected{lastError()};
  return file(fd);
}

result<file> openDirAt(const file& dir, const std::string& name, bool followLinks) {
  if (holdsNul(name)) return unexpected{invalidPath()};
  int fd = ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return unexpected{lastError()};
  return file(fd);
}

result<file> createExclusiveAt(const file& dir, const std::string& name, ::mode_t mode) {
  if (holdsNul(name)) return unexpected{invalidPath()};
  int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return unexpected{lastError()};
  return file(fd);
}

result<file> openListingAt(const file& dir) {
  int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected{lastError()};
  return file(fd);
}

result<dirNames> readDirAt(const file& f) {
  dirNames out;
  // getdents64 instead of a DIR stream, which would take the descriptor over and close it.
  alignas(::dirent64) char buf[16 * 1024];
  if (::lseek(f.get(), 0, SEEK_SET) < 0) return unexpected{lastError()};
  for (;;) {
    const ssize_t n = ::getdents64(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected{lastError()};
    }
    if (n == 0) return out;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const ::dirent64*>(buf + at);
      at += e->d_reclen;
      if (isDot(e->d_name)) continue;
      const std::size_t size = std::strlen(e->d_name);
      out.entries.push_back({out.bytes.size(), static_cast<std::uint32_t>(size), typeOf(e->d_type)});
      out.bytes.insert(out.bytes.end(), e->d_name, e->d_name + size);
    }
  }
}

result<file> openForReadingAt(const file& dir, const std::string& name) {
  if (holdsNul(name)) return unexpected{invalidPath()};
  // O_NONBLOCK keeps a FIFO put in a file's place from stalling the open (and the reads) for ever.
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected{lastError()};
  return file(fd);
}

result<struct ::stat> statAt(const file& dir, const std::string& name) {
  if (holdsNul(name)) return unexpected{invalidPath()};
  struct ::stat st{};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return unexpected{lastError()};
  return st;
}

std::error_code removeAt(const file& dir, const std::string& name, bool folder) {
  if (holdsNul(name)) return invalidPath();
  return ::unlinkat(dir.get(), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? std::error_code{} : lastError();
}

std::error_code renameAt2(const file& fromDir, const std::string& from, const file& toDir, const std::string& to,
                          unsigned flags) {
  if (holdsNul(from) || holdsNul(to)) return invalidPath();
  return ::renameat2(fromDir.get(), from.c_str(), toDir.get(), to.c_str(), flags) == 0 ? std::error_code{}
                                                                                       : lastError();
}

result<std::string> readAt(const file& f, ::off_t offset, std::size_t limit) {
  std::string out;
  std::size_t have = 0;
  while (have < limit) {
    const std::size_t chunk = std::min<std::size_t>(limit - have, 64 * 1024);
    out.resize(have + chunk);
    ssize_t n = ::pread(f.get(), out.data() + have, chunk, offset + static_cast<::off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected{lastError()};
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace base::fs
