// POST /v1/ensure_project and POST /v1/cleanup_project: decode, do the folder work, answer, log.
#include <cstddef>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_write.h"
#include "dirgate/api.h"
#include "dirgate/errors.h"
#include "dirgate/paths.h"
#include "dirgate/project.h"
#include "dirgate/decode.h"
#include "dirgate/respond.h"

namespace dirgate {
namespace {

struct ensureProjectRequest {
  std::string Path;
  bool Vesk = false;
};

struct cleanupProjectRequest {
  std::string Path;
  std::string CreatedRoot;
  bool Vesk = false;
};

std::string joined(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& d : dirs) {
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

}  // namespace

void api::ensureProject(net::responseWriter& w, const net::request& r) const {
  ensureProjectRequest req;
  const base::json::field fields[] = {{"path", &req.Path}, {"vesk", &req.Vesk}};
  if (!decodePlain(w, r, fields, projectBodyLimit)) return;

  auto resolved = resolveOrAnswer(w, cfg.home, req.Path);
  if (!resolved) return;

  auto [resp, err, made] = dirgate::ensureProject(resolved->abs, resolved->rel, req.Vesk);
  if (err) {
    if (err == fixedError::errHomeAsProject) {
      writeError(w, 400, err.message());
      return;
    }
    // The walk gets the paths as resolved above: resolving "~/x" again would name the folder x in the
    // home directory instead of x inside a folder named "~". It removes only folders that this request
    // made. Its outcome changes nothing about the answer, but folders it had to leave are known to no
    // client, so the log names them.
    for (const folderChain& c : chainsOf(made)) {
      walkResult walk = removeCreatedDirs(cfg.home, c.deepest, c.highest);
      if (!walk.left.empty())
        lgr.warn("rollback left folders", "path", resp.Path, "left", joined(walk.left), "error", walk.stoppedBy);
    }
    writeFsError(w, err);
    return;
  }

  lgr.info("ensured project folder", "path", resp.Path, "created-root", resp.CreatedRoot, "created-vesk",
           resp.CreatedVesk);
  // A twin request can make a folder between two of this one's: what this request made above it is
  // claimed by no answer, so only the log can tell of it.
  std::vector<std::string> unclaimed;
  const std::vector<folderChain> chains = chainsOf(made);
  for (std::size_t i = resp.CreatedDir ? 1 : 0; i < chains.size(); ++i)
    for (std::string d = chains[i].deepest;; d = d.substr(0, d.rfind('/'))) {
      unclaimed.push_back(d);
      if (d == chains[i].highest) break;
    }
  if (!unclaimed.empty())
    lgr.warn("created folders that no answer claims", "path", resp.Path, "folders", joined(unclaimed));
  base::json::writer doc;
  doc.beginObject()
      .key("path").string(resp.Path)
      .key("created_dir").boolean(resp.CreatedDir)
      .key("created_root").string(resp.CreatedRoot)
      .key("created_vesk").boolean(resp.CreatedVesk)
      .endObject();
  writeJSON(w, 200, doc.str());
}

void api::cleanupProject(net::responseWriter& w, const net::request& r) const {
  cleanupProjectRequest req;
  const base::json::field fields[] = {
      {"path", &req.Path}, {"created_root", &req.CreatedRoot}, {"vesk", &req.Vesk}};
  if (!decodePlain(w, r, fields, projectBodyLimit)) return;

  auto [resp, err] = dirgate::cleanupProject(cfg.home, req.Path, req.CreatedRoot, req.Vesk);
  if (err) {
    if (err == fixedError::errHomeAsProject || err == fixedError::errCreatedRootNotAncestor ||
        err == fixedError::errPathNotRelative) {
      writeError(w, 400, err.message());
      return;
    }
    writeFsError(w, err);
    return;
  }

  lgr.info("cleaned up project folder", "path", resp.Path, "removed-vesk", resp.RemovedVesk, "removed-dirs",
           resp.RemovedDirs);
  base::json::writer doc;
  doc.beginObject().key("path").string(resp.Path).key("removed_vesk").boolean(resp.RemovedVesk);
  doc.key("removed_dirs").beginArray();
  for (const std::string& d : resp.RemovedDirs) doc.string(d);
  doc.endArray().endObject();
  writeJSON(w, 200, doc.str());
}

}  // namespace dirgate
