/*
 * Checks the decision whether this process adopts a listening socket handed over by a supervisor.
 * The first test feeds listenFdsFor plain values, so no environment is involved. The next ones
 * make real descriptors, have readSocketFacts ask the kernel about them and pass the result to
 * judgeListener, which returns nothing to accept or the reason for refusing. The last runs
 * takeListenFd on the real environment, which it must leave without the variables. Cases are
 * mostly table rows, each named by SCOPED_TRACE when it fails.
 */
#include "net/listen_fds.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dirgate::net {
namespace {

TEST(listenFdsFor, adoptsOnlyWhatIsMeantForThisProcess) {
  // The process id is an argument, so the rows can hold fixed text: "4242" names this process and
  // "4243" another.
  constexpr long self = 4242;
  struct row {
    std::optional<std::string_view> pid, fds;
    std::optional<bool> adopt;   // nullopt: a failure is expected
    std::string_view message;    // a fragment of the failure's message
  };
  const row rows[] = {
      {std::nullopt, std::nullopt, false, ""},
      {"4242", "1", true, ""},
      {"4243", "1", false, ""},   // for another process: ignored whatever it says
      {"4243", "2", false, ""},
      {"4243", "junk", false, ""},
      {"4243", std::nullopt, false, ""},
      {"4242", "2", std::nullopt, "LISTEN_FDS is 2; only one listening socket can be served"},
      {"4242", "0", std::nullopt, "LISTEN_FDS is 0;"},
      {"4242", "", std::nullopt, "LISTEN_FDS is not a count: \"\""},
      {"4242", "+1", std::nullopt, "LISTEN_FDS is not a count: \"+1\""},
      {"4242", " 1", std::nullopt, "LISTEN_FDS is not a count"},
      {"4242", std::nullopt, std::nullopt, "LISTEN_PID names this process but LISTEN_FDS is not set"},
      {std::nullopt, "1", std::nullopt, "LISTEN_FDS is set to \"1\" but LISTEN_PID is not set"},
      {"", "1", std::nullopt, "LISTEN_PID is not a process id: \"\""},
      {"0", "1", std::nullopt, "LISTEN_PID is not a process id: \"0\""},
      {"-4242", "1", std::nullopt, "LISTEN_PID is not a process id"},
      {"4242x", "1", std::nullopt, "LISTEN_PID is not a process id: \"4242x\""},
      {"99999999999999999999999", "1", std::nullopt, "LISTEN_PID is not a process id"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.pid.value_or("(unset)")) + " " + std::string(r.fds.value_or("(unset)")));
    auto got = listenFdsFor(r.pid, r.fds, self);
    // This asks whether a decision is expected at all, not which one. A row with adopt false also
    // takes this branch: the call must succeed and its value be false.
    if (r.adopt) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *r.adopt);
    } else {
      ASSERT_FALSE(got);
      // An empty fragment would be found in whatever text came back, so a row that expects a
      // failure must give a message.
      EXPECT_NE(got.error().find(r.message), std::string::npos) << got.error();
    }
  }
}

