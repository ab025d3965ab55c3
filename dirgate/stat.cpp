// POST /v1/stat: whether a path under the home folder exists, is a folder, and is a writable folder or
// could be created as one.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/pathclean.h"
#include "dirgate/api.h"
#include "dirgate/path_status.h"
#include "dirgate/paths.h"
#include "dirgate/decode.h"
#include "dirgate/respond.h"

namespace dirgate {
namespace {

struct statRequest {
  std::string Path;
};

bool writableFolder(const std::string& path, const struct ::stat& st) {
  return S_ISDIR(st.st_mode) && !base::fs::canWriteSearch(path);
}

bool notFound(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace

bool danglingLink(const std::string& abs) { return base::fs::lstatPath(abs).has_value(); }

bool writableTarget(const std::string& abs, const std::optional<struct ::stat>& st) {
  if (st) return writableFolder(abs, *st);
  if (danglingLink(abs)) return false;
  // A folder could only be made below the nearest existing ancestor, so that one decides. The walk is not
  // bounded by the home folder: a missing home is judged by what lies above it.
  std::string candidate = base::parentPath(abs);
  for (;;) {
    auto cst = base::fs::statPath(candidate);
    if (cst) return writableFolder(candidate, *cst);
    if (!notFound(cst.error())) return false;
    // Creating through a link whose target is missing would fail, or create where the link points.
    if (danglingLink(candidate)) return false;
    std::string parent = base::parentPath(candidate);
    if (parent == candidate) return false;
    candidate = std::move(parent);
  }
}

void api::stat(net::responseWriter& w, const net::request& r) const {
  statRequest req;
  const base::json::field fields[] = {{"path", &req.Path}};
  if (!decodeBody(w, r, fields)) return;

  auto resolved = resolveOrAnswer(w, cfg.home, req.Path);
  if (!resolved) return;

  std::optional<struct ::stat> st;
  auto got = base::fs::statPath(resolved->abs);
  if (got) {
    st = *got;
  } else if (!notFound(got.error())) {
    writeFsError(w, got.error());
    return;
  }
  const bool exists = st.has_value();
  const bool isDir = exists && S_ISDIR(st->st_mode);
  const bool writable = writableTarget(resolved->abs, st);

  base::json::writer doc;
  doc.beginObject()
      .key("path")
      .string(resolved->rel)
      .key("exists")
      .boolean(exists)
      .key("is_dir")
      .boolean(isDir)
      .key("writable")
      .boolean(writable)
      .endObject();
  writeJSON(w, 200, doc.str());
}

}  // namespace dirgate
