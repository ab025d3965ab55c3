// Project folders: creating a folder with its missing parents and an optional marker file (project.cpp),
// and undoing such a creation conservatively (cleanup.cpp: only an unchanged marker, only empty folders,
// never through a link at or below the created root).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/result.h"

namespace dirgate {

// The 13 bytes that a marker file holds when the service wrote it.
inline constexpr std::string_view markerContents = "Version: 1.0\n";

struct ensureProjectResponse {
  std::string Path;
  bool CreatedDir = false;
  std::string CreatedRoot;  // highest folder this request made; empty when the folder existed
  bool CreatedVesk = false;
};

struct cleanupProjectResponse {
  std::string Path;
  bool RemovedVesk = false;
  std::vector<std::string> RemovedDirs;  // deepest first
};

struct ensureProjectResult {
  ensureProjectResponse resp;  // filled as far as the work went, also on failure
  std::error_code err;
  // Every folder that this request's own mkdir calls made, as relative paths, highest first; a folder
  // that another request made meanwhile is not among them. What a rollback removes.
  std::vector<std::string> made;
};

// A run of folders that one request made, each the parent of the next.
struct folderChain {
  std::string deepest;
  std::string highest;
};

// Returns the folders of made (relative paths, highest first, as in ensureProjectResult) as chains of
// nested folders, the deepest chain first.
std::vector<folderChain> chainsOf(const std::vector<std::string>& made);

// What a folder walk did. It stops short of the created root at an entry that is not a folder, a folder
// it cannot remove (one that is not empty, for one), or a folder it cannot reach or examine.
struct walkResult {
  std::vector<std::string> removed;  // deepest first
  std::error_code stoppedBy;         // why it stopped short; empty when it went up to the created root
  std::vector<std::string> left;     // deepest first: the folders from where it stopped up to the created root
};

struct cleanupProjectResult {
  cleanupProjectResponse resp;  // filled as far as the work went, also on failure
  std::error_code err;
};

// Writes the marker contents into the freshly created, open marker file. The start value writes the 13
// bytes in one write and fails on a failed or short write. Tests replace it through scopedMarkerWriter;
// the service only reads it, from any thread.
extern std::function<std::error_code(const base::fs::file&)> writeMarkerFile;

// Replaces writeMarkerFile for its lifetime and puts the previous routine back when destroyed. For tests,
// while no request is running.
class scopedMarkerWriter {
 public:
  explicit scopedMarkerWriter(std::function<std::error_code(const base::fs::file&)> replacement);
  ~scopedMarkerWriter();
  scopedMarkerWriter(const scopedMarkerWriter&) = delete;
  scopedMarkerWriter& operator=(const scopedMarkerWriter&) = delete;

 private:
  std::function<std::error_code(const base::fs::file&)> saved_;
};

// Returns the marker file's path inside the folder dir: dir, a slash, dir's last component and ".Vesk".
std::string markerPath(std::string_view dir);

// Makes sure the project folder dir (relative form rel, both from homePath) exists and, with vesk, holds
// a marker. Reports what its own mkdir calls made: CreatedDir when it made the project folder itself, and
// CreatedRoot the highest folder of the unbroken chain of its own folders above it, so that no two
// requests ever claim the same folder. Fails with errHomeAsProject for an empty rel, ENOTDIR when dir is
// not a folder, or the file-system failure met; never leaves a marker it created behind on failure. Any
// thread.
ensureProjectResult ensureProject(const std::string& dir, const std::string& rel, bool vesk);

// Returns the highest missing folder above the missing folder dir, as a relative path: rel itself or a
// leading part of rel ending before a "/". Never empty for a non-empty rel. Any thread.
std::string topmostMissing(const std::string& dir, const std::string& rel);

// Returns whether dir holds a non-folder entry whose extension is ".vesk" in any ASCII case, or a marker
// that a cut-off cleanup left under a private name (isMarkerLeftover); or the failure of reading the
// folder. Any thread.
base::result<bool> hasVeskFile(const std::string& dir);
// The same for the folder held open as dir.
base::result<bool> hasVeskFile(const base::fs::file& dir);

// Undoes a creation: resolves path and createdRoot against home, deletes the project's marker when vesk
// is set and it is still the unchanged file the service wrote, then removes the empty folders from the
// project folder up to the created root. Nothing is deleted through a symbolic link at or below the
// created root, nor above it; links above it are followed. Fails with errPathNotRelative,
// errHomeAsProject or errCreatedRootNotAncestor before touching anything, or with the failure of
// examining or deleting the marker, before any folder is removed; after the marker step, fails only with
// EMFILE or ENFILE, when the walk stopped at a folder that it could not open for want of a descriptor,
// even with the reserve (holdDescriptorReserve). A marker that a cleanup cut off at the deadline left
// under a private name is treated as the marker: deleted while unchanged, otherwise given the marker's
// name back when that is free. A marker whose path is longer than a system call takes fails with
// ENAMETOOLONG. Any thread.
cleanupProjectResult cleanupProject(std::string_view home, std::string_view path, std::string_view createdRoot,
                                    bool vesk);

// The folder walk on paths that are already resolved: home is the home folder, rel the project folder's
// relative path and root the relative path of the created root, which must be rel or an ancestor of rel
// by whole components (otherwise nothing happens). Removes empty folders from the project folder upwards,
// passing over missing ones and those whose path is longer than a system call takes, and stops at the
// first entry that is not a real folder, cannot be removed or examined, or lies below a symbolic link at
// or below the created root. Draws on the descriptor reserve. Any thread.
walkResult removeCreatedDirs(const std::string& home, const std::string& rel, const std::string& root);

// Tops up the reserve of descriptor slots that the cleanup and the rollback draw on when the process has
// none left, so that clients that use up the descriptors cannot keep them from undoing a creation. Called
// at start-up and by every cleanup. Any thread.
void holdDescriptorReserve();

}  // namespace dirgate
