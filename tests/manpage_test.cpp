// The manual page against the built binary: the page's OPTIONS entries must say what `dirgate -help`
// says (name, argument type, text, default), and the page must render without warnings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "tests/service.h"

#ifndef DIRGATE_MANPAGE
#error "DIRGATE_MANPAGE must name doc/dirgate.1"
#endif

extern char** environ;

namespace dirgate::testing {
namespace {

struct optionDoc {
  std::string type;  // the argument type, "int"; empty for a boolean option
  std::string text;  // the help text without its default clause
  std::string def;   // what the default clause shows; empty when there is none
};
using optionDocs = std::map<std::string, optionDoc>;

// Splits "TEXT (default VALUE)" at its last default clause.
optionDoc describe(std::string_view type, std::string_view full) {
  optionDoc d{std::string(type), std::string(full), {}};
  constexpr std::string_view clause = " (default ";
  const std::size_t at = full.rfind(clause);
  if (at != std::string_view::npos && full.back() == ')') {
    d.text = std::string(full.substr(0, at));
    d.def = std::string(full.substr(at + clause.size(), full.size() - 1 - at - clause.size()));
  }
  return d;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return out;
}

// Splits "NAME TYPE" at its first blank.
std::pair<std::string_view, std::string_view> nameAndType(std::string_view tag) {
  const std::size_t sp = tag.find(' ');
  if (sp == std::string_view::npos) return {tag, {}};
  return {tag.substr(0, sp), tag.substr(sp + 1)};
}

// Reads the usage listing that opens what -help writes: "Usage of dirgate:", then per option the line
// "  -NAME[ TYPE]" and the line "    \tTEXT". It ends at the first other line (the log line).
base::result<optionDocs, std::string> parseUsage(std::string_view out) {
  const std::vector<std::string_view> ls = lines(out);
  if (ls.empty() || ls[0] != "Usage of dirgate:") return base::unexpected{std::string("no usage header")};
  optionDocs docs;
  for (std::size_t i = 1; i < ls.size() && ls[i].starts_with("  -"); i += 2) {
    if (i + 1 == ls.size() || !ls[i + 1].starts_with("    \t"))
      return base::unexpected{"no help text after: " + std::string(ls[i])};
    auto [name, type] = nameAndType(ls[i].substr(3));
    docs[std::string(name)] = describe(type, ls[i + 1].substr(5));
  }
  return docs;
}

// Turns the escapes of one roff text piece into plain text. Escapes it does not know are an error,
// so that the page cannot hide a difference behind one.
base::result<std::string, std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return base::unexpected{"backslash at the end of: " + std::string(s)};
    switch (s[i]) {
      case '-': out += '-'; break;
      case 'e':
      case '\\': out += '\\'; break;
      case ' ': out += ' '; break;
      case '&':
      case '%': break;
      case 'f':  // font change: \fB, \f(CW, \f[CR]
        if (i + 1 < s.size() && s[i + 1] == '(') {
          i += 3;
        } else if (i + 1 < s.size() && s[i + 1] == '[') {
          i = s.find(']', i);
          if (i == std::string_view::npos) return base::unexpected{"unclosed font escape in: " + std::string(s)};
        } else {
          ++i;
        }
        break;
      case '(':
        if (s.substr(i + 1, 2) == "aq") {
          out += '\'';
        } else if (s.substr(i + 1, 2) == "dq") {
          out += '"';
        } else {
          return base::unexpected{"unknown escape in: " + std::string(s)};
        }
        i += 2;
        break;
      default: return base::unexpected{"unknown escape in: " + std::string(s)};
    }
  }
  return out;
}

