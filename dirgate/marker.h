// The marker file on folder handles: the private names under which the service examines a marker before
// it deletes one, how such a name is told apart from other entries, and the moves made with it. Linux
// cannot unlink a name only while it refers to a given file, so a file to delete is first moved to a name
// nobody else uses and examined there. A request cut off in between leaves the file under that name;
// the next cleanup recognises it as the marker it was.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/result.h"

namespace dirgate {

// Returns whether name has the marker extension ".vesk", in any ASCII letter case.
bool hasVeskExtension(std::string_view name);

// Returns a fresh private name for the entry name: as much of name as fits, ".dirgate-" and 16 lower-case
// hexadecimal digits. No two calls in one process return the same name. Any thread.
std::string privateName(std::string_view name);

// Returns whether entry is a private name that privateName made from name.
bool isPrivateNameOf(std::string_view entry, std::string_view name);

// Returns whether entry is a private name made from a marker's name: what comes before ".dirgate-" has
// the marker extension, or is a marker name that privateName cut short.
bool isMarkerLeftover(std::string_view entry);

// Moves the entry called name in folder to a private name and returns that name; fails with the rename's
// failure.
base::result<std::string> moveAside(const base::fs::file& folder, const std::string& name);

// Gives a moved entry the name to again, unless something took that name meanwhile (or the file system
// cannot promise not to replace it): then it keeps its private name. Returns whether it moved.
bool putBack(const base::fs::file& folder, const std::string& aside, const std::string& to);

// Deletes the entry called name in folder only while it is the very file described by ours (device and
// inode): moves it aside, compares, and removes it or puts it back. Fails with the failure met; a name
// that holds another file is no failure and stays.
std::error_code removeIfSame(const base::fs::file& folder, const std::string& name, const struct ::stat& ours);

}  // namespace dirgate
