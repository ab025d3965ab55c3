// Undoing a creation on folder handles. Each folder from the created root down is opened relative to the
// one above it without following links, and each look and each removal acts on an entry of a folder that
// is held open. Another process that renames things meanwhile can make the cleanup do less, never lead it
// through a link, above the created root, or to a file other than the one it examined.
//
// Handles cost descriptors, which the service's own clients can use up. The walk draws on a small reserve
// of descriptor slots when none is free, and where it still cannot open a folder it says so instead of
// reporting less work as all there was.
#include <linux/limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/pathclean.h"
#include "dirgate/errors.h"
#include "dirgate/marker.h"
#include "dirgate/paths.h"
#include "dirgate/project.h"

namespace dirgate {
namespace {

// One cleanup holds at most three descriptors at once (the holder of the project folder, the project
// folder, and the marker or its listing); this is room for two at the same time, and some to spare.
constexpr std::size_t descriptorReserve = 8;

std::error_code sysError(int e) { return {e, std::system_category()}; }

// What the walk passes over: an entry that is not there, or whose name no folder can hold.
bool isMissing(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::filename_too_long;
}

// Whether a path of this many bytes is more than a system call takes: the call fails with ENAMETOOLONG
// before it looks at anything. The handles would reach further; the outcome stays that of the paths.
bool pathTooLong(std::size_t bytes) { return bytes >= PATH_MAX; }

bool isSelfOrAncestor(std::string_view root, std::string_view rel) {
  return rel == root || (rel.size() > root.size() && rel.starts_with(root) && rel[root.size()] == '/');
}

base::result<base::fs::file> openDirR(const std::string& path) {
  return base::fs::fromReserve([&] { return base::fs::openDir(path); });
}

base::result<base::fs::file> openDirAtR(const base::fs::file& dir, const std::string& name, bool followLinks) {
  return base::fs::fromReserve([&] { return base::fs::openDirAt(dir, name, followLinks); });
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
  auto top = openDirR(home);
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
    auto next = openDirAtR(d.holder, path.names[d.depth], d.depth < guardedFrom);
    if (!next) {
      d.cut = next.error();
      return d;
    }
    d.holder = std::move(*next);
    ++d.depth;
  }
}

// The relative paths of the components from..to (from >= to), deepest first.
std::vector<std::string> levels(const components& path, std::string_view rel, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from + 1; i-- > to;) out.emplace_back(rel.substr(0, path.ends[i]));
  return out;
}

// Removes the empty folders from the project folder up to the created root (component rootAt), passing
// over missing ones and stopping at anything else. absSize is the size of the project folder's absolute
// path, which tells how long the path of each folder on the way is.
walkResult walkUp(descent d, const components& path, std::string_view rel, std::size_t rootAt, std::size_t absSize) {
  walkResult out;
  const std::size_t last = path.names.size() - 1;
  // Nothing of the created folders can be reached, or the project folder lies below something that is no
  // folder of its own: the walk examines what it would meet first, so it stops before it starts.
  if (d.cut && isMissing(d.cut) && d.depth < rootAt) return out;  // nothing from the created root down is there
  if (!d.holder.isOpen() || d.depth < rootAt || (d.cut && !isMissing(d.cut))) {
    out.stoppedBy = d.cut ? d.cut : sysError(ENOTDIR);
    out.left = levels(path, rel, last, rootAt);
    return out;
  }
  // Below a missing folder everything is missing too: the walk starts at the missing one.
  std::size_t i = d.depth;
  base::fs::file here = std::move(d.holder);
  auto stop = [&](std::error_code why) {
    out.stoppedBy = why;
    out.left = levels(path, rel, i, rootAt);
  };
  for (;;) {
    const bool tooLong = pathTooLong(absSize - (rel.size() - path.ends[i]));
    auto st = tooLong ? base::result<struct ::stat>(base::unexpected{sysError(ENAMETOOLONG)})
                      : base::fs::statAt(here, path.names[i]);
    if (st) {
      if (!S_ISDIR(st->st_mode)) {
        stop(sysError(ENOTDIR));
        break;
      }
      if (std::error_code ec = base::fs::removeAt(here, path.names[i], true)) {
        stop(ec);
        break;
      }
      out.removed.emplace_back(rel.substr(0, path.ends[i]));
    } else if (!isMissing(st.error())) {
      stop(st.error());
      break;
    }
    if (i == rootAt) break;
    // Up by "..", which is never a link, and only back to the very folder the way down came through: a
    // folder moved elsewhere meanwhile would take the walk out of what the creation made.
    auto up = openDirAtR(here, "..", false);
    if (!up) {
      --i;
      stop(up.error());
      break;
    }
    auto upSt = base::fs::fileStatus(*up);
    if (!upSt || idOf(*upSt) != d.holders[i - 1]) {
      --i;
      stop(upSt ? sysError(ESTALE) : upSt.error());
      break;
    }
    here = std::move(*up);
    --i;
  }
  return out;
}

