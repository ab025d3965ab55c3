// Method-and-path routing with the router's own answers: 400 for the target "*", 307 to the clean path,
// 405 with Allow, 404. Pure: it reads the request and writes to a responseWriter, nothing else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace dirgate::net {

class router {
 public:
  // Registers a route; id is handed back by find(). A GET route also serves HEAD.
  void add(std::string_view method, std::string_view path, std::size_t id);

  enum class outcome { matched, starTarget, redirect, methodNotAllowed, notFound };
  struct match {
    outcome kind = outcome::notFound;
    std::size_t id = 0;     // the matched route's id
    std::string location;   // redirect: the clean path with the query string; never "//" or "/\" first
    std::string allow;      // methodNotAllowed: the allowed methods, sorted, joined by ", "
  };

  // Decides what answers the request. Needs only the method and target.
  match find(const request& r) const;

 private:
  struct route {
    std::string method;
    std::string path;
    std::vector<std::string> elements;
    std::size_t id;
  };
  std::vector<route> routes_;
};

// Writes the router's own answer for any outcome but matched.
void writeRouterAnswer(responseWriter& w, const request& r, const router::match& m);

// Returns the path with its percent escapes decoded, element by element; false when an escape is malformed.
bool splitDecodedPath(std::string_view path, std::vector<std::string>& elements);

// Returns whether every percent sign of the path starts an escape of two hexadecimal digits.
bool validEscapes(std::string_view path);

// Returns the path in clean form: "." and ".." resolved, doubled slashes collapsed, a trailing slash kept.
std::string cleanRequestPath(std::string_view path);

}  // namespace dirgate::net
