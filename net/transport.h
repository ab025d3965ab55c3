// What a session needs of its stream beyond reading and writing, for the TCP socket the server serves
// on and for the in-memory stream that tests and the fuzzer drive a session with. Includes Boost.Asio and
// Beast's test stream: only the server's own files, its tests and the fuzzer include it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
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
  // Writes what the socket takes now, without waiting; 0 when it takes nothing or the write failed (the
  // asynchronous write of the rest reports the failure).
  static std::size_t tryWrite(socket& s, boost::asio::const_buffer b) {
    boost::system::error_code ec;
    const std::size_t n = s.write_some(b, ec);
    return ec ? 0 : n;
  }
  static std::size_t pending(socket& s) {
    boost::system::error_code ignored;
    return s.available(ignored);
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

// The in-memory stream knows no half-close, and cancelling a read closes it, which ends the session as a
// closed socket would.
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
  static std::size_t tryWrite(stream& s, boost::asio::const_buffer b) {
    boost::system::error_code ec;
    const std::size_t n = s.write_some(b, ec);
    return ec ? 0 : n;
  }
  static std::size_t pending(stream& s) { return s.buffer().size(); }
  static void cancel(stream& s) { s.close(); }
  static void shutdownSend(stream&) {}
  static void close(stream& s) { s.close(); }
};

}  // namespace dirgate::net::detail
