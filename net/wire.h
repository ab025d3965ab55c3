// Answers as bytes on the wire: the status line, the headers the server adds and the body, written by
// hand because the answers are small and built in one piece (a generic serializer cost a third of the
// time of a GET /health).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/http.h"

namespace dirgate::net {

// Returns the whole answer to req: status (200 when none was sent), the writer's headers but any
// Connection header, Date, Content-Length when the writer set none and the status allows a body, and
// "Connection: close" when keep is false ("keep-alive" for HTTP/1.0 when it is true). HEAD answers
// carry no body bytes.
// out is cleared first, and keeps its capacity from one answer to the next.
void serializeAnswer(std::string& out, const request& req, const responseWriter& w, bool keep, std::string_view date);

// Returns the head of an answer that the server gives without a handler (400, 431): no body, and the
// connection closes after it.
std::string closingAnswer(int status, std::string_view date);

// The Date header's text for the current second, made once per second. One thread per object.
class dateText {
 public:
  const std::string& now();

 private:
  std::chrono::sys_seconds second_{};
  std::string text_;
};

}  // namespace dirgate::net
