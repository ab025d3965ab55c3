// What the list endpoint computes from the file system: how many sub-folders of a folder match, and the
// one window of their sorted list that an answer sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/result.h"

namespace dirgate {

// One listed item: a folder, or a symbolic link that leads to a folder.
struct subdir {
  std::string_view name;  // as the folder holds it, not lower-cased; lives as long as the page it came from
  bool symlink;           // true for a link that leads to a folder
};

// One window of a listing: the items from position start() of the sorted list of all matching items, in
// order, and the number of all of them. Only the window is ever put in order; the names of the items
// outside it are kept only while the window is chosen.
class subdirPage {
 public:
  // kept holds every matching entry, unordered, each typed directory or symlink. Orders the window of at
  // most pageSize items from position offset (both clamped to the list) and nothing else.
  subdirPage(base::fs::dirNames kept, std::uint64_t offset, std::uint64_t pageSize);

  // The number of matching items in the whole folder.
  std::size_t count() const { return names_.entries.size(); }
  // The position of the first item of the window in the sorted list; count() when the window is empty.
  std::size_t start() const { return start_; }
  // One past the position of its last item.
  std::size_t end() const { return end_; }
  std::size_t size() const { return end_ - start_; }
  // Returns item i of the window, which must be below size().
  subdir operator[](std::size_t i) const {
    const base::fs::nameRef& e = names_.entries[start_ + i];
    return {names_.name(e), e.type == base::fs::entryType::symlink};
  }

 private:
  base::fs::dirNames names_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Returns the folders and links to folders in absDir whose lower-cased names begin with the lower-cased
// prefix, the window of at most pageSize of them from position offset of their list sorted by name in
// byte order, and how many match. Names beginning with "." match only a prefix beginning with ".".
// Entries that vanish meanwhile and links whose target cannot be queried are left out; every link whose
// name matches is queried, in the window or not. Fails only when the folder cannot be read, with the
// system's error (EINVAL for a path holding a NUL). Any thread.
base::result<subdirPage> subdirectories(const std::string& absDir, std::string_view prefix, std::uint64_t offset = 0,
                                        std::uint64_t pageSize = std::numeric_limits<std::uint64_t>::max());

// Returns def when value is absent, value when it is 0 or more; fails with EINVAL when it is negative.
base::result<std::int64_t> optionalInt(std::optional<std::int64_t> value, std::int64_t def);

}  // namespace dirgate
