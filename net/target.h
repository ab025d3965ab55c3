// What a request line's target and Host field must look like before a request reaches the application.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dirgate::net {

// Returns the target in the form the application routes on: "*", or a path with its query. An
// absolute-form target ("http://host/path?q") gives its path and query, "/" when the path is empty.
// nullopt for anything else, and for a path with a malformed %XX escape.
std::optional<std::string> originTarget(std::string_view target);

// Returns the authority of an absolute-form target ("host:port" of "http://host:port/path"), which for
// the server stands in place of the Host field; the empty text for any other target. Only the scheme is
// checked: whether the rest is acceptable is originTarget's call.
std::string_view targetAuthority(std::string_view target);

// True when value may stand in a Host field: nothing at all, or a host name, IPv4 address or bracketed
// IPv6 literal with an optional numeric port. The characters of names and literals are checked, not
// their inner structure.
bool validHost(std::string_view value);

}  // namespace dirgate::net
