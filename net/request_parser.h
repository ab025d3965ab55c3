// Beast's HTTP/1 request parser, with the request record as its storage: the request line and every
// field go straight into the record the handlers see, and body bytes into whatever buffer the session
// hands it. Beast's own message type would keep a second copy of the head, one heap node per field,
// made and freed for every request. Includes Boost.Beast: only the server's own files include it.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "net/http.h"

namespace dirgate::net::detail {

class requestParser final : public boost::beast::http::basic_parser<true> {
  using field = boost::beast::http::field;
  using error_code = boost::beast::error_code;
  using sv = boost::beast::string_view;

 public:
  // The record and the target keep the memory of the last request they held; what that request
  // brought is forgotten.
  requestParser(request& into, std::string& rawTarget) : req_(into), target_(rawTarget) {
    target_.clear();
    req_.method.clear();
    req_.target.clear();
    req_.authority.clear();
    req_.body.clear();
    req_.bodyFailed = false;
  }

  // The request target exactly as sent; the record's target is what the server makes of it.
  std::string_view target() const { return target_; }
  bool hasTransferEncoding() const { return transferEncoding_; }

  // Body bytes go to [data, data + size) until it is full; bodyRoom() tells how much of it is left.
  void bodyInto(char* data, std::size_t size) {
    body_ = data;
    room_ = size;
  }
  std::size_t bodyRoom() const { return room_; }

 private:
  void on_request_impl(boost::beast::http::verb, sv method, sv target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, sv, int, error_code&) override {}

  void on_field_impl(field name, sv nameText, sv value, error_code&) override {
    // Trailer fields come with the body, after the handler has seen the head: they are framing only.
    if (is_header_done()) return;
    if (fields_ == req_.headers.size()) req_.headers.emplace_back();
    header& h = req_.headers[fields_++];
    h.name.assign(nameText.data(), nameText.size());
    // Blanks around a value are not part of it.
    std::size_t first = 0, last = value.size();
    while (first < last && (value[first] == ' ' || value[first] == '\t')) ++first;
    while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t')) --last;
    h.value.assign(value.data() + first, last - first);
    transferEncoding_ = transferEncoding_ || name == field::transfer_encoding;
  }

  void on_header_impl(error_code&) override { req_.headers.resize(fields_); }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(sv body, error_code& ec) override { return take(body, ec); }

  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override { return take(body, ec); }

  void on_finish_impl(error_code&) override {}

  // Copies what fits; the parser stops with need_buffer when the buffer is full.
  std::size_t take(sv body, error_code& ec) {
    const std::size_t n = std::min(body.size(), room_);
    if (n > 0) std::memcpy(body_, body.data(), n);
    body_ += n;
    room_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  request& req_;
  std::string& target_;
  std::size_t fields_ = 0;
  bool transferEncoding_ = false;
  char* body_ = nullptr;
  std::size_t room_ = 0;
};

// Whether the client asked to keep the connection: its first Connection field names keep-alive under
// HTTP/1.0, and does not name close under HTTP/1.1.
inline bool wantsKeepAlive(const request& req) {
  const std::string_view connection = req.headerValue("Connection");
  boost::beast::http::token_list tokens{boost::beast::string_view(connection.data(), connection.size())};
  if (req.version < 11) return tokens.exists("keep-alive");
  return !tokens.exists("close");
}

}  // namespace dirgate::net::detail
