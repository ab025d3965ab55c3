/*
 * Builds and tears down a scratch folder tree for tests, switches the process's working folder,
 * lists folders and waits for child processes. The calls that create entries turn a relative path
 * into an absolute one under root_, make the missing parents, then create the entry itself. A
 * failed system call is recorded with ADD_FAILURE, which doesn't stop the test, so the caller
 * still gets a path back. The destructor removes the tree from root_ down.
 */
#include "tests/testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace dirgate {
namespace {

// The reason comes from errno as it stands at this call, so no other system call may come between
// the failure and this.
std::string failure(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Creates the missing folders of path that lie after position from (the end of the home folder).
void makeParents(const std::string& path, std::size_t from) {
  // With home /tmp/x (from is 6) and path /tmp/x/a/b, the search starts at 7, finds the slash at 8
  // and makes /tmp/x/a; the last component, b, is left to the caller.
  for (std::size_t slash = path.find('/', from + 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << failure("mkdir", part);
  }
}

// Removes path and everything below it. Symbolic links are removed, never followed; folders get their
// owner permissions back first, so a test may leave unreadable or read-only folders behind.
void removeTree(const std::string& path) {
  struct ::stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  // The names are collected and the stream closed before recursing, so deep trees don't hold one
  // descriptor per level and no folder changes while it is being read.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const struct ::dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const std::string& n : names) removeTree(path + "/" + n);
  if (::rmdir(path.c_str()) != 0) ADD_FAILURE() << failure("rmdir", path);
}

}  // namespace

tempHome::tempHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  pattern += "/dirgate-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in pattern itself. On failure root_ stays
  // empty, which tells the destructor to remove nothing.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << failure("mkdtemp", pattern);
    return;
  }
  root_ = pattern;
}

tempHome::~tempHome() {
  if (!root_.empty()) removeTree(root_);
}

std::string tempHome::abs(std::string_view rel) const {
  if (rel.empty()) return root_;
  return root_ + "/" + std::string(rel);
}

std::string tempHome::dir(std::string_view rel) const {
  std::string p = abs(rel);
  makeParents(p, root_.size());
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) ADD_FAILURE() << failure("mkdir", p);
  return p;
}

std::string tempHome::file(std::string_view rel, std::string_view contents) const {
  std::string p = abs(rel);
  makeParents(p, root_.size());
  // The mode counts only when the file is created; replacing an existing file keeps its permission
  // bits.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << failure("open", p);
    return p;
  }
  if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
    ADD_FAILURE() << failure("write", p);
  ::close(fd);
  return p;
}

std::string tempHome::symlink(std::string_view target, std::string_view rel) const {
  std::string p = abs(rel);
  makeParents(p, root_.size());
  // The leading :: is needed, as the plain name would find this member function.
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) ADD_FAILURE() << failure("symlink", p);
  return p;
}

std::string tempHome::chmod(std::string_view rel, ::mode_t mode) const {
  std::string p = abs(rel);
  if (::chmod(p.c_str(), mode) != 0) ADD_FAILURE() << failure("chmod", p);
  return p;
}

workingFolder::workingFolder(const std::string& dir) : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (saved_ < 0) ADD_FAILURE() << failure("open", ".");
  if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << failure("chdir", dir);
}

workingFolder::~workingFolder() {
  if (saved_ < 0) return;
  if (::fchdir(saved_) != 0) ADD_FAILURE() << failure("fchdir", "the previous working folder");
  ::close(saved_);
}

std::vector<std::string> names(const std::string& dir) {
  auto entries = base::fs::readDir(dir);
  // The marker keeps an unreadable folder distinct from an empty one, which gives an empty list.
  if (!entries) return {"<unreadable>"};
  std::vector<std::string> out;
  for (const base::fs::entry e : *entries) out.emplace_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<int> waitForChild(::pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // The child's descriptor becomes readable when it ends, so the wait needs no polling.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  } else {
    ::pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    ::close(fd);
    // The status is still encoded: exit code 3 arrives as 768, so callers need WIFEXITED and
    // WEXITSTATUS. A timeout (ready is 0), a poll error or a failed pidfd_open falls through to
    // the kill below.
    if (ready == 1 && ::waitpid(pid, &status, 0) == pid) return status;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace dirgate
