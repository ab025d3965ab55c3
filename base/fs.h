// Thin file-system layer: one small function per system call. Each returns the call's errno as a
// std::error_code (system category) and decides nothing. A path holding a NUL byte fails with EINVAL
// without reaching the OS, because the C string would silently end at the NUL.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

namespace base::fs {

// An open file descriptor, closed when the owner goes out of scope unless closed before.
class file {
 public:
  file() = default;
  explicit file(int fd) : fd_(fd) {}
  file(file&& o) noexcept : fd_(o.fd_), keepsSlot_(o.keepsSlot_) {
    o.fd_ = -1;
    o.keepsSlot_ = false;
  }
  file& operator=(file&& o) noexcept;
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  ~file();

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // Closes the descriptor and returns close(2)'s failure; a second call does nothing. A file that was
  // opened on a reserved slot (fromReserve) gives its slot back to the reserve instead of freeing it.
  std::error_code close();
  // Makes close() give the slot back to the reserve. For fromReserve.
  void keepSlot() { keepsSlot_ = true; }

 private:
  int fd_ = -1;
  bool keepsSlot_ = false;
};

// Descriptor slots held back for work that must not fail for want of one. Each reserved slot holds a copy
// of one placeholder descriptor. A call made through fromReserve that fails with EMFILE frees one of them
// and tries again, and the file it then gets turns back into a placeholder when it is closed (dup3 onto
// it), so the slot it came from is never free for anybody else in between. Any thread; lock-free.

// The largest number of slots the reserve holds.
inline constexpr std::size_t reserveCapacity = 16;
// Tops the reserve up to n slots (at most reserveCapacity) as far as free slots allow; returns how many
// it holds now.
std::size_t reserveSlots(std::size_t n);
// Frees one reserved slot; false when the reserve is empty.
bool releaseSlot();

// Runs open (returning result<file>); while it fails with EMFILE and the reserve holds a slot, frees
// one and runs it again. Another thread may take the freed slot first: the call then fails as it would
// have without the reserve, with EMFILE.
template <class Open>
result<file> fromReserve(Open open) {
  for (bool released = false;; released = true) {
    result<file> f = open();
    if (f) {
      if (released) f->keepSlot();
      return f;
    }
    if (f.error() != std::errc::too_many_files_open || !releaseSlot()) return f;
  }
}

enum class entryType { unknown, directory, symlink, regular, other };

// One entry of a folder as a dirNames hands it out; the name lives as long as the dirNames.
struct entry {
  std::string_view name;
  entryType type;  // the type the folder records, unknown when the file system records none
};

// One entry of a dirNames: where its name lies in the shared buffer, and its type.
struct nameRef {
  std::size_t offset;
  std::uint32_t size;
  entryType type;  // as in entry
};

// A folder's entries with all their names in one buffer, so that reading a large folder costs a few
// allocations instead of one per name. The names stay where they are when the value is moved.
struct dirNames {
  std::vector<char> bytes;
  std::vector<nameRef> entries;

  std::string_view name(const nameRef& e) const { return {bytes.data() + e.offset, e.size}; }
  std::size_t size() const { return entries.size(); }
  entry operator[](std::size_t i) const { return {name(entries[i]), entries[i].type}; }

