// Unicode simple case mapping and folding by code point, for case-insensitive JSON keys and name prefixes.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns the simple lower-case mapping of c (one code point to one), or c itself when it has none.
char32_t simpleLower(char32_t c);

// Returns the simple case folding of c (statuses C and S), or c itself when it has none.
char32_t simpleFold(char32_t c);

// Returns s with every code point replaced by its simple lower-case mapping. Each byte that is not part of
// valid UTF-8 counts as U+FFFD and comes out as its three bytes EF BF BD, so the result is valid UTF-8.
std::string lowerUTF8(std::string_view s);

// Returns whether a and b hold the same code points after simple case folding, compared one by one; each
// byte that is not part of valid UTF-8 counts as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace base
