// The floors the bench holds dirgate against: the least work one list request must do, and the least a
// loopback server must do before it answers.
//   list_floor DIR N       reads DIR, keeps its folders and links to folders, sorts them by name in byte
//                          order, N times; prints "kept" and the number of folders kept, then the
//                          microseconds of each round
//   list_floor --serve PORT  listens on 127.0.0.1:PORT and answers every request with {"ok":true}
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The same folder work as one list request, done as directly as C++ allows: the whole folder read, folders
// kept as they come (a link counts when it leads to a folder), the kept names sorted. Returns the number
// kept, or -1 when the folder can't be read.
long listFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  const int fd = ::dirfd(d);
  std::vector<std::string> kept;
  struct stat st;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR || (type == DT_LNK && ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))) {
      kept.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(kept.begin(), kept.end());
  return static_cast<long>(kept.size());
}

int timeListing(const std::string& dir, long rounds) {
  std::vector<double> times;
  long count = listFolders(dir);  // warms the caches, as the bench's first request does for dirgate
  if (count < 0) {
    std::perror(dir.c_str());
    return 1;
  }
  for (long i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    count = listFolders(dir);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("kept %ld\n", count);
  for (double t : times) std::printf("%.1f\n", t);
  return 0;
}

int serve(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::perror("listen");
    return 1;
  }
  static constexpr std::string_view answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
      "{\"ok\":true}\n";
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The probe sends its whole request at once and waits for the answer, so one read is enough here.
    char buf[4096];
    if (::read(c, buf, sizeof buf) > 0) (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--serve") return serve(std::atoi(argv[2]));
  if (argc == 3 && std::atol(argv[2]) > 0) return timeListing(argv[1], std::atol(argv[2]));
  std::fprintf(stderr, "usage: list_floor DIR N | list_floor --serve PORT\n");
  return 2;
}
