#include "dirgate/respond.h"

#include <cerrno>

#include "base/json_write.h"

namespace dirgate {

void writeJSON(net::responseWriter& w, int status, std::string_view document) {
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(status);
  std::string body;
  body.reserve(document.size() + 1);
  body += document;
  body += '\n';
  w.write(body);
}

void writeError(net::responseWriter& w, int status, std::string_view code) {
  base::json::writer doc;
  doc.beginObject().key("error").string(code).endObject();
  writeJSON(w, status, doc.str());
}

void writeFsError(net::responseWriter& w, std::error_code ec) {
  // Classified by number only: std::errc compares equal across the system and generic categories.
  if (ec == std::errc::no_such_file_or_directory) return writeError(w, 404, "not_found");
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return writeError(w, 422, "permission_denied");
  if (ec == std::errc::not_a_directory) return writeError(w, 422, "not_a_directory");
  if (ec == std::errc::too_many_symbolic_link_levels) return writeError(w, 422, "symlink_loop");
  if (ec == std::errc::filename_too_long) return writeError(w, 422, "name_too_long");
  writeError(w, 500, "io_error");
}

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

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
    if (!isJSONSpace(in[i])) {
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

}  // namespace dirgate
