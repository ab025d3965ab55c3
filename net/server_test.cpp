// The server's accept loop under an injected fault, through its public interface on a real loopback
// socket: a fault there must end serving as a failure the service hears of, never leave it deaf.
#include "net/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <new>
#include <thread>

#include "tests/service.h"

namespace dirgate::net {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port; returns its descriptor and port.
std::pair<int, int> listeningSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return {-1, 0};
  return {fd, ntohs(a.sin_port)};
}

TEST(server, aFaultInTheAcceptLoopIsAServeFailure) {
  auto [fd, port] = listeningSocket();
  ASSERT_GE(fd, 0);
  serverOptions o;
  o.afterAccept = [] { throw std::bad_alloc(); };
  server srv(o);
  ASSERT_FALSE(srv.adopt(fd));
  auto h = std::make_shared<handler>();
  h->front = [](responseWriter& w, const request&) {
    w.write("ok\n");
    decision d;
    d.answered = true;
    return d;
  };
  std::promise<std::error_code> failure;
  auto onFailure = [&](std::error_code ec) { failure.set_value(ec); };
  std::future<std::error_code> served = std::async(std::launch::async, [&] { return srv.run(h, onFailure); });

  const testing::connection client(port);
  ASSERT_TRUE(client.ok());
  auto heard = failure.get_future();
  ASSERT_EQ(heard.wait_for(10s), std::future_status::ready) << "the fault went unnoticed: the service is deaf";
  EXPECT_EQ(heard.get(), std::errc::not_enough_memory);
  srv.shutdown(1s);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), std::errc::not_enough_memory) << "run() reports the loop's failure";
  EXPECT_TRUE(srv.finished());
}

}  // namespace
}  // namespace dirgate::net
