// The built binary with a relative HOME, which names a folder relative to the working folder the service
// was started in: a project is created and cleaned up there like anywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/service.h"
#include "tests/testutil.h"

namespace dirgate::testing {
namespace {

using strings = std::vector<std::string>;

TEST(relativeHome, createsAndCleansUpAProject) {
  tempHome h;
  h.dir("sub");
  const std::string parent = h.path().substr(0, h.path().rfind('/'));
  const std::string base = h.path().substr(parent.size() + 1);
  struct row {
    std::string cwd, home;
  };
  const row rows[] = {{h.path(), "."}, {parent, base}, {h.abs("sub"), ".."}, {h.abs("sub"), "./../sub/.."}};
  for (const row& c : rows) {
    SCOPED_TRACE("HOME=" + c.home);
    std::optional<service> s;
    {
      workingFolder started(c.cwd);
      s.emplace(c.home);
    }
    ASSERT_TRUE(s->started()) << s->proc().errText();
    auto made = s->post("/v1/ensure_project", R"({"path":"a/b","vesk":true})");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->body, R"({"path":"a/b","created_dir":true,"created_root":"a","created_vesk":true})"
                          "\n");
    EXPECT_EQ(names(h.abs("a/b")), strings{"b.Vesk"});
    auto cleaned = s->post("/v1/cleanup_project", R"({"path":"a/b","created_root":"a","vesk":true})");
    ASSERT_TRUE(cleaned);
    EXPECT_EQ(cleaned->body, R"({"path":"a/b","removed_vesk":true,"removed_dirs":["a/b","a"]})"
                             "\n");
    EXPECT_EQ(names(h.path()), strings{"sub"});
    EXPECT_EQ(s->stop()->code, 0);
  }
}

}  // namespace
}  // namespace dirgate::testing
