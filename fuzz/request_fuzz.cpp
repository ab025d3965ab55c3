// Fuzzes the road of a request from raw bytes to the answer, in memory: the bytes one connection carries
// go through the server's own session over an in-memory stream, and each request through the application's
// front handler (then the endpoint, with its body) over a small home folder made at start-up. The first input byte
// picks whether a token is configured and the page size of listings; the rest is the connection's bytes,
// any number of requests. Every request whose head arrives must get exactly one well-formed answer; a
// request without the right token, or without a token configured one that a page of another site sent,
// gets 403 and nothing else (no body read, no activity, no file change); any other never gets 403; JSON
// answers parse, errors carry a known code, echoed paths stay relative; only the project endpoints change
// the home folder, and each success of theirs logs one line.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/pathclean.h"
#include "dirgate/api.h"
#include "dirgate/config.h"
#include "dirgate/idle.h"
#include "dirgate/project.h"
#include "net/http.h"
#include "net/router.h"
#include "net/target.h"
#include "net/server.h"
#include "net/session.h"
#include "net/test_clock.h"
#include "slogger/slogger.h"
#include "fuzz/support.h"

namespace {

using fuzzing::check;

namespace http = boost::beast::http;
using dirgate::net::request;
using dirgate::net::responseWriter;

constexpr std::string_view token = "s3cret";
constexpr std::string_view tokenHeader = "X-Service-Proxy-Child-Token";

// ---- The home folder: a few folders, a file, a marker and links, put back whenever a request changed it.

std::string home;

void makeBaseline() {
  for (const char* d : {"a", "a/b", "a/b/deep", "Proj", ".hidden", "\xc3\x9cn\xc3\xaf", "empty"})
    check(::mkdir((home + "/" + d).c_str(), 0755) == 0, "cannot make the home folder's contents");
  std::ofstream(home + "/file.txt") << "text\n";
  std::ofstream(home + "/Proj/Proj.Vesk") << dirgate::markerContents;
  check(::symlink("a", (home + "/link").c_str()) == 0, "cannot make a link");
  check(::symlink("missing", (home + "/dangling").c_str()) == 0, "cannot make a link");
  check(::symlink("loop", (home + "/loop").c_str()) == 0, "cannot make a link");
}

std::vector<std::string>* walked = nullptr;

int note(const char* path, const struct ::stat* st, int, struct FTW*) {
  const char type = S_ISDIR(st->st_mode) ? 'd' : S_ISLNK(st->st_mode) ? 'l' : S_ISREG(st->st_mode) ? 'f' : 'o';
  // A folder's size grows with the entries it ever held and does not shrink, so only files show theirs.
  walked->push_back(std::string(1, type) + " " + std::string(path).substr(home.size()) +
                    (type == 'd' ? std::string() : " " + std::to_string(st->st_size)));
  return 0;
}

// Every entry below the home folder with its type and size; symbolic links are not followed.
std::vector<std::string> snapshot() {
  std::vector<std::string> out;
  walked = &out;
  ::nftw(home.c_str(), note, 16, FTW_PHYS);
  walked = nullptr;
  std::sort(out.begin(), out.end());
  return out;
}

int removeOne(const char* path, const struct ::stat*, int, struct FTW* f) {
  if (f->level > 0) ::remove(path);
  return 0;
}

const std::vector<std::string>& baseline() {
  static const std::vector<std::string> b = snapshot();
  return b;
}

void restoreHome() {
  ::nftw(home.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  makeBaseline();
  check(snapshot() == baseline(), "the home folder could not be put back");
}

void removeHome() {
  ::nftw(home.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
  ::rmdir(home.c_str());
}

// A loopback name alone, or with the service's port; also what an absolute-form target names.
bool loopbackHost(std::string_view v) {
  using boost::beast::iequals;
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (iequals(v, name) || iequals(v, std::string(name) + ":8080")) return true;
  }
  return false;
}

// Whether a service without a token takes the request: nothing in it shows that a web page of another
// site sent it, by its Origin, its Sec-Fetch-Site or a Host name (or absolute-form authority) that is
// not the loopback's. The fuzzed service listens on port 8080.
bool fromThisMachine(const request& r) {
  using boost::beast::iequals;
  if (!r.authority.empty() && !loopbackHost(r.authority)) return false;
  for (const auto& f : r.headers) {
    const std::string_view name = f.name, v = f.value;
    if (iequals(name, "Origin") && !iequals(v, "http://127.0.0.1:8080") && !iequals(v, "http://localhost:8080"))
      return false;
    if (iequals(name, "Sec-Fetch-Site") && (iequals(v, "cross-site") || iequals(v, "same-site"))) return false;
    if (iequals(name, "Host") && !loopbackHost(v)) return false;
  }
  return true;
}

// ---- Checks on the answers.

bool relativeFolderPath(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() == '/' || p.back() == '/') return false;
  for (std::size_t from = 0;;) {
    const std::size_t slash = p.find('/', from);
    const std::string_view el = p.substr(from, slash - from);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

// Whether a is b or one of its parents, by whole elements; the empty path is the home folder.
bool isSelfOrAncestor(std::string_view a, std::string_view b) {
  return a.empty() || a == b || (b.starts_with(a) && b[a.size()] == '/');
}

bool knownError(int status, std::string_view code) {
  static const std::set<std::pair<int, std::string_view>> codes = {
      {400, "invalid_request"},
      {400, "invalid_path"},
      {400, "invalid_offset"},
      {400, "invalid_limit"},
      {400, "a project folder cannot be the home directory"},
      {400, "created_root must be the project folder or one of its parents"},
      {400, "path must be relative to the home directory"},
      {403, "forbidden"},
      {404, "not_found"},
      {422, "permission_denied"},
      {422, "not_a_directory"},
      {422, "symlink_loop"},
      {422, "name_too_long"},
      {429, "too_many_holds"},
      {500, "io_error"},
  };
  return codes.count({status, code}) == 1;
}

// Checks one JSON answer; returns whether it is the success of a project endpoint.
bool checkJSON(const responseWriter& w, std::int64_t maxEntries) {
  const std::string& body = w.body();
  check(!body.empty() && body.back() == '\n' && body.find('\n') == body.size() - 1,
        "a JSON answer is not one line ending in a line feed");
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = false;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(std::string_view(body).substr(0, body.size() - 1), ec, {}, opts);
  check(!ec, "a JSON answer does not parse as strict JSON");
  check(v.is_object(), "a JSON answer is not an object");
  const boost::json::object& o = v.as_object();
  if (w.status() != 200) {
    check(o.size() == 1 && o.contains("error") && o.at("error").is_string(),
          "an error answer is not the object with the single member error");
    check(knownError(w.status(), std::string_view(o.at("error").as_string())), "an unknown error code or status");
    return false;
  }
  // Paths that answers echo are relative folder paths, never anything outside the home folder; what a
  // project request made or removed lies on the way from the home folder to its project folder.
  auto relative = [](const boost::json::value& p) {
    return p.is_string() && relativeFolderPath(std::string_view(p.as_string()));
  };
  auto text = [](const boost::json::value& v) { return std::string_view(v.as_string()); };
  if (o.contains("path")) check(relative(o.at("path")), "an echoed path is not a relative folder path");
  if (o.contains("created_root")) {
    check(relative(o.at("created_root")), "the created root is not a relative folder path");
    check(isSelfOrAncestor(text(o.at("created_root")), text(o.at("path"))),
          "the created root is not the project folder or one of its parents");
  }
  if (o.contains("removed_dirs")) {
    for (const auto& d : o.at("removed_dirs").as_array()) {
      check(relative(d), "a removed folder is not a relative folder path");
      check(isSelfOrAncestor(text(d), text(o.at("path"))), "a removed folder is not on the way to the project");
    }
  }
  if (o.contains("entries")) {
    const auto& entries = o.at("entries").as_array();
    check(static_cast<std::int64_t>(entries.size()) <= maxEntries, "a page longer than the maximum");
    for (const auto& e : entries) check(relative(e.as_object().at("path")), "a listed path is not relative");
  }
  if (o.contains("holds")) {
    const boost::json::value& n = o.at("holds");
    check(n.is_int64() && n.as_int64() >= 0 && static_cast<std::size_t>(n.as_int64()) <= dirgate::maxHolds,
          "a hold count that is not a number up to the size of the hold table");
  }
  return o.contains("created_dir") || o.contains("removed_dirs");
}

void checkHeaders(const responseWriter& w) {
  for (const auto& h : w.headers()) {
    check(!h.name.empty() && h.name.find_first_of(std::string_view(":\r\n\0 ", 5)) == std::string::npos,
          "a header name that does not fit on the wire");
    check(h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
          "a header value that would break the answer apart");
  }
}

// Checks an answer of the front handler; returns whether it is the success of a project endpoint.
bool checkAnswer(const responseWriter& w, const request& r, bool authorized, std::int64_t maxEntries) {
  const int s = w.status();
  check(s != 0, "the handler wrote no answer");
  checkHeaders(w);
  if (!authorized) {
    check(s == 403 && w.body() == "{\"error\":\"forbidden\"}\n" && w.headerValue("Content-Type") == "application/json",
          "a request to refuse got an answer other than 403 forbidden");
    return false;
  }
  check(s != 403, "a request to serve was refused");
  if (w.headerValue("Content-Type") == "application/json") return checkJSON(w, maxEntries);
  switch (s) {
    case 307:
      check(w.headerValue("Location").starts_with('/'), "a redirect without a rooted Location");
      break;
    case 400:
      check(r.target == "*" && w.body().empty(), "a 400 without JSON that is not the answer to the target *");
      break;
    case 404:
      check(w.body() == "404 page not found\n", "a 404 with another body");
      break;
    case 405:
      check(w.body() == "Method Not Allowed\n" && !w.headerValue("Allow").empty(), "a 405 without Allow or its body");
      break;
    default:
      check(false, "an answer that is neither JSON nor one of the router's");
  }
  return false;
}

// Set DIRGATE_FUZZ_VERBOSE to see each request and its answer, when running the target on single inputs.
// The tracker's clock: a counter, so that a request's effect on the tracker shows as a change of it.
std::atomic<std::int64_t> ticks{0};

dirgate::monoClock::time_point tick() {
  return dirgate::monoClock::time_point(std::chrono::nanoseconds(++ticks));
}

const bool verbose = std::getenv("DIRGATE_FUZZ_VERBOSE") != nullptr;

// What the observer remembers of the request whose head the front handler has just seen.
struct observed {
  bool authorized = false;
  std::size_t bodyLimit = 0;
};

struct connectionState {
  std::int64_t maxEntries;
  std::string configuredToken;
  observed current;
  int projectSuccesses = 0;
  bool projectServed = false;
};

const dirgate::net::router& projectRoutes() {
  static const dirgate::net::router r = [] {
    dirgate::net::router rt;
    rt.add("POST", "/v1/ensure_project", 0);
    rt.add("POST", "/v1/cleanup_project", 1);
    return rt;
  }();
  return r;
}

void show(const request& req, const responseWriter& w) {
  if (!verbose) return;
  std::fprintf(stderr, "%s %s (body %zu bytes%s) -> %d %s", req.method.c_str(), req.target.c_str(), req.body.size(),
               req.bodyFailed ? ", cut off" : "", w.status(), w.body().c_str());
  if (w.body().empty() || w.body().back() != '\n') std::fputc('\n', stderr);
}

// The application's handler with the checks around it: the session calls it exactly as the server does.
// Endpoints run on the session's worker threads, one at a time per connection, so the state needs no lock
// beyond the order the session imposes.
std::shared_ptr<const dirgate::net::handler> observing(std::shared_ptr<const dirgate::net::handler> real,
                                                       connectionState& c) {
  auto h = std::make_shared<dirgate::net::handler>();
  h->front = [real, &c](responseWriter& w, const request& req) {
    const bool authorized =
        c.configuredToken.empty() ? fromThisMachine(req) : req.headerValue(tokenHeader) == c.configuredToken;
    const std::int64_t before = ticks;  // the tracker reads its clock only when it records activity
    dirgate::net::decision d = real->front(w, req);
    check((ticks != before) == authorized, "activity recorded for other than the authorized requests");
    if (!authorized) check(d.answered && d.close, "a request without the right token was not answered at its head and closed");
    c.current = {authorized, d.bodyLimit};
    if (d.answered) {
      show(req, w);
      if (checkAnswer(w, req, authorized, c.maxEntries)) ++c.projectSuccesses;
    }
    if (authorized && projectRoutes().find(req).kind == dirgate::net::router::outcome::matched) c.projectServed = true;
    return d;
  };
  h->serve = [real, &c](std::size_t endpoint, responseWriter& w, const request& req) {
    check(c.current.authorized, "an endpoint ran for a request without the right token");
    check(req.body.size() <= c.current.bodyLimit, "more body bytes than the endpoint's limit");
    real->serve(endpoint, w, req);
    show(req, w);
    if (checkAnswer(w, req, true, c.maxEntries)) ++c.projectSuccesses;
    if (c.current.bodyLimit > 0 && req.bodyFailed) {
      check(w.status() == 400 && w.body() == "{\"error\":\"invalid_request\"}\n",
            "a body cut off by the connection was not answered invalid_request");
    }
  };
  h->failure = [real](responseWriter& w) {
    real->failure(w);
    check(false, "an endpoint failed to run or threw");
  };
  return h;
}

// Serves the bytes as one connection through the server's own session, the client closing its side
// after the last byte. Deadlines run on a clock that never moves: the input's end, not time, ends it.
void serveConnection(std::shared_ptr<const dirgate::net::handler> h, std::string_view bytes) {
  using stream = boost::beast::test::stream;
  using fuzzSession = dirgate::net::detail::session<stream, dirgate::net::manualTimer>;
  boost::asio::io_context ioc;
  stream server(ioc), client(ioc);
  server.connect(client);
  client.write_some(boost::asio::buffer(bytes.data(), bytes.size()));
  client.close();
  dirgate::net::detail::hub hb(dirgate::net::serverOptions{}, std::move(h));
  auto s = std::make_shared<fuzzSession>(std::move(server), hb);
  s->open();
  boost::asio::co_spawn(ioc, fuzzSession::run(std::move(s)), boost::asio::detached);
  ioc.run();
  check(hb.connections().empty(), "the session outlived its connection");
  check(hb.headBytes() == 0, "head bytes still charged after the connection ended");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  pattern += "/dirgate-fuzz-home-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr, "cannot make the home folder");
  home = base::cleanPath(pattern);
  makeBaseline();
  baseline();
  std::atexit(removeHome);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  dirgate::config cfg{};
  cfg.port = 8080;
  cfg.home = home;
  cfg.childToken = data[0] & 1 ? std::string() : std::string(token);
  cfg.insecure = cfg.childToken.empty();
  static const std::int64_t pageSizes[] = {100, 1, 2, 3};
  cfg.maxEntries = pageSizes[(data[0] >> 1) & 3];
  cfg.idle = std::chrono::minutes(10);
  cfg.holdMax = std::chrono::minutes(60);

  std::ostringstream log;
  auto act = dirgate::newActivity(cfg.holdMax, tick);
  const std::string configuredToken = cfg.childToken;
  auto a = std::make_shared<const dirgate::api>(std::move(cfg), slogger::New(log, slogger::levelInfo, "dirgate"), act);
  const std::shared_ptr<const dirgate::net::handler> h = a->routes();

  connectionState c{a->cfg.maxEntries, configuredToken};
  serveConnection(observing(h, c), std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  const std::string lines = log.str();
  check(static_cast<int>(std::count(lines.begin(), lines.end(), '\n')) == c.projectSuccesses,
        "not one log line per successful project request");
  check(lines.empty() || lines.back() == '\n', "a log line without its line feed");
  if (snapshot() != baseline()) {
    check(c.projectServed, "a request other than a project one changed the home folder");
    restoreHome();
  }
  return 0;
}
