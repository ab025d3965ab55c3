#include "dirgate/decode.h"

#include <utility>

#include "dirgate/respond.h"

namespace dirgate {

namespace {

std::string_view limited(const net::request& r, std::size_t limit) {
  return std::string_view(r.body).substr(0, limit);
}

}  // namespace

bool decodeBody(net::responseWriter& w, const net::request& r, std::span<const base::json::field> fields) {
  if (r.bodyFailed) {
    writeError(w, 400, "invalid_request");
    return false;
  }
  const std::string_view in = limited(r, strictBodyLimit);
  auto end = base::json::decode(in, fields, base::json::unknownKeys::reject);
  if (!end) {
    if (end.error() == base::json::decodeError::noValue) return true;
    writeError(w, 400, "invalid_request");
    return false;
  }
  for (std::size_t i = *end; i < in.size(); ++i) {
    if (!base::json::isJSONSpace(in[i])) {
      writeError(w, 400, "invalid_request");
      return false;
    }
  }
  return true;
}

bool decodePlain(net::responseWriter& w, const net::request& r, std::span<const base::json::field> fields,
                 std::size_t limit) {
  auto end = r.bodyFailed ? base::result<std::size_t, base::json::decodeError>(
                                base::unexpected{base::json::decodeError::syntax})
                          : base::json::decode(limited(r, limit), fields, base::json::unknownKeys::skip);
  if (!end) {
    writeError(w, 400, "invalid_request");
    return false;
  }
  return true;
}

bool plainBodyEnough(std::string_view body) {
  // Without fields every member is only checked for form: that is all the reader needs in order to see
  // where the first value ends. A member of the wrong type fails the decoding too, but only the
  // endpoint's fields know; waiting for the end of the value costs nothing more than that.
  auto end = base::json::decode(body, {}, base::json::unknownKeys::skip);
  if (end) return true;
  return end.error() != base::json::decodeError::noValue && end.error() != base::json::decodeError::incomplete;
}

std::optional<resolvedPath> resolveOrAnswer(net::responseWriter& w, const std::string& home,
                                            std::string_view clientPath) {
  auto resolved = homePath(home, clientPath);
  if (!resolved) {
    writeError(w, 400, "invalid_path");
    return std::nullopt;
  }
  return std::move(*resolved);
}

}  // namespace dirgate
