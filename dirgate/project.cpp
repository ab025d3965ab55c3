#include "dirgate/project.h"

#include <linux/limits.h>

#include <cerrno>
#include <utility>

#include "base/pathclean.h"
#include "dirgate/errors.h"
#include "dirgate/marker.h"

namespace dirgate {
namespace {

std::error_code sysError(int e) { return {e, std::system_category()}; }

// Whether a non-folder entry of this name counts as a marker: the marker extension in any case, or a
// marker that a cut-off cleanup left under a private name.
bool countsAsMarker(std::string_view name) { return hasVeskExtension(name) || isMarkerLeftover(name); }

// The folders of made (absolute paths, highest first) as relative paths, for the project folder dir with
// the relative path rel. A folder above rel's first component (a home folder that was missing) has no
// relative path and is left out.
std::vector<std::string> relativeForms(const std::vector<std::string>& made, const std::string& dir,
                                       const std::string& rel) {
  std::vector<std::string> out;
  for (const std::string& p : made) {
    const std::size_t drop = dir.size() - p.size();
    if (p.size() > dir.size() || drop >= rel.size()) continue;
    if (drop > 0 && rel[rel.size() - drop] != '/') continue;
    out.push_back(rel.substr(0, rel.size() - drop));
  }
  return out;
}

}  // namespace

std::vector<folderChain> chainsOf(const std::vector<std::string>& made) {
  std::vector<folderChain> out;
  std::size_t end = made.size();
  while (end > 0) {
    std::size_t top = end - 1;
    while (top > 0 && made[top - 1] == base::parentPath(made[top])) --top;
    out.push_back({made[end - 1], made[top]});
    end = top;
  }
  return out;
}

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

base::result<bool> hasVeskFile(const base::fs::file& dir) {
  auto listing = base::fs::openListingAt(dir);
  if (!listing) return base::unexpected{listing.error()};
  auto entries = base::fs::readDirAt(*listing);
  listing->close();
  if (!entries) return base::unexpected{entries.error()};
  for (const base::fs::entry e : *entries) {
    if (!countsAsMarker(e.name)) continue;
    base::fs::entryType type = e.type;
    if (type == base::fs::entryType::unknown) {
      auto st = base::fs::statAt(dir, std::string(e.name));
      if (!st) continue;  // gone since the listing
      if (S_ISDIR(st->st_mode)) type = base::fs::entryType::directory;
    }
    if (type != base::fs::entryType::directory) return true;
  }
  return false;
}

base::result<bool> hasVeskFile(const std::string& dir) {
  auto folder = base::fs::openDir(dir);
  if (!folder) return base::unexpected{folder.error()};
  return hasVeskFile(*folder);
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
    // Only what this request's own mkdir calls made is its own: a twin request may make any of the same
    // folders at the same moment, and each folder must have one owner that may clean it up.
    std::vector<std::string> made;
    const std::error_code ec = base::fs::makeDirs(dir, 0777, &made);
    out.made = relativeForms(made, dir, rel);
    out.resp.CreatedDir = !ec && !out.made.empty() && out.made.back() == rel;
    // A folder of another request in between ends the chain, so that what a client cleans up with it
    // holds only this request's folders. On failure it still tells that there is something to roll back.
    if (out.resp.CreatedDir || (ec && !out.made.empty())) out.resp.CreatedRoot = chainsOf(out.made).front().highest;
    if (ec) {
      out.err = ec;
      return out;
    }
  }
  if (!vesk) return out;

  const std::string name = rel.substr(rel.rfind('/') + 1) + ".Vesk";
  // The marker must stay within reach of the cleanup, which reads it as a path.
  if (dir.size() + 1 + name.size() >= PATH_MAX) {
    out.err = sysError(ENAMETOOLONG);
    return out;
  }
  // The look for a marker and the creation act on the same folder, whatever is renamed meanwhile.
  auto folder = base::fs::openDir(dir);
  if (!folder) {
    out.err = folder.error();
    return out;
  }
  auto found = hasVeskFile(*folder);
  if (!found) {
    out.err = found.error();
    return out;
  }
  if (*found) return out;

  auto f = base::fs::createExclusiveAt(*folder, name, 0666);
  if (!f) {
    // Whatever holds the name (a concurrent request's marker included) stays untouched.
    if (f.error() != std::errc::file_exists) out.err = f.error();
    return out;
  }
  auto created = base::fs::fileStatus(*f);
  std::error_code writeErr = writeMarkerFile(*f);
  std::error_code closeErr = f->close();
  if (std::error_code ec = writeErr ? writeErr : closeErr) {
    // Only the very file created here goes, should another have taken its name meanwhile.
    if (created) removeIfSame(*folder, name, *created);
    out.err = ec;
    return out;
  }
  out.resp.CreatedVesk = true;
  return out;
}

}  // namespace dirgate
