// How endpoints read their requests: the body limits, the two body decodings, and the resolution of the
// decoded client path that most endpoints begin with. Each returns nothing after it has answered 400.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_read.h"
#include "dirgate/paths.h"
#include "net/http.h"

namespace dirgate {

// Request-body limits in bytes: the route table and the handlers read them from here.
constexpr std::size_t strictBodyLimit = 8192;    // list and stat
constexpr std::size_t projectBodyLimit = 8192;   // ensure_project and cleanup_project
constexpr std::size_t keepaliveBodyLimit = 4096;

// The strict decoding: at most 8192 body bytes, unknown keys fail, an empty or blank body leaves the
// fields at their defaults, only whitespace may follow the value. Returns false after answering 400.
bool decodeBody(net::responseWriter& w, const net::request& r, std::span<const base::json::field> fields);
// The plain decoding: at most limit body bytes, unknown keys skipped, an empty body fails, nothing after
// the first value is examined. Returns false after answering 400.
bool decodePlain(net::responseWriter& w, const net::request& r, std::span<const base::json::field> fields,
                 std::size_t limit);

// Returns whether the body bytes read so far settle the plain decoding: they hold a complete first value,
// or they already fail it in a way that no further byte can mend (malformed JSON, a top-level value that
// is neither an object nor null, nesting too deep). Either way the plain decoding of these bytes then
// has the outcome it would have on the whole body. False while the body is empty or ends inside the
// value; a wrong member type alone is found only once the value is complete. The server's reader stops
// at the endpoint's limit in any case. Pure; any thread.
bool plainBodyEnough(std::string_view body);

// Returns both forms of the client path (homePath); answers 400 invalid_path and returns nothing when
// homePath rejects it.
std::optional<resolvedPath> resolveOrAnswer(net::responseWriter& w, const std::string& home,
                                            std::string_view clientPath);

}  // namespace dirgate
