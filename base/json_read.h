// The JSON reader: decodes the first JSON value of a request body into a flat record of text, true/false and
// optional integer fields, with case-insensitive keys and one U+FFFD per invalid UTF-8 byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace base::json {

// Where a member's value goes: a JSON text, true/false, or an integer that null makes absent.
using destination = std::variant<std::string*, bool*, std::optional<std::int64_t>*>;

// One field of the record: the JSON key that selects it and its destination.
struct field {
  std::string_view key;
  destination dest;
};

// What a member whose key selects no field does: fail the decoding, or be read, checked and dropped.
enum class unknownKeys { reject, skip };

enum class decodeError {
  noValue,     // the input is empty or holds only whitespace
  syntax,      // malformed JSON: no input that follows can make it well-formed
  incomplete,  // the input ends inside the value, which more input could still complete
  wrongType,   // a top-level value other than an object or null, or a member value its field cannot take
  unknownKey,  // a key that selects no field, under unknownKeys::reject
  tooDeep,     // arrays and objects nested more than maxDepth levels, the top-level object included
};

inline constexpr std::size_t maxDepth = 10000;

// Returns whether c is JSON white space: space, tab, carriage return or line feed.
constexpr bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes the first JSON value of `in`, after leading whitespace (space, tab, CR, LF), into `fields`, and
// returns the index just past that value; what follows it is not examined. The value must be an object or
// null; null changes no field. A member key selects the field whose key equals it, failing that the first
// field whose key equals it under simple case folding; of repeated keys the last one wins. A member null
// leaves text and true/false fields unchanged and makes an integer absent. An integer must be written
// without fraction or exponent and fit in 64 signed bits. Texts decode escapes (\u0000 gives a NUL byte),
// join surrogate pairs and turn each unpaired surrogate escape and each invalid UTF-8 byte into U+FFFD.
// Fails with the decodeError kinds above; after a failure, fields may hold values decoded before it.
// Nesting is handled without recursion, so any input is safe on a small stack.
result<std::size_t, decodeError> decode(std::string_view in, std::span<const field> fields, unknownKeys unknown);

}  // namespace base::json
