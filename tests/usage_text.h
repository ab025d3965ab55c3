// The usage listing exactly as -help must write it, written out by hand once for every test and fuzz
// target that compares against it: deriving it from the option table would let a wrong table pass.
#pragma once

#include <string_view>

namespace dirgate::testing {

inline constexpr std::string_view expectedUsage =
    "Usage of dirgate:\n"
    "  -hold-max-minutes int\n"
    "    \thow long a keep-alive hold lasts unless renewed (default 60)\n"
    "  -idle-minutes int\n"
    "    \texit after this many minutes without API activity or a keep-alive hold (0 disables) (default 10)\n"
    "  -insecure\n"
    "    \tserve without requiring SERVICE_PROXY_CHILD_TOKEN (local development only)\n"
    "  -max-entries int\n"
    "    \tmost folders returned by one list request (default 100)\n"
    "  -port int\n"
    "    \tloopback port to listen on\n";

}  // namespace dirgate::testing
