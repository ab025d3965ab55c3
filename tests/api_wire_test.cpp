// Every answer of the API, each error code included, from the built binary over the wire. Besides
// holding the answers to their exact bytes, these exchanges give the check against doc/openapi.yaml an
// answer of every kind that the description documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

// One row of the tables below. The body is posted as it stands, so an empty string sends no JSON
// at all, and answer must be the whole expected body but for the line feed that expectAnswers
// adds.
struct exchange {
  std::string path, body;
  int status;
  std::string answer;  // without its closing line feed
};

// Posts the rows in order to the one service, so a row sees what earlier rows created, removed or
// held. ASSERT_TRUE leaves only this function: when no answer comes, the rest of the table is
// skipped but the calling test goes on. The other checks are EXPECTs, so one wrong answer does not
// hide the rows after it.
void expectAnswers(service& s, const std::vector<exchange>& rows) {
  for (const exchange& r : rows) {
    SCOPED_TRACE(r.path + " " + r.body);
    auto got = s.post(r.path, r.body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, r.status);
    EXPECT_EQ(got->body, r.answer + "\n");
    EXPECT_EQ(got->header("Content-Type"), "application/json");
  }
}

// A home with folders, a file, a link to a folder, a link loop and a dangling link.
void fill(const tempHome& home) {
  // marked.Vesk is made as a folder, not as a file, and the cleanup of marked with vesk set is
  // expected to fail with io_error. The capital in Beta matters to the order that the list rows
  // expect.
  for (const char* d : {"projects/alpha", "projects/Beta", "projects/gamma", "marked/marked.Vesk"}) home.dir(d);
  home.file("projects/notes.txt", "x");
  home.file("file.txt", "x");
  // The first argument is the link's text, the second its place. The text is resolved from the
  // folder that holds the link, so projects/link leads to projects/alpha and not to an alpha in
  // the home.
  home.symlink("alpha", "projects/link");
  // This link names itself, so following it cannot end; the rows for loop and loop/x expect
  // symlink_loop.
  home.symlink("loop", "loop");
  home.symlink("missing-target", "dangling");
}

// 300 bytes exceed the 255 that common Linux file systems take for one name, so the rows using it
// expect name_too_long and not not_found.
const std::string longName(300, 'n');

TEST(apiOverTheWire, listAndStat) {
  tempHome home;
  fill(home);
  // No row here lists more than two entries, so the cap of 3 cuts nothing; next_offset 2 in the
  // first row comes from its own limit of 2.
  service s(home.path(), {"--max-entries", "3"});
  ASSERT_TRUE(s.started()) << s.proc().errText();
  expectAnswers(s, {
      {"/v1/list", R"({"path":"projects","limit":2})", 200,
       R"({"path":"projects","entries":[{"name":"Beta","path":"projects/Beta","symlink":false},)"
       R"({"name":"alpha","path":"projects/alpha","symlink":false}],"next_offset":2})"},
      {"/v1/list", R"({"path":"~/projects/","offset":2})", 200,
       R"({"path":"projects","entries":[{"name":"gamma","path":"projects/gamma","symlink":false},)"
       R"({"name":"link","path":"projects/link","symlink":true}],"next_offset":null})"},
      {"/v1/list", R"({"prefix":"PRO"})", 200,
       R"({"path":"","entries":[{"name":"projects","path":"projects","symlink":false}],"next_offset":null})"},
      {"/v1/list", R"({"path":"projects","offset":9})", 200, R"({"path":"projects","entries":[],"next_offset":null})"},
      {"/v1/list", R"({"offset":-1,"limit":0})", 400, R"({"error":"invalid_offset"})"},
      {"/v1/list", R"({"limit":0})", 400, R"({"error":"invalid_limit"})"},
      {"/v1/list", R"({"path":"/etc"})", 400, R"({"error":"invalid_path"})"},
      {"/v1/list", R"({"path":"projects","depth":1})", 400, R"({"error":"invalid_request"})"},
      {"/v1/list", R"({"path":"missing"})", 404, R"({"error":"not_found"})"},
      {"/v1/list", R"({"path":"file.txt"})", 422, R"({"error":"not_a_directory"})"},
      {"/v1/list", R"({"path":"loop"})", 422, R"({"error":"symlink_loop"})"},
      {"/v1/list", R"({"path":")" + longName + R"("})", 422, R"({"error":"name_too_long"})"},
      {"/v1/list", R"({"path":"a\u0000b"})", 500, R"({"error":"io_error"})"},

      {"/v1/stat", R"({"path":"projects/link"})", 200,
       R"({"path":"projects/link","exists":true,"is_dir":true,"writable":true})"},
      {"/v1/stat", R"({"path":"projects/new/x"})", 200,
       R"({"path":"projects/new/x","exists":false,"is_dir":false,"writable":true})"},
      {"/v1/stat", R"({"path":"dangling"})", 200,
       R"({"path":"dangling","exists":false,"is_dir":false,"writable":false})"},
      {"/v1/stat", "", 200, R"({"path":"","exists":true,"is_dir":true,"writable":true})"},
      {"/v1/stat", R"({"path":"/etc"})", 400, R"({"error":"invalid_path"})"},
      {"/v1/stat", "[]", 400, R"({"error":"invalid_request"})"},
      {"/v1/stat", R"({"path":"file.txt/x"})", 422, R"({"error":"not_a_directory"})"},
      {"/v1/stat", R"({"path":"loop/x"})", 422, R"({"error":"symlink_loop"})"},
      {"/v1/stat", R"({"path":")" + longName + R"("})", 422, R"({"error":"name_too_long"})"},
      {"/v1/stat", R"({"path":"a\u0000"})", 500, R"({"error":"io_error"})"},
  });
}

