// A record of the answers that the test client reads, for the check of the service against its API
// description (doc/openapi.yaml, checked by tests/openapi_check.py). Off unless DIRGATE_ANSWER_LOG names
// a file; then every answer is appended there as one JSON line, with the request line it answers.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace dirgate::testing {

struct response;

// One per connection. Both calls return at once while the record is off.
class answerLog {
 public:
  // Notes the request lines among the bytes that the connection sends, in their order.
  void sent(std::string_view bytes);
  // Appends the answer with the oldest request line that has no answer yet, or with none when the
  // client sent nothing recognisable as one; headOnly marks an answer read without its body.
  void received(const response& r, bool headOnly);

 private:
  std::mutex mu_;  // guards requests_ and tail_: a test may send on one thread while it reads on another
  std::deque<std::string> requests_;  // "METHOD TARGET"
  std::string tail_;                  // what was sent after the last line end
};

}  // namespace dirgate::testing
