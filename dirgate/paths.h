// Client paths relative to the home folder: the absolute path that file-system calls use and the relative
// folder path that answers echo back. Pure text operations: no file system, no symbolic links.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace dirgate {

struct resolvedPath {
  std::string abs;  // the home folder itself, or the home folder joined with rel and cleaned
  std::string rel;  // cleaned, without leading or trailing slash; empty for the home folder
};

// Returns both forms of a client path. A leading "~" or "~/" stands for the home folder; ".." never climbs
// above it. Fails only with fixedError::errPathNotRelative, for a path that begins with "/" after that
// shorthand. A NUL byte is kept as it is. Any thread.
base::result<resolvedPath> homePath(std::string_view home, std::string_view clientPath);

// Returns the relative path of the entry name inside the folder rel: name alone for the home folder,
// otherwise rel, one slash and name. Cleans nothing.
std::string joinRel(std::string_view rel, std::string_view name);

}  // namespace dirgate
