/*
 * Checks the notifier from the value of NOTIFY_SOCKET to the datagram that arrives. The parsing
 * tests go through forAddress and forProcess with plain values, and the last one through the real
 * environment. For delivery, receiver and receive play the supervisor's part: the socket is bound
 * first, messages wait in its queue, and so one thread can send and then read.
 */
#include "net/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "tests/testutil.h"

namespace dirgate::net {
namespace {

TEST(notifier, readsPathsAndAbstractNamesAndRefusesTheRest) {
  struct row {
    std::optional<std::string> value;
    bool ok, enabled;
    std::string_view message;  // a fragment of the failure
  };
  // One byte short of sun_path, to probe both limits. With a 108-byte sun_path this is 107: '/'
  // before it makes 108, which leaves no room for the NUL and is refused, while '/' and all but
  // its first byte make 107 and fit. '@' before it makes 108, which is allowed as an abstract name
  // has no terminator; one more 'p' is too many.
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'p');
  const row rows[] = {
      {std::nullopt, true, false, ""},
      {"", true, false, ""},
      {"/run/systemd/notify", true, true, ""},
      {"@/org/freedesktop/systemd1/notify/123", true, true, ""},
      {"/" + longest, false, false, "too long for a socket path"},
      {std::string("/").append(longest, 1), true, true, ""},
      {"@" + longest, true, true, ""},
      {"@" + longest + "p", false, false, "too long for an abstract socket name"},
      {"@", false, false, "neither an absolute path nor '@' and a name: \"@\""},
      {"run/notify", false, false, "neither an absolute path"},
      {"vsock:2:1234", false, false, "neither an absolute path"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value.value_or("(unset)"));
    auto n = notifier::forAddress(r.value);
    // Asking for the error is valid only on a failure, hence the choice in the message.
    ASSERT_EQ(n.has_value(), r.ok) << (n ? "" : n.error());
    if (n) {
      // Unset and empty values succeed too, but give a notifier that sends nothing.
      EXPECT_EQ(n->enabled(), r.enabled);
    } else {
      EXPECT_NE(n.error().find(r.message), std::string::npos) << n.error();
      EXPECT_EQ(n.error().find("NOTIFY_SOCKET"), 0u) << n.error();
    }
  }
}

// A datagram socket bound to the given sun_path bytes; -1 when it can't be bound.
int receiver(std::string_view address) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, address.data(), address.size());
  // The length counts just the given bytes. With sizeof a, the zeros after an abstract name would
  // become part of it, and the notifier's address would no longer match.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The time limit turns a lost message into a failed comparison instead of a test that hangs.
  if (::poll(&p, 1, 5000) != 1) return "(nothing within 5 s)";
  char buf[256];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "(recv failed)" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(notifier, deliversEachMessageAsOneDatagram) {
  tempHome dir;
  const std::string path = dir.abs("notify");
  std::random_device rd;
  // Abstract names belong to no directory, so runs at the same time could collide; the process id
  // and a random number keep them apart.
  const std::string name = "dirgate-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  struct row {
    std::string value;     // as NOTIFY_SOCKET holds it
    std::string address;   // the receiver's sun_path bytes
  };
  // The two spellings of one address: a path gains its NUL, while for an abstract name a NUL takes
  // the place of '@'.
  const row rows[] = {{path, path + '\0'}, {"@" + name, '\0' + name}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    const int fd = receiver(r.address);
    ASSERT_GE(fd, 0);
    auto n = notifier::forAddress(r.value);
    ASSERT_TRUE(n) << n.error();
    // An error_code converts to true when it holds an error, so false means sent.
    EXPECT_FALSE(n->send("READY=1"));
    EXPECT_FALSE(n->send("STOPPING=1"));
    // Both messages were sent before the first read, so getting them back one at a time shows that
    // each kept its own datagram.
    EXPECT_EQ(receive(fd), "READY=1");
    EXPECT_EQ(receive(fd), "STOPPING=1");
    ::close(fd);
  }
}

TEST(notifier, reportsAMessageNobodyReceives) {
  tempHome dir;
  // A path in the fresh directory where no socket was ever bound; the address itself is valid, so
  // only sending fails.
  auto n = notifier::forAddress(dir.abs("nobody"));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->send("READY=1"), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(notifier().send("READY=1"));  // not asked for: nothing to fail
}

// SYSTEMD_EXEC_PID names the process the supervisor started; the variables reach its children too.
TEST(notifier, takesTheSocketOnlyForTheProcessTheSupervisorStarted) {
  struct row {
    std::optional<std::string> notifySocket, execPid;
    bool ok, enabled;
  };
  // The id is compared as text with "4242": "42420" and "04242" don't match, and an empty value is
  // set and so names no process like this one, unlike an unset one.
  const row rows[] = {
      {"/run/systemd/notify", std::nullopt, true, true},
      {"/run/systemd/notify", "4242", true, true},
      {"/run/systemd/notify", "4241", true, false},
      {"/run/systemd/notify", "42420", true, false},
      {"/run/systemd/notify", "04242", true, false},
      {"/run/systemd/notify", "", true, false},
      {"run/notify", "4241", true, false},  // not ours: not even a warning about it
      {"run/notify", "4242", false, false},
      {std::nullopt, "4242", true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.notifySocket.value_or("(unset)") + " " + r.execPid.value_or("(unset)"));
    auto n = notifier::forProcess(r.notifySocket, r.execPid, 4242);
    ASSERT_EQ(n.has_value(), r.ok) << (n ? "" : n.error());
    if (n) {
      EXPECT_EQ(n->enabled(), r.enabled);
    }
  }
}

// Nothing the process starts later inherits the variables, whichever process they were meant for.
TEST(notifier, fromEnvironmentUnsetsBothVariables) {
  // The first round names this process and the second another, so removal is checked both when the
  // socket is taken and when it is ignored.
  for (const std::string& execPid : {std::to_string(::getpid()), std::string("1")}) {
    SCOPED_TRACE(execPid);
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", "@dirgate-notify-test-unset", 1), 0);
    ASSERT_EQ(::setenv("SYSTEMD_EXEC_PID", execPid.c_str(), 1), 0);
    auto n = notifier::fromEnvironment();
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(n->enabled(), execPid != "1");
    EXPECT_EQ(::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(::getenv("SYSTEMD_EXEC_PID"), nullptr);
  }
}

}  // namespace
}  // namespace dirgate::net
