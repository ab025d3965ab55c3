// What every fuzz target shares: a failed invariant ends the run with a message the log keeps.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace fuzzing {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// True when no byte of s had to be replaced by U+FFFD (an encoded U+FFFD is fine).
inline bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (base::decodeRune(s, i) == base::replacementChar && i - start == 1) return false;
  }
  return true;
}

}  // namespace fuzzing
