/*
 * Builds HTTP/1.1 answers by measuring the head, sizing the string to fit and copying the pieces
 * in through a moving pointer. The size functions and the put functions are pairs that must agree
 * byte for byte, as the copying checks no bounds. serializeAnswer serves handlers' answers and
 * appends the body after the head, while closingAnswer builds a fixed, bodyless head. Both take
 * the date as text, which dateText can supply from its cache.
 */
#include "net/wire.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace dirgate::net {
namespace {

// Returns the position after the copied bytes, so calls chain; the caller must have made room
// beforehand.
char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* putHeader(char* p, std::string_view name, std::string_view value) {
  p = put(p, name);
  p = put(p, ": ");
  p = put(p, value);
  return put(p, "\r\n");
}

// The 4 is the ": " and the line end: "Connection" with "close" takes 10 + 5 + 4 = 19 bytes.
constexpr std::size_t headerSize(std::string_view name, std::string_view value) { return name.size() + value.size() + 4; }

std::string_view reasonOf(unsigned status) {
  return boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
}

// 13 is "HTTP/1.1 " (9), three digits and a space; the 2 is the line end. For 200 with "OK" that
// makes 17.
std::size_t statusLineSize(unsigned status) { return 13 + reasonOf(status).size() + 2; }

char* putStatusLine(char* p, unsigned status) {
  p = put(p, "HTTP/1.1 ");
  *p++ = static_cast<char>('0' + status / 100 % 10);
  *p++ = static_cast<char>('0' + status / 10 % 10);
  *p++ = static_cast<char>('0' + status % 10);
  *p++ = ' ';
  p = put(p, reasonOf(status));
  return put(p, "\r\n");
}

}  // namespace

// Every answer goes through here: the head is measured first and then copied into place in one pass,
// so the string grows at most once and no piece is checked for room on its own.
void serializeAnswer(std::string& out, const request& req, const responseWriter& w, bool keep, std::string_view date) {
  const unsigned status = w.status() == 0 ? 200 : static_cast<unsigned>(w.status());
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  // The last 2 bytes are the empty line that ends the head. Any header written below must be
  // counted here too, or the copying runs past the string's end.
  std::size_t size = statusLineSize(status) + headerSize("Date", date) + 2;
  bool hasLength = false;
  for (const header& h : w.headers()) {
    size += headerSize(h.name, h.value);
    hasLength = hasLength || equalsIgnoringCase(h.name, "Content-Length");
  }
  char lengthDigits[24];
  std::string_view length;
  // A HEAD answer also gets the length of the body it leaves out. An empty body gives "0", so an
  // empty length below can only mean that no such header is to be added.
  if (!hasLength && bodyAllowed) {
    const auto end = std::to_chars(std::begin(lengthDigits), std::end(lengthDigits), w.body().size()).ptr;
    length = std::string_view(lengthDigits, static_cast<std::size_t>(end - lengthDigits));
    size += headerSize("Content-Length", length);
  }
  // HTTP/1.1 connections persist by default, so keeping one open needs no header.
  const std::string_view connection = !keep ? "close" : req.version == 10 ? "keep-alive" : "";
  if (!connection.empty()) size += headerSize("Connection", connection);

  out.clear();
  out.resize(size);
  char* p = putStatusLine(out.data(), status);
  for (const header& h : w.headers()) {
    if (equalsIgnoringCase(h.name, "Connection")) continue;  // the server's decision, from keep
    p = putHeader(p, h.name, h.value);
  }
  p = putHeader(p, "Date", date);
  if (!length.empty()) p = putHeader(p, "Content-Length", length);
  if (!connection.empty()) p = putHeader(p, "Connection", connection);
  p = put(p, "\r\n");
  out.resize(static_cast<std::size_t>(p - out.data()));  // less only when the writer set a Connection header
  if (bodyAllowed && req.method != "HEAD") out += w.body();
}

std::string closingAnswer(int status, std::string_view date) {
  const auto code = static_cast<unsigned>(status);
  std::string out(statusLineSize(code) + headerSize("Connection", "close") + headerSize("Date", date) +
                      headerSize("Content-Length", "0") + 2,
                  '\0');
  char* p = putStatusLine(out.data(), code);
  p = putHeader(p, "Connection", "close");
  p = putHeader(p, "Date", date);
  p = putHeader(p, "Content-Length", "0");
  put(p, "\r\n");
  return out;
}

// The reference is to the cached text, which a call in a later second overwrites. The check for
// empty text makes the first call format even if the clock reads the epoch, the initial value of
// second_.
const std::string& dateText::now() {
  using namespace std::chrono;
  const auto second = floor<seconds>(system_clock::now());
  if (second != second_ || text_.empty()) {
    // By hand from <chrono>'s calendar: gmtime_r and strftime would load the zone database.
    static constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Splits the time into a date and a time of day, both in UTC. 90061 seconds after the epoch is
    // day 1 with 3661 seconds left: "Fri, 02 Jan 1970 01:01:01 GMT".
    const auto day = floor<days>(second);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{second - day};
    char buf[64];
    // c_encoding counts from Sunday as 0, matching dayNames, but months count from 1, hence the
    // subtraction.
    const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                                dayNames[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                                monthNames[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                                static_cast<int>(tod.seconds().count()));
    text_.assign(buf, static_cast<std::size_t>(n));
    second_ = second;
  }
  return text_;
}

}  // namespace dirgate::net
