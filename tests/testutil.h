// Shared test helpers: a throw-away home folder on the real file system, filled with folders, files and
// symbolic links by relative path, and removed completely when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dirgate {

// A fresh folder made with mkdtemp under $TMPDIR (or /tmp). Each helper takes a path relative to it,
// reports a failed system call as a test failure, and returns the absolute path it acted on.
class tempHome {
 public:
  tempHome();
  ~tempHome();
  tempHome(const tempHome&) = delete;
  tempHome& operator=(const tempHome&) = delete;

  // The absolute path of the folder itself.
  const std::string& path() const { return root_; }
  // Returns the absolute form of rel; the empty rel gives path().
  std::string abs(std::string_view rel) const;
  // Creates the folder rel with its missing parents (mode 0755).
  std::string dir(std::string_view rel) const;
  // Creates or replaces the file rel with the given contents; its parent folders are created first.
  std::string file(std::string_view rel, std::string_view contents = {}) const;
  // Creates the symbolic link rel that holds target exactly as given.
  std::string symlink(std::string_view target, std::string_view rel) const;
  // Sets the permission bits of rel (following a symbolic link, as chmod(2) does).
  std::string chmod(std::string_view rel, ::mode_t mode) const;

 private:
  std::string root_;
};

// Returns the names in a folder, sorted; a folder that cannot be read gives a single "<unreadable>".
std::vector<std::string> names(const std::string& dir);

// Waits at most limit for the child process pid to end and returns its wait status; a child that is
// still running then is killed and reaped, and the result is nullopt.
std::optional<int> waitForChild(::pid_t pid, std::chrono::milliseconds limit);

// Makes dir the process's working folder for its lifetime and puts the previous one back when destroyed,
// for tests of a relative home folder. The working folder belongs to the whole process: use it only while
// the test runs no other threads.
class workingFolder {
 public:
  explicit workingFolder(const std::string& dir);
  ~workingFolder();
  workingFolder(const workingFolder&) = delete;
  workingFolder& operator=(const workingFolder&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace dirgate
