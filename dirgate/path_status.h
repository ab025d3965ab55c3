// What the stat endpoint computes from the file system besides a status query: whether a path is, or
// could be created as, a folder the service may write into, and whether it is a dangling link.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace dirgate {

// Returns whether abs is a folder that grants write and search permission (access(2), real ids) or, when
// it does not exist (st is empty), whether its nearest existing ancestor is such a folder. A path that is
// a dangling link, or lies below one, is never writable. Every failure inside counts as false. Any thread.
bool writableTarget(const std::string& abs, const std::optional<struct ::stat>& st);

// Returns true when abs itself exists without following a symbolic link: after a following status query
// found nothing there, it means a symbolic link whose target is missing.
bool danglingLink(const std::string& abs);

}  // namespace dirgate
