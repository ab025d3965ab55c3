// The request and response types that handlers see; the server fills and sends them, and nothing else
// of the transport reaches a handler.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dirgate::net {

struct header {
  std::string name;
  std::string value;
};

// One request as parsed from the wire. The body holds at most the byte limit that the handler asked for
// when it saw the head; bytes past that limit are never read into it.
struct request {
  std::string method;   // exactly as sent, letter case included
  std::string target;   // the request target as sent: path and query
  // The authority of an absolute-form target ("http://AUTHORITY/path"), which stands in place of Host;
  // empty for the origin form.
  std::string authority;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<header> headers;
  std::string body;
  bool bodyFailed = false;  // the connection failed while the body was being read

  // Returns the first value of the named header, matched without regard to ASCII letter case, or the
  // empty text when the request has none.
  std::string_view headerValue(std::string_view name) const;
  std::string_view path() const;   // the target up to the first '?'
  std::string_view query() const;  // the target after the first '?', without it; empty when none
};

// Collects one answer: a status, headers and body bytes. The server sends it after the handler returns,
// so a handler can be tested by reading back what it wrote.
class responseWriter {
 public:
  // Sets a header, replacing every earlier value of the same name (ASCII letter case ignored).
  void setHeader(std::string_view name, std::string_view value);
  // Sends the status; later calls are ignored, as the first status is already on its way.
  void writeHeader(int status);
  // Appends body bytes; sends status 200 first when no status was sent.
  void write(std::string_view bytes);

  // Forgets the answer, keeping the memory for the next one, header texts included.
  void reset() {
    status_ = 0;
    count_ = 0;
    body_.clear();
  }

  int status() const { return status_; }
  std::span<const header> headers() const { return {headers_.data(), count_}; }
  std::string_view headerValue(std::string_view name) const;
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::vector<header> headers_;  // the first count_ are the answer's; the rest are kept for their memory
  std::size_t count_ = 0;
  std::string body_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace dirgate::net
