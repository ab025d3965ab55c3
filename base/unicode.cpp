#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/ascii.h"
#include "base/utf8.h"

namespace base {
namespace {

struct caseRun {
  char32_t first, last;
  std::int32_t delta;
  char32_t stride;
};

#include "base/unicode_tables.inc"

template <std::size_t n>
char32_t lookup(const caseRun (&table)[n], char32_t c) {
  // The last run that starts at or before c is the only one that can hold it, since runs are disjoint.
  const caseRun* it = std::upper_bound(std::begin(table), std::end(table), c,
                                       [](char32_t v, const caseRun& r) { return v < r.first; });
  if (it == std::begin(table)) return c;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->delta);
}

bool isASCII(char c) { return static_cast<unsigned char>(c) < 0x80; }

}  // namespace

char32_t simpleLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return lookup(lowerTable, c);
}

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return lookup(foldTable, c);
}

std::string lowerUTF8(std::string_view s) {
  // Folder names are nearly always ASCII: copy the name whole and lower it in place, so such a name costs
  // one allocation and one pass, without the decoder or the table search. At the first other byte the
  // copy is cut there and the rest goes code point by code point.
  std::string out(s);
  std::size_t i = 0;
  for (; i < out.size() && isASCII(out[i]); ++i) out[i] = asciiLower(out[i]);
  if (i == s.size()) return out;
  out.resize(i);
  while (i < s.size()) {
    if (isASCII(s[i])) {
      out += asciiLower(s[i++]);
      continue;
    }
    const std::size_t start = i;
    const char32_t r = decodeRune(s, i);
    const char32_t lower = simpleLower(r);
    if (lower == r && r != replacementChar) {
      out.append(s, start, i - start);
    } else {
      appendRune(out, lower);
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isASCII(a[i]) && isASCII(b[j])) {
      if (asciiLower(a[i]) != asciiLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    if (simpleFold(decodeRune(a, i)) != simpleFold(decodeRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace base
