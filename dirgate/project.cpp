#include "dirgate/project.h"

#include <cerrno>
#include <utility>

#include "base/pathclean.h"
#include "dirgate/errors.h"
#include "dirgate/paths.h"

namespace dirgate {
namespace {

std::error_code sysError(int e) { return {e, std::system_category()}; }

bool isMissing(std::error_code ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::filename_too_long;
}

bool isSelfOrAncestor(std::string_view root, std::string_view rel) {
  return rel == root || (rel.size() > root.size() && rel.starts_with(root) && rel[root.size()] == '/');
}

bool hasVeskExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  constexpr std::string_view want = ".vesk";
  if (ext.size() != want.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != want[i]) return false;
  }
  return true;
}

enum class walkStep { passOver, stop, remove };

// Decides about one folder of the walk. Every component from the created root down to d is examined
// without following links: a folder reached through a link at or below the created root lies outside
// what the creation made, so the walk must not remove it even when it is an empty folder.
walkStep examine(const std::string& rootAbs, const std::string& d) {
  std::size_t end = rootAbs.size();
  for (;;) {
    auto st = base::fs::lstatPath(d.substr(0, end));
    if (!st) return isMissing(st.error()) ? walkStep::passOver : walkStep::stop;
    if (!S_ISDIR(st->st_mode)) return walkStep::stop;
    if (end == d.size()) return walkStep::remove;
    end = d.find('/', end + 1);
    if (end == std::string::npos) end = d.size();
  }
}

// Returns whether path is a regular file holding exactly the marker contents. Anything else in its place
// is simply not our marker, except a folder, which fails as reading one would.
base::result<bool> markerUnchanged(const std::string& path) {
  // The kind is checked before opening, so that a device is never opened and a FIFO never waited on.
  auto st = base::fs::statPath(path);
  if (!st) return base::unexpected{st.error()};
  if (S_ISDIR(st->st_mode)) return base::unexpected{sysError(EISDIR)};
  if (!S_ISREG(st->st_mode)) return false;
  auto f = base::fs::openForReading(path);
  if (!f) return base::unexpected{f.error()};
  // The name may have been replaced between the two looks; judge what was actually opened.
  auto fst = base::fs::fileStatus(*f);
  if (!fst) return base::unexpected{fst.error()};
  if (!S_ISREG(fst->st_mode)) return false;
  // One byte more than the marker decides the comparison, whatever the file's size.
  auto got = base::fs::readUpTo(*f, markerContents.size() + 1);
  if (!got) return base::unexpected{got.error()};
  return *got == markerContents;
}

}  // namespace

std::function<std::error_code(const base::fs::file&)> writeMarkerFile = [](const base::fs::file& f) {
  return base::fs::writeOnce(f, markerContents);
};

scopedMarkerWriter::scopedMarkerWriter(std::function<std::error_code(const base::fs::file&)> replacement)
    : saved_(std::exchange(writeMarkerFile, std::move(replacement))) {}

scopedMarkerWriter::~scopedMarkerWriter() { writeMarkerFile = std::move(saved_); }

std::string markerPath(std::string_view dir) {
  std::string_view last = dir.substr(dir.rfind('/') + 1);
  std::string out(dir);
  out += '/';
  out += last;
  out += ".Vesk";
  return out;
}

std::string topmostMissing(const std::string& dir, const std::string& rel) {
  std::string d = dir;
  std::string r = rel;
  for (;;) {
    std::string p = base::parentPath(r);
    if (p == ".") return r;
    std::string parentDir = base::parentPath(d);
    // Any answer, even a failure other than absence, ends the climb at the first folder that the
    // creation will have to make or fail on.
    if (base::fs::statPath(parentDir)) return r;
    d = std::move(parentDir);
    r = std::move(p);
  }
}

base::result<bool> hasVeskFile(const std::string& dir) {
  auto entries = base::fs::readDir(dir);
  if (!entries) return base::unexpected{entries.error()};
  for (const base::fs::entry& e : *entries) {
    if (!hasVeskExtension(e.name)) continue;
    base::fs::entryType type = e.type;
    if (type == base::fs::entryType::unknown) {
      auto st = base::fs::lstatPath(dir + "/" + e.name);
      if (!st) continue;  // gone since the listing
      if (S_ISDIR(st->st_mode)) type = base::fs::entryType::directory;
    }
    if (type != base::fs::entryType::directory) return true;
  }
  return false;
}

ensureProjectResult ensureProject(const std::string& dir, const std::string& rel, bool vesk) {
  ensureProjectResult out;
  out.resp.Path = rel;
  if (rel.empty()) {
    out.err = fixedError::errHomeAsProject;
    return out;
  }

  auto st = base::fs::statPath(dir);
  if (st && !S_ISDIR(st->st_mode)) {
    out.err = sysError(ENOTDIR);
    return out;
  }
  if (!st) {
    if (st.error() != std::errc::no_such_file_or_directory) {
      out.err = st.error();
      return out;
    }
    // Known before anything is made, so that every later failure can be rolled back.
    out.resp.CreatedRoot = topmostMissing(dir, rel);
    if (std::error_code ec = base::fs::makeDirs(dir, 0777)) {
      out.err = ec;
      return out;
    }
    out.resp.CreatedDir = true;
  }
  if (!vesk) return out;

  auto found = hasVeskFile(dir);
  if (!found) {
    out.err = found.error();
    return out;
  }
  if (*found) return out;

  const std::string marker = markerPath(dir);
  auto f = base::fs::createExclusive(marker, 0666);
  if (!f) {
    // Whatever holds the name (a concurrent request's marker included) stays untouched.
    if (f.error() != std::errc::file_exists) out.err = f.error();
    return out;
  }
  std::error_code writeErr = writeMarkerFile(*f);
  std::error_code closeErr = f->close();
  if (std::error_code ec = writeErr ? writeErr : closeErr) {
    base::fs::removeFile(marker);
    out.err = ec;
    return out;
  }
  out.resp.CreatedVesk = true;
  return out;
}

std::vector<std::string> removeCreatedDirs(const std::string& dir, const std::string& rel, const std::string& root) {
  std::vector<std::string> removed;
  if (root.empty() || !isSelfOrAncestor(root, rel)) return removed;
  if (dir.size() <= rel.size() || !dir.ends_with(rel) || dir[dir.size() - rel.size() - 1] != '/') return removed;
  const std::string rootAbs = dir.substr(0, dir.size() - (rel.size() - root.size()));

  // Parents come from cutting the last component, never from resolving the paths again, so a first
  // component named "~" keeps naming that folder.
  std::string d = dir;
  std::string r = rel;
  for (;;) {
    walkStep s = examine(rootAbs, d);
    if (s == walkStep::stop) break;
    if (s == walkStep::remove) {
      if (base::fs::removeDir(d)) break;
      removed.push_back(r);
    }
    if (r == root) break;
    d.resize(d.rfind('/'));
    r.resize(r.rfind('/'));
  }
  return removed;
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

  if (vesk) {
    const std::string marker = markerPath(project->abs);
    auto unchanged = markerUnchanged(marker);
    if (!unchanged && unchanged.error() != std::errc::no_such_file_or_directory) {
      out.err = unchanged.error();
      return out;
    }
    if (unchanged && *unchanged) {
      if (std::error_code ec = base::fs::removeFile(marker)) {
        out.err = ec;
        return out;
      }
      out.resp.RemovedVesk = true;
    }
  }

  if (!root.empty()) out.resp.RemovedDirs = removeCreatedDirs(project->abs, project->rel, root);
  return out;
}

}  // namespace dirgate
