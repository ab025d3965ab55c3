// How every endpoint answers: JSON answers, the fixed error codes and the mapping of file-system
// failures to them.
#pragma once

#include <string_view>
#include <system_error>

#include "net/http.h"

namespace dirgate {

// Sets Content-Type to application/json, sends the status and writes the document and one line feed.
void writeJSON(net::responseWriter& w, int status, std::string_view document);
// Answers with the body {"error": code}.
void writeError(net::responseWriter& w, int status, std::string_view code);
// Answers a file-system failure: ENOENT 404 not_found; EACCES/EPERM 422 permission_denied; ENOTDIR,
// ELOOP, ENAMETOOLONG 422 not_a_directory, symlink_loop, name_too_long; anything else 500 io_error.
void writeFsError(net::responseWriter& w, std::error_code ec);

}  // namespace dirgate
