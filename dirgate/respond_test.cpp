/*
 * Checks the status, headers and exact body that the answer functions leave in a
 * net::responseWriter, with no server involved. Each answer gets a fresh writer, so nothing
 * carries over between cases. Bodies are compared whole, so a change in spacing, escaping or the
 * closing line feed fails as well.
 */
#include "dirgate/respond.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

#include "net/http.h"

namespace dirgate {
namespace {

TEST(writeFsError, mapsErrnoToStatusAndCode) {
  struct row {
    int err;
    int status;
    std::string_view code;
  };
  // The rows from EEXIST on have no code of their own and must reach the fallback, as must 0,
  // which means no error at all.
  const row rows[] = {
      {ENOENT, 404, "not_found"},        {EACCES, 422, "permission_denied"}, {EPERM, 422, "permission_denied"},
      {ENOTDIR, 422, "not_a_directory"}, {ELOOP, 422, "symlink_loop"},       {ENAMETOOLONG, 422, "name_too_long"},
      {EEXIST, 500, "io_error"},         {EINVAL, 500, "io_error"},          {EIO, 500, "io_error"},
      {ENOSPC, 500, "io_error"},         {EROFS, 500, "io_error"},           {ENOTEMPTY, 500, "io_error"},
      {EISDIR, 500, "io_error"},         {0, 500, "io_error"},
  };
  for (const row& c : rows) {
    // An error_code equals another only within the same category, so a mapping that compared codes
    // rather than conditions would pass for one of these and fail for the other.
    for (const std::error_category* cat : {&std::system_category(), &std::generic_category()}) {
      SCOPED_TRACE(std::string(cat->name()) + " " + std::to_string(c.err));
      net::responseWriter w;
      writeFsError(w, std::error_code(c.err, *cat));
      EXPECT_EQ(w.status(), c.status);
      EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
      EXPECT_EQ(w.headers().size(), 1u);
      EXPECT_EQ(w.body(), "{\"error\":\"" + std::string(c.code) + "\"}\n");
    }
  }
}

// Only errno values count: a failure of another kind whose number happens to equal ENOENT or EPERM is no
// file-system failure.
TEST(writeFsError, ignoresNumbersOfOtherCategories) {
  const std::error_code others[] = {
      std::make_error_code(std::future_errc::promise_already_satisfied),  // 2, the number of ENOENT
      std::make_error_code(std::future_errc::future_already_retrieved),   // 1, the number of EPERM
      std::make_error_code(std::io_errc::stream),                         // 1
  };
  for (const std::error_code& ec : others) {
    SCOPED_TRACE(std::string(ec.category().name()) + " " + std::to_string(ec.value()));
    net::responseWriter w;
    writeFsError(w, ec);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "{\"error\":\"io_error\"}\n");
  }
}

TEST(writeJSON, replacesContentTypeAndEndsWithLineFeed) {
  net::responseWriter w;
  // The lower-case name must hit the same entry as writeJSON's Content-Type; otherwise two headers
  // would remain and the size check would fail.
  w.setHeader("content-type", "text/plain");
  writeJSON(w, 200, R"({"ok":true})");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().size(), 1u);
  EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"ok\":true}\n");
}

TEST(writeError, escapesTheCode) {
  net::responseWriter w;
  writeError(w, 400, "created_root must be the project folder or one of its parents");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"created_root must be the project folder or one of its parents\"}\n");

  net::responseWriter q;
  writeError(q, 400, "a \"quoted\" <code>");
  EXPECT_EQ(q.body(), "{\"error\":\"a \\\"quoted\\\" \\u003ccode\\u003e\"}\n");
}

}  // namespace
}  // namespace dirgate