// A descriptor owned by the test.
struct fdHolder {
  // A negative value means there is nothing to close. The holder owns fd, so it must not be
  // copied: both copies would close the same number.
  int fd = -1;
  ~fdHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns a TCP or UDP socket bound to address on an ephemeral port, listening when asked to.
int boundInet(int type, std::uint32_t address, bool listening) {
  // Protocol 0 lets the type choose: TCP for SOCK_STREAM, UDP for SOCK_DGRAM.
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The INADDR_ constants are in host order, hence htonl. The port stays 0 from the
  // initialization, which makes the kernel pick a free one; boundPort finds out which.
  a.sin_addr.s_addr = htonl(address);
  // EXPECT and not ASSERT, since ASSERT returns without a value and so can't stand in a function
  // that returns int.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  return fd;
}

// Reads back the port the kernel chose at bind, in host order. On a pipe getsockname fails and the
// zeroed address gives 0, which does no harm: that row is to be refused for its kind, whatever the
// port.
std::uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Each kind of descriptor a supervisor might get wrong, read from the kernel and judged.
TEST(judgeListener, acceptsOnlyAListeningTcpSocketOnLoopbackAndThePort) {
  struct row {
    std::string_view what;
    std::function<int()> make;  // returns the descriptor; -1 when this machine can't make one
    int portShift;              // the port asked for is the bound one plus this
    std::string_view message;   // empty: accepted
  };
  const row rows[] = {
      {"listening on 127.0.0.1", [] { return boundInet(SOCK_STREAM, INADDR_LOOPBACK, true); }, 0, ""},
      {"another port", [] { return boundInet(SOCK_STREAM, INADDR_LOOPBACK, true); }, 1, "is bound to 127.0.0.1:"},
      {"every address", [] { return boundInet(SOCK_STREAM, INADDR_ANY, true); }, 0, "is bound to 0.0.0.0:"},
      {"not listening", [] { return boundInet(SOCK_STREAM, INADDR_LOOPBACK, false); }, 0,
       "is a TCP socket that is not listening"},
      {"UDP", [] { return boundInet(SOCK_DGRAM, INADDR_LOOPBACK, false); }, 0, "is an IPv4 socket but not a TCP socket"},
      {"Unix", [] {
         int sv[2];
         // A socketpair needs no path in the file system. One end is enough for the row, so the
         // other is closed at once.
         if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
         ::close(sv[1]);
         return sv[0];
       }, 0, "is a Unix domain socket"},
      {"IPv6", [] {
         // Bound to loopback and listening, so that the family is the one thing wrong with it.
         const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
         sockaddr_in6 a{};
         a.sin6_family = AF_INET6;
         a.sin6_addr = in6addr_loopback;
         // The checks stop at the first failure, so bind never sees a negative descriptor. A
         // machine without IPv6 ends up here and its row is skipped.
         if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
           if (fd >= 0) ::close(fd);
           return -1;
         }
         return fd;
       }, 0, "is an IPv6 socket"},
      {"pipe", [] {
         int p[2];
         if (::pipe(p) != 0) return -1;
         ::close(p[1]);
         return p[0];
       }, 0, "is not a socket"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Closes the descriptor at the end of each round, also when an ASSERT leaves the test early.
    fdHolder h{r.make()};
    if (h.fd < 0) {
      std::printf("skipped %s: this machine can't make one\n", std::string(r.what).c_str());
      continue;
    }
    auto facts = readSocketFacts(h.fd);
    ASSERT_TRUE(facts) << facts.error().message();
    // The sum is an int cut back to 16 bits: a bound port of 65535 with a shift of 1 gives 0,
    // which still differs from the bound one.
    const auto port = static_cast<std::uint16_t>(boundPort(h.fd) + r.portShift);
    // The 7 is only the number to be named in the message; the real descriptor varies from run to
    // run.
    std::optional<std::string> wrong = judgeListener(*facts, 7, port);
    if (r.message.empty()) {
      // The message is evaluated only when the expectation fails, which is when wrong holds a text
      // to dereference.
      EXPECT_FALSE(wrong) << *wrong;
    } else {
      ASSERT_TRUE(wrong);
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(wrong->rfind("descriptor 7 ", 0), 0u) << *wrong;
      EXPECT_NE(wrong->find(r.message), std::string::npos) << *wrong;
    }
  }
}

// The facts are filled in by hand because the whole message is compared, and a port picked by the
// kernel would change it on each run.
TEST(judgeListener, namesBothAddressesWhenThePortDiffers) {
  socketFacts f;
  f.isSocket = true;
  f.family = AF_INET;
  f.type = SOCK_STREAM;
  f.protocol = IPPROTO_TCP;
  f.listening = true;
  // In host order, unlike sin_addr: no htonl here.
  f.address = INADDR_LOOPBACK;
  f.port = 8081;
  EXPECT_EQ(judgeListener(f, 3, 8080).value_or(""), "descriptor 3 is bound to 127.0.0.1:8081, not to 127.0.0.1:8080");
}

TEST(readSocketFacts, failsForADescriptorThatIsNotOpen) {
  // Duplicating and closing yields a number that was just valid and is free again, as nothing is
  // opened before the read.
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto facts = readSocketFacts(fd);
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error(), std::errc::bad_file_descriptor);
}

// The variables are gone afterwards whatever they said, so nothing the service starts inherits them.
TEST(takeListenFd, unsetsTheVariablesWhetherItAdoptsIgnoresOrRefuses) {
  // Differs from this process's id by construction, so the row counts as another process's.
  const std::string other = std::to_string(::getpid() + 1);
  struct row {
    std::optional<std::string> pid, fds;
    bool fails;
  };
  const row rows[] = {
      {other, "1", false},  // another process's
      {std::nullopt, "1", true},
      {std::to_string(::getpid()), "3", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.pid.value_or("(unset)") + " " + r.fds.value_or("(unset)"));
    // An unset value sets nothing, so the second row relies on the first round's call having
    // removed LISTEN_PID.
    if (r.pid) ::setenv("LISTEN_PID", r.pid->c_str(), 1);
    if (r.fds) ::setenv("LISTEN_FDS", r.fds->c_str(), 1);
    ::setenv("LISTEN_FDNAMES", "web", 1);
    auto got = takeListenFd(8080);
    EXPECT_EQ(!got, r.fails);
    if (got) {
      // Success without a socket to adopt is reported as -1.
      EXPECT_EQ(*got, -1);
    }
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace dirgate::net
