#include "dirgate/project.h"

#include <cerrno>
#include <utility>

#include "base/ascii.h"
#include "base/pathclean.h"
#include "dirgate/errors.h"

namespace dirgate {
namespace {

std::error_code sysError(int e) { return {e, std::system_category()}; }

bool hasVeskExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot);
  constexpr std::string_view want = ".vesk";
  if (ext.size() != want.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (base::asciiLower(ext[i]) != want[i]) return false;
  return true;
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
  for (const base::fs::entry e : *entries) {
    if (!hasVeskExtension(e.name)) continue;
    base::fs::entryType type = e.type;
    if (type == base::fs::entryType::unknown) {
      auto st = base::fs::lstatPath(dir + "/" + std::string(e.name));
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

}  // namespace dirgate