TEST(apiOverTheWire, projectFolders) {
  tempHome home;
  fill(home);
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  // The order of the rows matters. The first creates work and work/p1, so the second finds both
  // and reports nothing created. The cleanup without vesk or created_root removes nothing, which
  // leaves the folder for the last row; that one removes the marker, then work/p1, then its parent
  // work. The refused cleanups before it must leave work/p1 alone too, or the last answer would
  // differ.
  expectAnswers(s, {
      {"/v1/ensure_project", R"({"path":"work/p1","vesk":true})", 200,
       R"({"path":"work/p1","created_dir":true,"created_root":"work","created_vesk":true})"},
      {"/v1/ensure_project", R"({"path":"work/p1/","vesk":true})", 200,
       R"({"path":"work/p1","created_dir":false,"created_root":"","created_vesk":false})"},
      {"/v1/ensure_project", R"({"path":"~"})", 400, R"({"error":"a project folder cannot be the home directory"})"},
      {"/v1/ensure_project", R"({"path":"/abs"})", 400, R"({"error":"invalid_path"})"},
      {"/v1/ensure_project", "", 400, R"({"error":"invalid_request"})"},
      {"/v1/ensure_project", R"({"path":"file.txt"})", 422, R"({"error":"not_a_directory"})"},
      {"/v1/ensure_project", R"({"path":"dangling"})", 500, R"({"error":"io_error"})"},

      {"/v1/cleanup_project", R"({"path":"/abs"})", 400, R"({"error":"path must be relative to the home directory"})"},
      {"/v1/cleanup_project", R"({"path":"work/p1","created_root":"projects"})", 400,
       R"({"error":"created_root must be the project folder or one of its parents"})"},
      {"/v1/cleanup_project", R"({"path":"."})", 400, R"({"error":"a project folder cannot be the home directory"})"},
      {"/v1/cleanup_project", "", 400, R"({"error":"invalid_request"})"},
      {"/v1/cleanup_project", R"({"path":"file.txt/p","vesk":true})", 422, R"({"error":"not_a_directory"})"},
      {"/v1/cleanup_project", R"({"path":"marked","vesk":true})", 500, R"({"error":"io_error"})"},
      {"/v1/cleanup_project", R"({"path":"work/p1"})", 200,
       R"({"path":"work/p1","removed_vesk":false,"removed_dirs":[]})"},
      {"/v1/cleanup_project", R"({"path":"work/p1","created_root":"work","vesk":true})", 200,
       R"({"path":"work/p1","removed_vesk":true,"removed_dirs":["work/p1","work"]})"},
  });
}

TEST(apiOverTheWire, keepaliveHolds) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  // A request without hold gives the hold back, so the count returns to 0. The loop below relies
  // on that, as it expects its first hold to be number 1. The refused rows, one of them with an id
  // of 129 characters, must not add to the count either.
  expectAnswers(s, {
      {"/v1/keepalive", R"({"id":"a","hold":true})", 200, R"({"holds":1})"},
      {"/v1/keepalive", R"({"id":"a"})", 200, R"({"holds":0})"},
      {"/v1/keepalive", "{}", 400, R"({"error":"invalid_request"})"},
      {"/v1/keepalive", R"({"id":")" + std::string(129, 'i') + R"("})", 400, R"({"error":"invalid_request"})"},
  });
  // Takes 64 holds under the separate ids h0 to h63. A wrong count ends the test at once, since
  // each later count would be wrong as well.
  for (int i = 0; i < 64; ++i) {
    auto r = s.post("/v1/keepalive", R"({"id":"h)" + std::to_string(i) + R"(","hold":true})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, "{\"holds\":" + std::to_string(i + 1) + "}\n");
  }
  // With 64 holds taken, a new id is refused, but h0 is already held, so asking for it again
  // succeeds and leaves the count at 64.
  expectAnswers(s, {
      {"/v1/keepalive", R"({"id":"one too many","hold":true})", 429, R"({"error":"too_many_holds"})"},
      {"/v1/keepalive", R"({"id":"h0","hold":true})", 200, R"({"holds":64})"},
  });
}

