// What a session needs of its stream beyond reading and writing, for the TCP socket the server serves
// on and for the in-memory stream that tests and the fuzzer drive a session with. Includes Boost.Asio and
// Beast's test stream: only the server's own files, its tests and the fuzzer include it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>

namespace dirgate::net::detail {

template <class Stream>
struct transport;

template <>
struct transport<boost::asio::ip::tcp::socket> {
  using socket = boost::asio::ip::tcp::socket;

  static void prepare(socket& s) {
    boost::system::error_code ignored;
    s.non_blocking(true, ignored);  // so that tryRead never waits
  }
  // Reads what has arrived, without waiting; 0 when nothing has or the read failed (the next
  // asynchronous read reports the failure).
  static std::size_t tryRead(socket& s, boost::asio::mutable_buffer b) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(b, ec);
    return ec ? 0 : n;
  }
  static std::size_t pending(socket& s) {
    boost::system::error_code ignored;
    return s.available(ignored);
  }
  // Waits until bytes arrive without holding a buffer meanwhile, then takes them; false when the
  // connection ended or the wait was cancelled.
  static boost::asio::awaitable<bool> awaitReadable(socket& s, boost::beast::flat_buffer& buffer) {
    auto [ec] = co_await s.async_wait(socket::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)buffer;
    co_return !ec;
  }
  static void cancel(socket& s) {
    boost::system::error_code ignored;
    s.cancel(ignored);
  }
  static void shutdownSend(socket& s) {
    boost::system::error_code ignored;
    s.shutdown(socket::shutdown_send, ignored);
  }
  static void close(socket& s) {
    boost::system::error_code ignored;
    s.close(ignored);
  }
};

// The in-memory stream knows no waiting without a read and no half-close: it reads a little while idle,
// and cancelling a wait closes it, which ends the session as a closed socket would.
template <>
struct transport<boost::beast::test::stream> {
  using stream = boost::beast::test::stream;

  static void prepare(stream&) {}
  static std::size_t tryRead(stream& s, boost::asio::mutable_buffer b) {
    if (s.buffer().size() == 0) return 0;  // a read now would block
    boost::system::error_code ec;
    const std::size_t n = s.read_some(b, ec);
    return ec ? 0 : n;
  }
  static std::size_t pending(stream& s) { return s.buffer().size(); }
  static boost::asio::awaitable<bool> awaitReadable(stream& s, boost::beast::flat_buffer& buffer) {
    auto [ec, n] = co_await s.async_read_some(buffer.prepare(512), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    co_return !ec;
  }
  static void cancel(stream& s) { s.close(); }
  static void shutdownSend(stream&) {}
  static void close(stream& s) { s.close(); }
};

}  // namespace dirgate::net::detail
