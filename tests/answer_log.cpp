#include "tests/answer_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tests/service.h"

namespace dirgate::testing {
namespace {

const char* logPath() {
  static const char* path = [] {
    const char* p = std::getenv("DIRGATE_ANSWER_LOG");
    return p != nullptr && *p != '\0' ? p : nullptr;
  }();
  return path;
}

// "METHOD TARGET" when the line ends in a request line. A pipelined request follows the previous body
// directly, so the line may start with body bytes; the method is the run of capitals before the target.
std::optional<std::string> requestLine(std::string_view line) {
  constexpr std::string_view version = " HTTP/";
  const std::size_t n = line.size();
  if (n < version.size() + 3 || line.substr(n - version.size() - 3, version.size()) != version) return std::nullopt;
  if (!std::isdigit(static_cast<unsigned char>(line[n - 3])) || line[n - 2] != '.' ||
      !std::isdigit(static_cast<unsigned char>(line[n - 1])))
    return std::nullopt;
  const std::string_view rest = line.substr(0, n - version.size() - 3);
  const std::size_t space = rest.rfind(' ');
  if (space == std::string_view::npos || space + 1 == rest.size()) return std::nullopt;
  std::size_t start = space;
  while (start > 0 && rest[start - 1] >= 'A' && rest[start - 1] <= 'Z') --start;
  if (start == space) return std::nullopt;
  return std::string(rest.substr(start));
}

// A JSON string that keeps every byte: those outside printable ASCII are written as \u00XX, so the
// reader gets the bytes back by encoding the text as Latin-1.
void appendBytes(std::string& out, std::string_view bytes) {
  out += '"';
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7f || ch == '"' || ch == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

void answerLog::sent(std::string_view bytes) {
  if (logPath() == nullptr) return;
  std::scoped_lock lock(mu_);
  tail_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = tail_.find("\r\n", start)) != std::string::npos; start = end + 2)
    if (auto line = requestLine(std::string_view(tail_).substr(start, end - start))) requests_.push_back(*line);
  tail_.erase(0, start);
  // A request line is short; a body of megabytes without a line end need not be kept whole.
  constexpr std::size_t keep = 8192;
  if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
}

void answerLog::received(const response& r, bool headOnly) {
  const char* path = logPath();
  if (path == nullptr) return;
  std::string request;
  {
    std::scoped_lock lock(mu_);
    if (!requests_.empty()) {
      request = std::move(requests_.front());
      requests_.pop_front();
    }
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string line = "{\"test\":";
  appendBytes(line, test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "");
  line += ",\"request\":";
  if (request.empty()) line += "null";
  else appendBytes(line, request);
  line += ",\"head_only\":";
  line += headOnly ? "true" : "false";
  line += ",\"status\":" + std::to_string(r.status) + ",\"headers\":[";
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    line += i == 0 ? "[" : ",[";
    appendBytes(line, r.headers[i].first);
    line += ',';
    appendBytes(line, r.headers[i].second);
    line += ']';
  }
  line += "],\"body\":";
  appendBytes(line, r.body);
  line += "}\n";
  // One write per line on a file opened for appending: lines from the tests that ctest runs side by
  // side, and from threads of one test, never interleave.
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open the answer log " << path;
    return;
  }
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    ADD_FAILURE() << "cannot write the answer log " << path;
  ::close(fd);
}

}  // namespace dirgate::testing