TEST(apiOverTheWire, everyOperationNeedsTheToken) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  for (const char* path : {"/v1/list", "/v1/stat", "/v1/ensure_project", "/v1/cleanup_project", "/v1/keepalive"}) {
    SCOPED_TRACE(path);
    // The same text goes to every operation, so it carries both a path and an id. The folder p is
    // also what the last check looks for.
    const std::string body = R"({"path":"p","id":"p"})";
    // Put together by hand because withToken would add the token, whose absence is the point here.
    auto got = s.request(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 403);
    EXPECT_EQ(got->body, "{\"error\":\"forbidden\"}\n");
  }
  // The home starts empty, so a folder p could only come from ensure_project acting before the
  // token was checked.
  EXPECT_NE(::access(home.abs("p").c_str(), F_OK), 0) << "a refused request created its folder";
}

// The router's text answers that each operation lists: the redirect of an unclean form of its path, and
// 405 for its path with another method; and the two operations of /health.
TEST(apiOverTheWire, routerAnswersOfEveryOperation) {
  tempHome home;
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  // An operation, a method that its path does not take, and the Allow value expected in the 405.
  struct route {
    std::string method, path, otherMethod, allow;
  };
  const std::vector<route> routes = {
      {"GET", "/health", "POST", "GET, HEAD"},
      {"HEAD", "/health", "PUT", "GET, HEAD"},
      {"POST", "/v1/list", "GET", "POST"},
      {"POST", "/v1/stat", "HEAD", "POST"},
      {"POST", "/v1/ensure_project", "PUT", "POST"},
      {"POST", "/v1/cleanup_project", "DELETE", "POST"},
      {"POST", "/v1/keepalive", "GET", "POST"},
  };
  for (const route& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path);
    const bool head = r.method == "HEAD";
    // Puts a dot segment in front and doubles the last slash: /v1/list becomes /./v1//list, and
    // /health becomes /.//health. Both clean up to r.path.
    const std::string unclean = "/." + r.path.substr(0, r.path.rfind('/')) + "/" + r.path.substr(r.path.rfind('/'));
    auto moved = s.request(withToken(r.method, unclean + "?q=1", "Content-Length: 0\r\n"), head);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 307);
    // The query must survive the redirect unchanged; only the path is cleaned.
    EXPECT_EQ(moved->header("Location"), r.path + "?q=1");

    // The other method may itself be HEAD, as for /v1/stat, and then the 405 comes without its
    // text. This is separate from head, which belongs to the operation's own method.
    const bool otherHead = r.otherMethod == "HEAD";
    auto other = s.request(withToken(r.otherMethod, r.path, "Content-Length: 0\r\n"), otherHead);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 405);
    EXPECT_EQ(other->header("Allow"), r.allow);
    EXPECT_EQ(other->body, otherHead ? "" : "Method Not Allowed\n");

    // GET /health and the POST operations get their 200 answers in other tests; the HEAD form is
    // asked for here.
    if (head) {
      auto got = s.request(withToken("HEAD", r.path), true);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "");
      EXPECT_EQ(got->header("Content-Type"), "application/json");
    }
  }
}

TEST(apiOverTheWire, permissionRefusals) {
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  tempHome home;
  home.dir("locked/inner");
  // Must follow the creation of locked/inner: with mode 0 nothing can be created or looked up
  // inside locked any more.
  home.chmod("locked", 0);
  service s(home.path());
  ASSERT_TRUE(s.started()) << s.proc().errText();
  expectAnswers(s, {
      {"/v1/list", R"({"path":"locked"})", 422, R"({"error":"permission_denied"})"},
      {"/v1/stat", R"({"path":"locked/inner"})", 422, R"({"error":"permission_denied"})"},
      {"/v1/ensure_project", R"({"path":"locked/inner/p"})", 422, R"({"error":"permission_denied"})"},
  });
}

}  // namespace
}  // namespace dirgate::testing
