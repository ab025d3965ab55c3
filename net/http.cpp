/*
 * Gives handlers header lookup and target splitting, and collects an answer in storage that the
 * next one can use again. Lookups return views into the strings of the request or writer, so they
 * hold only until those strings change. The writer refills header slots that reset left behind,
 * with count_ marking where the live ones end.
 */
#include "net/http.h"

#include <algorithm>

#include "base/ascii.h"

namespace dirgate::net {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // names are mostly sent as they are written here
  return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return base::asciiLower(x) == base::asciiLower(y);
         });
}

static std::string_view firstValue(std::span<const header> hs, std::string_view name) {
  for (const header& h : hs)
    if (equalsIgnoringCase(h.name, name)) return h.value;
  return {};
}

std::string_view request::headerValue(std::string_view name) const { return firstValue(headers, name); }

std::string_view request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view request::query() const {
  std::string_view t = target;
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

void responseWriter::setHeader(std::string_view name, std::string_view value) {
  const auto live = headers_.begin() + static_cast<std::ptrdiff_t>(count_);
  const auto kept = std::remove_if(headers_.begin(), live, [&](const header& h) { return equalsIgnoringCase(h.name, name); });
  // Kept headers move to the front in order and the new one goes after them: setting B on A, B, C
  // gives A, C, B.
  count_ = static_cast<std::size_t>(kept - headers_.begin());
  if (count_ == headers_.size()) headers_.emplace_back();
  headers_[count_].name.assign(name);
  headers_[count_].value.assign(value);
  ++count_;
}

void responseWriter::writeHeader(int status) {
  // 0 stands for no status yet, so the 200 that write passes on every call changes nothing once a
  // status is set.
  if (status_ == 0) status_ = status;
}

void responseWriter::write(std::string_view bytes) {
  writeHeader(200);
  body_ += bytes;
}

std::string_view responseWriter::headerValue(std::string_view name) const { return firstValue(headers(), name); }

}  // namespace dirgate::net
