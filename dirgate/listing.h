// What the list endpoint computes from the file system: the matching sub-folders of a folder, sorted,
// with the page bounds it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fs.h"
#include "base/result.h"

namespace dirgate {

// One listed item: a folder, or a symbolic link that leads to a folder.
struct subdir {
  std::string_view name;  // as the folder holds it, not lower-cased; lives as long as the list it came from
  bool symlink;           // true for a link that leads to a folder
};

// The items of one listing, in order. The list owns the names of its items, all in one buffer, so that a
// large folder costs a few allocations rather than one per item, and only the items used are ever built.
class subdirList {
 public:
  // kept holds only the entries to list, sorted, each typed directory or symlink.
  explicit subdirList(base::fs::dirNames kept) : names_(std::move(kept)) {}

  std::size_t size() const { return names_.entries.size(); }
  // Returns item i, which must be below size().
  subdir operator[](std::size_t i) const {
    const base::fs::nameRef& e = names_.entries[i];
    return {names_.name(e), e.type == base::fs::entryType::symlink};
  }

 private:
  base::fs::dirNames names_;
};

// Returns the folders and links to folders in absDir whose lower-cased names begin with the lower-cased
// prefix, sorted by name in byte order. Names beginning with "." appear only for a prefix beginning with
// ".". Entries that vanish meanwhile and links whose target cannot be queried are left out. Fails only
// when the folder cannot be read, with the system's error (EINVAL for a path holding a NUL). Any thread.
base::result<subdirList> subdirectories(const std::string& absDir, std::string_view prefix);

// Returns def when value is absent, value when it is 0 or more; fails with EINVAL when it is negative.
base::result<std::int64_t> optionalInt(std::optional<std::int64_t> value, std::int64_t def);

}  // namespace dirgate
