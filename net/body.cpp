/*
 * Moves request body bytes from a connection's buffer through the parser into a caller's string,
 * reading the socket only when the parser cannot go on with what is buffered. The allowance is the
 * caller's own counter, lowered by what the parser consumes, so it carries over from one readBody
 * call to the next. Bytes the parser leaves stay in the connection's buffer.
 */
#include <algorithm>

#include "net/connection.h"

namespace dirgate::net::detail {

bool readAvailable(connection& c, std::size_t most) {
  // flat_buffer throws when prepare goes past max_size, so the size is cut to fit first.
  const std::size_t room = std::min(most, c.buffer.max_size() - c.buffer.size());
  if (room == 0) return false;
  boost::system::error_code ec;
  const std::size_t n = c.stream.socket().read_some(c.buffer.prepare(room), ec);
  if (ec) return false;
  c.buffer.commit(n);
  return n > 0;
}

asio::awaitable<bool> sendContinue(connection& c) {
  static constexpr char continueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(continueLine, sizeof continueLine - 1), tupleAwait);
  (void)n;
  co_return !ec;
}

asio::awaitable<bodyEnd> readBody(connection& c, requestParser& p, std::size_t limit, std::string* out,
                                  std::size_t& allowance, waiting wait) {
  char scratch[8192];
  for (;;) {
    if (p.is_done()) co_return bodyEnd::complete;
    // Tested after is_done, so a Content-Length body of exactly limit bytes ends as complete.
    // Getting past this line also keeps the subtraction from limit below from wrapping.
    if (out != nullptr && out->size() >= limit) co_return bodyEnd::limit;

    // The parser sees only what the allowance still covers, so a chunk line or trailer longer than
    // that can never complete.
    const std::size_t visible = std::min(c.buffer.size(), allowance);
    if (visible > 0) {
      auto& body = p.get().body();
      const std::size_t space = out != nullptr ? std::min(sizeof scratch, limit - out->size()) : sizeof scratch;
      body.data = scratch;
      body.size = space;
      boost::system::error_code ec;
      const std::size_t used = p.put(asio::buffer(c.buffer.data().data(), visible), ec);
      c.buffer.consume(used);
      allowance -= used;
      // The parser lowers body.size by what it writes into scratch: 8192 offered and 8000 left
      // means 192 body bytes.
      const std::size_t got = space - body.size;
      if (out != nullptr) out->append(scratch, got);
      if (ec && ec != http::error::need_more && ec != http::error::need_buffer) co_return bodyEnd::broken;
      // After need_more, another pass over the same bytes would get no further, so control falls
      // through to a read.
      if ((used > 0 || got > 0) && ec != http::error::need_more) continue;
    }

    // The parser needs bytes that are not here yet.
    if (c.buffer.size() >= allowance) co_return bodyEnd::allowance;
    // With 300 bytes of allowance and 100 buffered, at most 200 more are read.
    const std::size_t room = std::min({sizeof scratch, allowance - c.buffer.size(),
                                       c.buffer.max_size() - c.buffer.size()});
    if (room == 0) co_return bodyEnd::allowance;
    if (wait == waiting::no) {
      if (!readAvailable(c, room)) co_return bodyEnd::pending;
      continue;
    }
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(room), tupleAwait);
    if (ec) co_return bodyEnd::broken;
    c.buffer.commit(n);
  }
}

}  // namespace dirgate::net::detail