// Opens the project folder for the marker step. Gives nothing when there is no marker of the cleanup's
// to consider: the folder does not exist, or a symbolic link stands at or below the created root on the
// way to it. Fails with whatever else keeps the folder from being opened.
base::result<std::optional<base::fs::file>> openProject(descent& d, const components& path,
                                                         std::size_t guardedFrom) {
  std::error_code err = d.cut;
  if (!err) {
    auto f = openDirAtR(d.holder, path.names[d.depth], d.depth < guardedFrom);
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

// The marker as it was examined: the open file, and its status when opened.
struct examined {
  base::fs::file f;
  struct ::stat opened;
};

// Returns the entry called name in folder, open, when it is a regular file holding exactly the marker
// contents; nothing when it is absent, a symbolic link, a FIFO or a device, or holds anything else.
// Fails when it cannot be examined: EISDIR for a folder, the open's failure for a socket (ENXIO), or the
// failure of the look or the read.
base::result<std::optional<examined>> unchangedMarker(const base::fs::file& folder, const std::string& name) {
  // The kind comes before opening, so that a device is never opened and a FIFO never waited on.
  auto st = base::fs::statAt(folder, name);
  if (!st) {
    if (st.error() == std::errc::no_such_file_or_directory) return std::optional<examined>();
    return base::unexpected{st.error()};
  }
  if (S_ISDIR(st->st_mode)) return base::unexpected{sysError(EISDIR)};
  if (S_ISLNK(st->st_mode) || S_ISFIFO(st->st_mode) || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode))
    return std::optional<examined>();
  auto f = base::fs::fromReserve([&] { return base::fs::openForReadingAt(folder, name); });
  if (!f) {
    // Gone, or replaced by a link, since the look above: either way not the cleanup's to delete.
    if (f.error() == std::errc::no_such_file_or_directory || f.error() == std::errc::too_many_symbolic_link_levels)
      return std::optional<examined>();
    return base::unexpected{f.error()};
  }
  auto opened = base::fs::fileStatus(*f);
  if (!opened) return base::unexpected{opened.error()};
  if (!S_ISREG(opened->st_mode)) return std::optional<examined>();
  // One byte more than the marker decides the comparison, whatever the file's size.
  auto got = base::fs::readAt(*f, 0, markerContents.size() + 1);
  if (!got) return base::unexpected{got.error()};
  if (*got != markerContents) return std::optional<examined>();
  return std::optional<examined>(examined{std::move(*f), *opened});
}

// Whether the entry now called aside is the very file that was examined, and still holds exactly the
// marker contents.
bool stillTheMarker(const base::fs::file& folder, const std::string& aside, const examined& m) {
  auto st = base::fs::statAt(folder, aside);
  if (!st || !S_ISREG(st->st_mode) || idOf(*st) != idOf(m.opened)) return false;
  if (st->st_size != static_cast<::off_t>(markerContents.size())) return false;
  auto now = base::fs::readAt(m.f, 0, markerContents.size() + 1);
  return now && *now == markerContents;
}

// Deletes the examined marker called name in folder, and returns whether it did. Another process may
// replace or edit the file under its own name at any moment, but not under one that only the cleanup
// knows: there it is examined a last time, and removed or given its name back.
base::result<bool> deleteExamined(const base::fs::file& folder, const std::string& name, const examined& m) {
  auto aside = moveAside(folder, name);
  if (!aside) return base::unexpected{aside.error()};
  if (!stillTheMarker(folder, *aside, m)) {
    putBack(folder, *aside, name);
    return false;
  }
  if (std::error_code ec = base::fs::removeAt(folder, *aside, false)) {
    putBack(folder, *aside, name);
    return base::unexpected{ec};
  }
  return true;
}

// The marker step: deletes the marker called marker in folder if it is a regular file holding exactly the
// marker contents, and the same for a marker that an earlier cleanup, cut off after moving it aside, left
// under a private name; such a leftover that no longer holds the contents gets the marker's name back
// when that is free. Returns whether a marker was deleted. Fails when the marker cannot be examined or
// the deletion fails, with EISDIR for a folder in the marker's place.
base::result<bool> deleteUnchangedMarkers(const base::fs::file& folder, const std::string& marker) {
  bool deleted = false;
  {
    auto m = unchangedMarker(folder, marker);
    if (!m) return base::unexpected{m.error()};
    if (*m) {
      auto gone = deleteExamined(folder, marker, **m);
      if (!gone) return gone;
      deleted = *gone;
    }
  }  // the marker's descriptor goes before the listing takes one

  auto listing = base::fs::fromReserve([&] { return base::fs::openListingAt(folder); });
  if (!listing) {
    // A folder that may be searched but not read hides its leftovers: they wait for a readable one. One
    // that another cleanup removed once the marker was gone holds none.
    if (listing.error() == std::errc::permission_denied || listing.error() == std::errc::operation_not_permitted ||
        listing.error() == std::errc::no_such_file_or_directory)
      return deleted;
    return base::unexpected{listing.error()};
  }
  auto entries = base::fs::readDirAt(*listing);
  listing->close();
  if (!entries && entries.error() == std::errc::no_such_file_or_directory) return deleted;
  if (!entries) return base::unexpected{entries.error()};
  for (const base::fs::entry e : *entries) {
    if (e.type == base::fs::entryType::directory || !isPrivateNameOf(e.name, marker)) continue;
    const std::string name(e.name);
    auto st = base::fs::statAt(folder, name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    auto left = unchangedMarker(folder, name);
    // A leftover that went meanwhile was another cleanup's, at work in this folder at the same time; a
    // failure here would also hide a marker this cleanup has already deleted.
    if (!left && left.error() == std::errc::no_such_file_or_directory) continue;
    if (!left) return base::unexpected{left.error()};
    if (!*left) {
      putBack(folder, name, marker);
      continue;
    }
    auto gone = deleteExamined(folder, name, **left);
    // A leftover that went meanwhile was another cleanup's, at work in this folder at the same time.
    if (!gone && gone.error() == std::errc::no_such_file_or_directory) continue;
    if (!gone) return gone;
    deleted = deleted || *gone;
  }
  return deleted;
}

bool outOfDescriptors(std::error_code ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

void holdDescriptorReserve() { base::fs::reserveSlots(descriptorReserve); }

walkResult removeCreatedDirs(const std::string& home, const std::string& rel, const std::string& root) {
  if (root.empty() || !isSelfOrAncestor(root, rel)) return {};
  auto path = split(rel);
  if (!path) return {};
  holdDescriptorReserve();
  const std::size_t rootAt = depthOf(root) - 1;
  // The absolute path as homePath makes it, so that the walk knows where paths grow too long.
  const std::size_t absSize = base::cleanPath(home + "/" + rel).size();
  return walkUp(descend(home, *path, rootAt), *path, rel, rootAt, absSize);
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
  const std::string marker = parts->names.back() + ".Vesk";
  if (vesk && pathTooLong(project->abs.size() + 1 + marker.size())) {
    out.err = sysError(ENAMETOOLONG);
    return out;
  }
  holdDescriptorReserve();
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
      auto deleted = deleteUnchangedMarkers(**folder, marker);
      if (!deleted) {
        out.err = deleted.error();
        return out;
      }
      out.resp.RemovedVesk = *deleted;
    }
  }

  if (root.empty()) return out;
  walkResult walk = walkUp(std::move(d), *parts, project->rel, guardedFrom, project->abs.size());
  // A folder left only for want of a descriptor is a failure, not the end of the work: a repeated
  // cleanup finishes it.
  if (outOfDescriptors(walk.stoppedBy)) {
    out.err = walk.stoppedBy;
    return out;
  }
  out.resp.RemovedDirs = std::move(walk.removed);
  return out;
}

}  // namespace dirgate
