// Undoing a creation on folder handles. Each folder from the created root down is opened relative to the
// one above it without following links, and each look and each removal acts on an entry of a folder that
// is held open. Another process that renames things meanwhile can make the cleanup do less, never lead it
// through a link, above the created root, or to a file other than the one it examined.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>

#include "dirgate/errors.h"
#include "dirgate/paths.h"
#include "dirgate/project.h"

namespace dirgate {
namespace {

std::error_code sysError(int e) { return {e, std::system_category()}; }

// What the walk passes over: an entry that is not there, or whose name no folder can hold.
bool isMissing(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::filename_too_long;
}

bool isSelfOrAncestor(std::string_view root, std::string_view rel) {
  return rel == root || (rel.size() > root.size() && rel.starts_with(root) && rel[root.size()] == '/');
}

// A relative folder path taken apart: its components, and where each ends in the path, so that the
// relative path of any folder on the way is a leading part of it.
struct components {
  std::vector<std::string> names;
  std::vector<std::size_t> ends;
};

// Returns nothing for a path that is not a relative folder path as homePath makes it: an empty, "." or
// ".." component would make a step by name go somewhere other than down.
std::optional<components> split(std::string_view rel) {
  components out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = std::min(rel.find('/', from), rel.size());
    const std::string_view name = rel.substr(from, slash - from);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    out.names.emplace_back(name);
    out.ends.push_back(slash);
    if (slash == rel.size()) return out;
    from = slash + 1;
  }
}

// The number of components of a non-empty relative folder path.
std::size_t depthOf(std::string_view rel) {
  return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

struct folderId {
  ::dev_t dev;
  ::ino_t ino;
  bool operator==(const folderId&) const = default;
};

folderId idOf(const struct ::stat& st) { return {st.st_dev, st.st_ino}; }

// The way down from the home folder towards the folder that holds the project folder. Folders above
// the first guarded component are opened following links, as every path of the service is; the guarded
// ones (the created root and what lies below it) are not.
struct descent {
  base::fs::file holder;        // the deepest folder reached; it holds the component at depth
  std::size_t depth = 0;        // the component of the path that holder holds
  std::error_code cut;          // why the way ended above the project folder's holder; empty when it got there
  std::vector<folderId> holders;  // holders[i]: the folder that held component i on the way down
};

descent descend(const std::string& home, const components& path, std::size_t guardedFrom) {
  descent d;
  auto top = base::fs::openDir(home);
  if (!top) {
    d.cut = top.error();
    return d;
  }
  d.holder = std::move(*top);
  const std::size_t last = path.names.size() - 1;
  for (;;) {
    auto st = base::fs::fileStatus(d.holder);
    if (!st) {
      d.cut = st.error();
      return d;
    }
    d.holders.push_back(idOf(*st));
    if (d.depth == last) return d;
    auto next = base::fs::openDirAt(d.holder, path.names[d.depth], d.depth < guardedFrom);
    if (!next) {
      d.cut = next.error();
      return d;
    }
    d.holder = std::move(*next);
    ++d.depth;
  }
}

// Removes the empty folders from the project folder up to the created root (component rootAt), passing
// over missing ones and stopping at anything else, and returns their relative paths, deepest first.
std::vector<std::string> walkUp(descent d, const components& path, std::string_view rel, std::size_t rootAt) {
  std::vector<std::string> removed;
  // Nothing of the created folders can be reached, or the project folder lies below something that is no
  // folder of its own: the walk examines what it would meet first, so it stops before it starts.
  if (!d.holder.isOpen() || d.depth < rootAt || (d.cut && !isMissing(d.cut))) return removed;
  // Below a missing folder everything is missing too: the walk starts at the missing one.
  std::size_t i = d.depth;
  base::fs::file here = std::move(d.holder);
  for (;;) {
    auto st = base::fs::statAt(here, path.names[i]);
    if (st) {
      if (!S_ISDIR(st->st_mode) || base::fs::removeAt(here, path.names[i], true)) break;
      removed.emplace_back(rel.substr(0, path.ends[i]));
    } else if (!isMissing(st.error())) {
      break;
    }
    if (i == rootAt) break;
    // Up by "..", which is never a link, and only back to the very folder the way down came through: a
    // folder moved elsewhere meanwhile would take the walk out of what the creation made.
    auto up = base::fs::openDirAt(here, "..", false);
    if (!up) break;
    auto upSt = base::fs::fileStatus(*up);
    if (!upSt || idOf(*upSt) != d.holders[i - 1]) break;
    here = std::move(*up);
    --i;
  }
  return removed;
}

// Opens the project folder for the marker step. Gives nothing when there is no marker of the cleanup's
// to consider: the folder does not exist, or a symbolic link stands at or below the created root on the
// way to it. Fails with whatever else keeps the folder from being opened.
base::result<std::optional<base::fs::file>> openProject(descent& d, const components& path,
                                                         std::size_t guardedFrom) {
  std::error_code err = d.cut;
  if (!err) {
    auto f = base::fs::openDirAt(d.holder, path.names[d.depth], d.depth < guardedFrom);
    if (f) return std::optional<base::fs::file>(std::move(*f));
    err = f.error();
  }
  if (err == std::errc::no_such_file_or_directory) return std::optional<base::fs::file>();
  // A link refused without following fails as a file does. Only an entry that a second look still finds
  // to be neither a link nor a folder is the failure the client hears of; anything else was a link, or
  // changed in between, and holds nothing of the cleanup's.
  if (err == std::errc::not_a_directory && d.holder.isOpen() && d.depth >= guardedFrom) {
    auto st = base::fs::statAt(d.holder, path.names[d.depth]);
    if (!st || S_ISLNK(st->st_mode) || S_ISDIR(st->st_mode)) return std::optional<base::fs::file>();
  }
  return base::unexpected{err};
}

// A name in the marker's folder that nobody else can know in advance: 64 random bits, after as much of
// the marker's name as fits, so that a file left there by putBack shows where it came from.
std::string privateName(std::string_view name) {
  std::random_device rd;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%08x%08x", rd(), rd());
  return std::string(name.substr(0, 230)) + ".dirgate-" + hex;
}

// Moves the entry called name in folder to a private name, and returns that name. From then on nothing
// but the cleanup refers to the entry by a name anybody knows in advance.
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

// Gives a moved file that is not the marker its name back, unless something new took the name meanwhile
// (or the file system cannot promise not to replace it): then both stay, the moved file under its
// private name.
void putBack(const base::fs::file& folder, const std::string& aside, const std::string& name) {
  base::fs::renameAt2(folder, aside, folder, name, RENAME_NOREPLACE);
}

// Whether the entry now called aside is the very file that was opened as f, and still holds exactly the
// marker contents.
bool stillTheMarker(const base::fs::file& folder, const std::string& aside, const base::fs::file& f,
                    const struct ::stat& opened) {
  auto st = base::fs::statAt(folder, aside);
  if (!st || !S_ISREG(st->st_mode) || idOf(*st) != idOf(opened)) return false;
  if (st->st_size != static_cast<::off_t>(markerContents.size())) return false;
  auto now = base::fs::readAt(f, 0, markerContents.size() + 1);
  return now && *now == markerContents;
}

// Deletes the marker called name in folder if it is a regular file holding exactly the marker contents,
// and returns whether it did. Linux cannot unlink a name only while it refers to a given file, so the
// file is first moved to a private name and examined there: another process may replace or edit the file
// under its own name at any moment, but not the one it no longer has. Fails when the entry cannot be
// examined or the deletion fails, with EISDIR for a folder in the marker's place.
base::result<bool> deleteUnchangedMarker(const base::fs::file& folder, const std::string& name) {
  // The kind comes before opening, so that a device is never opened and a FIFO never waited on.
  auto st = base::fs::statAt(folder, name);
  if (!st) {
    if (st.error() == std::errc::no_such_file_or_directory) return false;
    return base::unexpected{st.error()};
  }
  if (S_ISDIR(st->st_mode)) return base::unexpected{sysError(EISDIR)};
  if (!S_ISREG(st->st_mode)) return false;
  auto f = base::fs::openForReadingAt(folder, name);
  if (!f) {
    // Gone, or replaced by a link, since the look above: either way not the cleanup's to delete.
    if (f.error() == std::errc::no_such_file_or_directory || f.error() == std::errc::too_many_symbolic_link_levels)
      return false;
    return base::unexpected{f.error()};
  }
  auto opened = base::fs::fileStatus(*f);
  if (!opened) return base::unexpected{opened.error()};
  if (!S_ISREG(opened->st_mode)) return false;
  // One byte more than the marker decides the comparison, whatever the file's size.
  auto got = base::fs::readAt(*f, 0, markerContents.size() + 1);
  if (!got) return base::unexpected{got.error()};
  if (*got != markerContents) return false;

  auto aside = moveAside(folder, name);
  if (!aside) return base::unexpected{aside.error()};
  if (!stillTheMarker(folder, *aside, *f, *opened)) {
    putBack(folder, *aside, name);
    return false;
  }
  if (std::error_code ec = base::fs::removeAt(folder, *aside, false)) {
    putBack(folder, *aside, name);
    return base::unexpected{ec};
  }
  return true;
}

}  // namespace

std::vector<std::string> removeCreatedDirs(const std::string& home, const std::string& rel, const std::string& root) {
  if (root.empty() || !isSelfOrAncestor(root, rel)) return {};
  auto path = split(rel);
  if (!path) return {};
  const std::size_t rootAt = depthOf(root) - 1;
  return walkUp(descend(home, *path, rootAt), *path, rel, rootAt);
}

cleanupProjectResult cleanupProject(std::string_view home, std::string_view path, std::string_view createdRoot,
                                    bool vesk) {
  cleanupProjectResult out;
  auto project = homePath(home, path);
  if (!project) {
    out.err = project.error();
    return out;
  }
  out.resp.Path = project->rel;
  if (project->rel.empty()) {
    out.err = fixedError::errHomeAsProject;
    return out;
  }
  std::string root;
  if (!createdRoot.empty()) {
    auto resolved = homePath(home, createdRoot);
    if (!resolved) {
      out.err = resolved.error();
      return out;
    }
    if (resolved->rel.empty() || !isSelfOrAncestor(resolved->rel, project->rel)) {
      out.err = fixedError::errCreatedRootNotAncestor;
      return out;
    }
    root = std::move(resolved->rel);
  }
  if (!vesk && root.empty()) return out;

  auto parts = split(project->rel);
  if (!parts) return out;  // homePath never gives such a path
  // Without a created root nothing is the cleanup's own, and the project folder is reached as any path is.
  const std::size_t guardedFrom = root.empty() ? parts->names.size() : depthOf(root) - 1;
  descent d = descend(std::string(home), *parts, guardedFrom);

  if (vesk) {
    auto folder = openProject(d, *parts, guardedFrom);
    if (!folder) {
      out.err = folder.error();
      return out;
    }
    if (*folder) {
      auto deleted = deleteUnchangedMarker(**folder, parts->names.back() + ".Vesk");
      if (!deleted) {
        out.err = deleted.error();
        return out;
      }
      out.resp.RemovedVesk = *deleted;
    }
  }

  if (!root.empty()) out.resp.RemovedDirs = walkUp(std::move(d), *parts, project->rel, guardedFrom);
  return out;
}

}  // namespace dirgate