  // Iterates over the entries as entry values.
  class iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = entry;
    iterator() = default;
    iterator(const dirNames* d, std::size_t i) : d_(d), i_(i) {}
    entry operator*() const { return (*d_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const dirNames* d_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, entries.size()}; }
};

// An open folder read one entry at a time, so that a caller keeps only the entries it wants. Closed when
// the owner goes out of scope.
class dirStream {
 public:
  dirStream(dirStream&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  dirStream& operator=(dirStream&& o) noexcept;
  dirStream(const dirStream&) = delete;
  dirStream& operator=(const dirStream&) = delete;
  ~dirStream();

  // opendir(3), following a symbolic link that names the folder.
  static result<dirStream> open(const std::string& path);
  // readdir(3), passing over "." and "..": the next entry, or no entry at the end of the folder. The name
  // stays valid until the next call.
  result<std::optional<entry>> next();
  // The number of entries and of name bytes that the folder's recorded size suggests reserving room for:
  // fair first capacities on the common file systems, clamped, and no promise.
  struct room {
    std::size_t entries;
    std::size_t bytes;
  };
  room roomHint() const;
  // fstatat(2) of one entry of this folder by name, following a symbolic link when followLinks is set.
  result<struct ::stat> statEntry(const std::string& name, bool followLinks) const;

 private:
  explicit dirStream(::DIR* d) : d_(d) {}
  ::DIR* d_ = nullptr;
};

// stat(2), following symbolic links.
result<struct ::stat> statPath(const std::string& path);
// lstat(2), not following symbolic links.
result<struct ::stat> lstatPath(const std::string& path);
// Returns every entry of the folder except "." and "..", in the order the folder yields them.
result<dirNames> readDir(const std::string& path);
// Creates the folder and every missing parent with the given mode; a folder that exists already, or
// appears meanwhile, is no failure. A non-folder in the path's place fails with ENOTDIR, or with EEXIST
// when mkdir(2) meets it (a dangling symbolic link, for one). When made is given, appends the path of
// every folder that this call's own mkdir(2) created, highest first, on failure too; a folder that
// another process made meanwhile (EEXIST) is not among them.
std::error_code makeDirs(const std::string& path, ::mode_t mode, std::vector<std::string>* made = nullptr);
// open(2) with O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC and the given mode.
result<file> createExclusive(const std::string& path, ::mode_t mode);
// fstat(2).
result<struct ::stat> fileStatus(const file& f);
// One write(2) call; a short write fails with EIO.
std::error_code writeOnce(const file& f, std::string_view bytes);
// unlink(2).
std::error_code removeFile(const std::string& path);
// rmdir(2).
std::error_code removeDir(const std::string& path);
// access(2) with W_OK|X_OK: success means write and search are both granted to the real user.
std::error_code canWriteSearch(const std::string& path);

// Calls on folder handles. A handle names a folder itself, not a path to it: renaming the folder or
// what lies above it changes nothing about which folder the calls act on. Each name is one entry of
// the folder, without slashes.

// open(2) with O_PATH|O_DIRECTORY|O_CLOEXEC, following symbolic links: a handle that serves only as the
// folder of the calls below, so it needs search permission on the way but no read permission.
result<file> openDir(const std::string& path);
// openat(2) of the named entry with O_PATH|O_DIRECTORY|O_CLOEXEC, and O_NOFOLLOW unless followLinks.
// Without following, a symbolic link fails with ENOTDIR, as any other entry that is no folder does.
result<file> openDirAt(const file& dir, const std::string& name, bool followLinks);
// openat(2) of the named entry with O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC and the given mode.
result<file> createExclusiveAt(const file& dir, const std::string& name, ::mode_t mode);
// openat(2) of the folder itself (".") read-only, for listing it with readDirAt.
result<file> openListingAt(const file& dir);
// Every entry of the folder open as f (openListingAt) except "." and "..", read with getdents64(2).
result<dirNames> readDirAt(const file& f);
// openat(2) of the named entry read-only with O_NOFOLLOW, without blocking on a FIFO and without taking
// a controlling terminal; a symbolic link fails with ELOOP.
result<file> openForReadingAt(const file& dir, const std::string& name);
// fstatat(2) with AT_SYMLINK_NOFOLLOW.
result<struct ::stat> statAt(const file& dir, const std::string& name);
// unlinkat(2), with AT_REMOVEDIR when folder is set.
std::error_code removeAt(const file& dir, const std::string& name, bool folder);
// renameat2(2) with the given flags (RENAME_NOREPLACE, RENAME_EXCHANGE or 0).
std::error_code renameAt2(const file& fromDir, const std::string& from, const file& toDir, const std::string& to,
                          unsigned flags);
// pread(2) from offset until end of file or until limit bytes are in; returns what was read.
result<std::string> readAt(const file& f, ::off_t offset, std::size_t limit);

}  // namespace base::fs
