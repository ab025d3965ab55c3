#include "net/wire.h"

#include <boost/beast/http/status.hpp>
#include <cstdio>

namespace dirgate::net {
namespace {

void appendStatusLine(std::string& out, unsigned status) {
  const char code[4] = {static_cast<char>('0' + status / 100 % 10), static_cast<char>('0' + status / 10 % 10),
                        static_cast<char>('0' + status % 10), ' '};
  out += "HTTP/1.1 ";
  out.append(code, 4);
  out += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out += "\r\n";
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

void serializeAnswer(std::string& out, const request& req, const responseWriter& w, bool keep, std::string_view date) {
  const unsigned status = w.status() == 0 ? 200 : static_cast<unsigned>(w.status());
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  out.clear();
  out.reserve(160 + w.body().size());
  appendStatusLine(out, status);
  bool hasLength = false;
  for (const header& h : w.headers()) {
    if (equalsIgnoringCase(h.name, "Connection")) continue;  // the server's decision, from keep
    hasLength = hasLength || equalsIgnoringCase(h.name, "Content-Length");
    appendHeader(out, h.name, h.value);
  }
  appendHeader(out, "Date", date);
  if (!hasLength && bodyAllowed) appendHeader(out, "Content-Length", std::to_string(w.body().size()));
  if (!keep) {
    appendHeader(out, "Connection", "close");
  } else if (req.version == 10) {
    appendHeader(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  if (bodyAllowed && req.method != "HEAD") out += w.body();
}

std::string closingAnswer(int status, std::string_view date) {
  std::string out;
  appendStatusLine(out, static_cast<unsigned>(status));
  appendHeader(out, "Connection", "close");
  appendHeader(out, "Date", date);
  appendHeader(out, "Content-Length", "0");
  out += "\r\n";
  return out;
}

const std::string& dateText::now() {
  using namespace std::chrono;
  const auto second = floor<seconds>(system_clock::now());
  if (second != second_ || text_.empty()) {
    // By hand from <chrono>'s calendar: gmtime_r and strftime would load the zone database.
    static constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto day = floor<days>(second);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{second - day};
    char buf[64];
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
