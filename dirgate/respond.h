// How every endpoint answers and reads its body: JSON answers, the fixed error codes, the mapping of
// file-system failures, and the two body decodings.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>

#include "base/json_read.h"
#include "net/http.h"

namespace dirgate {

// Request-body limits in bytes: the route table and the handlers read them from here.
constexpr std::size_t strictBodyLimit = 8192;    // list and stat
constexpr std::size_t projectBodyLimit = 8192;   // ensure_project and cleanup_project
constexpr std::size_t keepaliveBodyLimit = 4096;

// Sets Content-Type to application/json, sends the status and writes the document and one line feed.
void writeJSON(net::responseWriter& w, int status, std::string_view document);
// Answers with the body {"error": code}.
void writeError(net::responseWriter& w, int status, std::string_view code);
// Answers a file-system failure: ENOENT 404 not_found; EACCES/EPERM 422 permission_denied; ENOTDIR,
// ELOOP, ENAMETOOLONG 422 not_a_directory, symlink_loop, name_too_long; anything else 500 io_error.
void writeFsError(net::responseWriter& w, std::error_code ec);

// The strict decoding: at most 8192 body bytes, unknown keys fail, an empty or blank body leaves the
// fields at their defaults, only whitespace may follow the value. Returns false after answering 400.
bool decodeBody(net::responseWriter& w, const net::request& r, std::span<const base::json::field> fields);
// The plain decoding: at most limit body bytes, unknown keys skipped, an empty body fails, nothing after
// the first value is examined. Returns false after answering 400.
bool decodePlain(net::responseWriter& w, const net::request& r, std::span<const base::json::field> fields,
                 std::size_t limit);

}  // namespace dirgate
