// What the server's own files share about one connection: its stream, its buffer, its phase, and how a
// request body is read from it. Includes Boost.Beast, so only the server's .cpp files include it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <list>
#include <string>

#include "net/room.h"

namespace dirgate::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Coroutine rule for the server's files: g++ 12 miscompiles co_await inside braced initializers, on braced
// temporaries and next to capturing lambdas, so every awaited result goes to a named variable and every
// lambda handed to an awaited call is a named local first.
constexpr auto tupleAwait = asio::as_tuple(asio::use_awaitable);

using requestParser = http::request_parser<http::buffer_body>;

struct connection {
  // bufferMax bounds what the connection can make the server hold at once, whatever a client sends: a
  // request line, a header field, a chunk extension or a trailer that never ends stops there.
  connection(tcp::socket s, std::size_t bufferMax) : stream(std::move(s)), buffer(bufferMax) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  connectionPhase state;
  const requestParser* parser = nullptr;  // while a request head is being read
  std::list<connection*>::iterator entry;  // in the server's table while registered
  bool registered = false;
};

// How reading a body ended.
enum class bodyEnd {
  complete,   // the message's body is all read
  limit,      // the byte limit was reached and more body follows
  allowance,  // the wire allowance ran out first: the body is larger than the connection may carry
  broken,     // the connection failed, or the framing is malformed
  pending,    // without waiting: the rest of the body has not arrived yet
};

enum class waiting { yes, no };

// Reads the body of the request whose head p has parsed: appends at most limit body bytes to out, or
// discards every byte when out is null. Consumes at most `allowance` bytes from the wire, framing, chunk
// extensions and trailers included, and counts them off it; each read from the socket asks for no more
// than is left. Never reads past what it needs, so bytes of a pipelined request stay in the buffer.
// With waiting::no it takes only what has already arrived and ends with pending where it would wait.
asio::awaitable<bodyEnd> readBody(connection& c, requestParser& p, std::size_t limit, std::string* out,
                                  std::size_t& allowance, waiting wait = waiting::yes);

// Tells a client that sent "Expect: 100-continue" to go on; false when the write failed.
asio::awaitable<bool> sendContinue(connection& c);

// Reads what the socket holds without waiting, at most most bytes and within what the buffer may still
// take; false when nothing was there. A failure shows again on the next read, which reports it.
bool readAvailable(connection& c, std::size_t most = 4096);

}  // namespace dirgate::net::detail