// Returns the plain text of one line of the page: a text line, or a font request (.B, .I and the
// alternating ones such as .BI), whose arguments may be double-quoted.
base::result<std::string, std::string> lineText(std::string_view line) {
  if (!line.starts_with('.')) return unescape(line);
  const std::size_t sp = line.find(' ');
  const std::string_view request = line.substr(1, sp == std::string_view::npos ? std::string_view::npos : sp - 1);
  const bool alternating = request.size() == 2 && std::string_view("BIR").find(request[0]) != std::string_view::npos &&
                           std::string_view("BIR").find(request[1]) != std::string_view::npos;
  if (request != "B" && request != "I" && !alternating)
    return base::unexpected{"unexpected request: " + std::string(line)};
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (rest[i] == '"') {
      for (++i; i < rest.size(); ++i) {
        if (rest[i] == '"' && i + 1 < rest.size() && rest[i + 1] == '"') {
          arg += '"';
          ++i;
        } else if (rest[i] == '"') {
          ++i;
          break;
        } else {
          arg += rest[i];
        }
      }
    } else {
      for (; i < rest.size() && rest[i] != ' '; ++i) {
        arg += rest[i];
        if (rest[i] == '\\' && i + 1 < rest.size()) arg += rest[++i];
      }
    }
    auto plain = unescape(arg);
    if (!plain) return plain;
    args.push_back(*plain);
  }
  std::string out;
  for (const std::string& a : args) {
    if (!alternating && !out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Reads the OPTIONS section of the page: each .TP entry's tag "--NAME[ TYPE]" (one or two dashes) and
// the first paragraph after it. Later paragraphs of an entry (.IP) are free prose.
base::result<optionDocs, std::string> parsePageOptions(std::string_view page) {
  std::vector<std::string_view> ls;
  bool inOptions = false;
  for (std::string_view l : lines(page)) {
    if (l.starts_with(".\\\"")) continue;
    if (l.starts_with(".SH")) {
      inOptions = l == ".SH OPTIONS";
      continue;
    }
    if (inOptions) ls.push_back(l);
  }
  if (ls.empty()) return base::unexpected{std::string("no OPTIONS section")};
  optionDocs docs;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (ls[i] != ".TP") continue;
    if (++i == ls.size()) return base::unexpected{std::string(".TP without a tag")};
    auto tag = lineText(ls[i]);
    if (!tag) return base::unexpected{tag.error()};
    std::string_view t = *tag;
    if (!t.starts_with('-')) return base::unexpected{"tag is not an option: " + *tag};
    t.remove_prefix(t.starts_with("--") ? 2 : 1);
    std::string text;
    while (i + 1 < ls.size() && !ls[i + 1].starts_with('.') && !ls[i + 1].starts_with('\'')) {
      auto piece = lineText(ls[++i]);
      if (!piece) return base::unexpected{piece.error()};
      if (!text.empty()) text += ' ';
      text += *piece;
    }
    auto [name, type] = nameAndType(t);
    if (docs.contains(std::string(name))) return base::unexpected{"option listed twice: " + std::string(name)};
    docs[std::string(name)] = describe(type, text);
  }
  return docs;
}

// Returns one message per difference between the listing and the page.
std::vector<std::string> differences(const optionDocs& usage, const optionDocs& page) {
  std::vector<std::string> out;
  for (const auto& [name, u] : usage) {
    auto p = page.find(name);
    if (p == page.end()) {
      out.push_back("-" + name + " is missing from the page");
      continue;
    }
    if (u.type != p->second.type)
      out.push_back("-" + name + " argument: listing \"" + u.type + "\", page \"" + p->second.type + "\"");
    if (u.text != p->second.text)
      out.push_back("-" + name + " text: listing \"" + u.text + "\", page \"" + p->second.text + "\"");
    if (u.def != p->second.def)
      out.push_back("-" + name + " default: listing \"" + u.def + "\", page \"" + p->second.def + "\"");
  }
  for (const auto& [name, p] : page)
    if (!usage.contains(name)) out.push_back("-" + name + " is on the page but not in the listing");
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

optionDocs usageOfBinary() {
  finished f = runToEnd({"-help"}, {});
  EXPECT_EQ(f.status.code, 2) << f.err;
  auto usage = parseUsage(f.err);
  EXPECT_TRUE(usage) << usage.error() << "\n" << f.err;
  return usage ? *usage : optionDocs{};
}

TEST(manPage, optionsMatchTheUsageListing) {
  const optionDocs usage = usageOfBinary();
  ASSERT_FALSE(usage.empty());
  auto page = parsePageOptions(readFile(DIRGATE_MANPAGE));
  ASSERT_TRUE(page) << page.error();
  for (const std::string& d : differences(usage, *page)) ADD_FAILURE() << d;
}

// The comparison must notice each kind of drift, on either side.
TEST(manPage, comparisonNoticesDrift) {
  const optionDocs usage = usageOfBinary();
  ASSERT_FALSE(usage.empty());
  const std::string page = readFile(DIRGATE_MANPAGE);
  const std::size_t options = page.find("\n.SH OPTIONS\n");
  ASSERT_NE(options, std::string::npos);

  struct row {
    std::string_view what, from, to;
    std::vector<std::string_view> expected;  // a fragment of each difference the change must raise
  };
  const row rows[] = {
      {"another default", "unless renewed (default 60)", "unless renewed (default 61)", {"-hold-max-minutes default"}},
      {"another text", "\nloopback port to listen on\n", "\nport to listen on\n", {"-port text"}},
      {"no argument type", ".BI \\-\\-max\\-entries \" int\"", ".B \\-\\-max\\-entries", {"-max-entries argument"}},
      {"a default the listing lacks", "(local development only)\n", "(local development only) (default true)\n",
       {"-insecure default"}},
      {"a renamed option", ".B \\-\\-insecure\n", ".B \\-\\-insecured\n",
       {"-insecure is missing", "-insecured is on the page"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string drifted = page;
    const std::size_t at = drifted.find(r.from, options);
    ASSERT_NE(at, std::string::npos);
    drifted.replace(at, r.from.size(), r.to);
    auto parsed = parsePageOptions(drifted);
    ASSERT_TRUE(parsed) << parsed.error();
    const std::vector<std::string> found = differences(usage, *parsed);
    EXPECT_EQ(found.size(), r.expected.size());
    for (std::string_view e : r.expected) {
      bool seen = false;
      for (const std::string& d : found) seen = seen || d.find(e) != std::string::npos;
      EXPECT_TRUE(seen) << e;
    }
  }
}

struct toolRun {
  int code = -1;  // exit code, or -1 when the tool did not exit by itself
  std::string out, err;
};

// Runs a program found on PATH with the given environment, stdin empty, and collects both output
// streams; a run longer than the timeout is killed.
toolRun runTool(const std::vector<std::string>& args, const std::vector<std::string>& env,
                std::chrono::seconds timeout = std::chrono::seconds(60)) {
  toolRun r;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<std::string> argStore = args, envStore = env;
  std::vector<char*> argv, envp;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ADD_FAILURE() << "cannot start " << args[0];
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!timedOut && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  EXPECT_FALSE(timedOut) << args[0] << " did not finish";
  return r;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

TEST(manPage, rendersWithoutWarnings) {
  if (!onPath("man")) GTEST_SKIP() << "man is not installed (Debian packages man-db and groff-base)";
  const char* path = std::getenv("PATH");
  const toolRun r = runTool({"man", "--warnings", "-l", "-E", "UTF-8", DIRGATE_MANPAGE},
                            {"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "MANWIDTH=80", "LC_ALL=C.UTF-8",
                             "MANPAGER=cat", "PAGER=cat"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");

  // The rendering holds the sections a reader looks for, and no line is wider than the page.
  for (std::string_view heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "HTTP API", "LOGGING",
                                   "EXIT STATUS", "RUNNING UNDER A SUPERVISOR", "SECURITY"})
    EXPECT_NE(r.out.find(std::string("\n").append(heading).append("\n")), std::string::npos) << heading;
  for (std::string_view l : lines(r.out)) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < l.size(); ++columns) base::decodeRune(l, i);
    EXPECT_LE(columns, 80u) << l;
  }
}

}  // namespace
}  // namespace dirgate::testing
