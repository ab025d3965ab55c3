/*
 * Each error answer funnels down one path: writeFsError picks a status and a fixed code,
 * writeError wraps the code in an object, and writeJSON sends it. Each call writes a complete
 * answer, so a handler calls one of them once and then returns.
 */
#include "dirgate/respond.h"

#include <cerrno>

#include "base/json_write.h"

namespace dirgate {

void writeJSON(net::responseWriter& w, int status, std::string_view document) {
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(document);
  w.write("\n");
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
  // A zero code lands here too, so callers pass only real failures.
  writeError(w, 500, "io_error");
}

}  // namespace dirgate
