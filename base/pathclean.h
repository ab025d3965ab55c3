// Lexical cleaning of slash-separated paths; touches no file system and resolves no links.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns the shortest lexically equivalent path: runs of slashes become one, "." elements go, ".." goes
// together with the element before it that is not itself "..", a ".." right after the root is dropped,
// a leading ".." of a relative path stays, a trailing slash goes unless the path is "/", and an empty
// result becomes ".". Only '/' separates elements; every other byte, NUL included, is element text.
std::string cleanPath(std::string_view p);

// Returns the path without its last element, cleaned; the parent of "/" is "/", of "a" is ".".
std::string parentPath(std::string_view p);

}  // namespace base
