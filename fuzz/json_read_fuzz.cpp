// Fuzzes the JSON reader. Besides not crashing, it must agree with Boost.JSON, used here as an independent
// parser, on which object bodies are well-formed and on what their members put into a small record, and it
// must keep its own promises: the value ends where it says, no cut of it decodes, decoded texts are valid
// UTF-8 and survive a trip through the writer, and rejecting unknown keys only ever adds that one failure.
#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "fuzz/support.h"

namespace {

using fuzzing::validUTF8;

using base::json::decodeError;
using base::json::unknownKeys;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

struct record {
  std::string path;
  bool hold = false;
  std::optional<std::int64_t> offset;
  std::string kind;

  bool operator==(const record&) const = default;
};

std::vector<base::json::field> fieldsOf(record& r) {
  return {{"path", &r.path}, {"hold", &r.hold}, {"offset", &r.offset}, {"kind", &r.kind}};
}

struct outcome {
  base::result<std::size_t, decodeError> res;
  record rec;
};

outcome run(std::string_view in, unknownKeys unknown) {
  record r;
  auto res = base::json::decode(in, fieldsOf(r), unknown);
  return {res, std::move(r)};
}

// One member of the top-level object as Boost.JSON reports it.
struct member {
  enum class kindOf { text, boolean, null, integer, otherNumber, container };
  std::string key{};
  kindOf kind = kindOf::null;
  std::string text{};
  bool b = false;
  std::int64_t i = 0;
};

// Records the members of the top-level object; deeper values only move the depth.
struct oracle {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  using ec = boost::json::error_code;
  using sv = boost::json::string_view;

  int depth = 0;
  std::vector<member> members;
  std::string part;

  void value(member::kindOf k) {
    if (depth == 1) members.back().kind = k;
  }
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { value(member::kindOf::container); ++depth; return true; }
  bool on_array_end(std::size_t, ec&) { --depth; return true; }
  bool on_object_begin(ec&) { value(member::kindOf::container); ++depth; return true; }
  bool on_object_end(std::size_t, ec&) { --depth; return true; }
  bool on_string_part(sv s, std::size_t, ec&) { part.append(s.data(), s.size()); return true; }
  bool on_string(sv s, std::size_t, ec&) {
    part.append(s.data(), s.size());
    if (depth == 1) {
      value(member::kindOf::text);
      members.back().text = part;
    }
    part.clear();
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec&) { part.append(s.data(), s.size()); return true; }
  bool on_key(sv s, std::size_t, ec&) {
    part.append(s.data(), s.size());
    if (depth == 1) members.push_back({.key = part});
    part.clear();
    return true;
  }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t v, sv, ec&) {
    value(member::kindOf::integer);
    if (depth == 1) members.back().i = v;
    return true;
  }
  bool on_uint64(std::uint64_t, sv, ec&) { value(member::kindOf::otherNumber); return true; }
  bool on_double(double, sv, ec&) { value(member::kindOf::otherNumber); return true; }
  bool on_bool(bool v, ec&) {
    value(member::kindOf::boolean);
    if (depth == 1) members.back().b = v;
    return true;
  }
  bool on_null(ec&) { value(member::kindOf::null); return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

// Boost.JSON keeps invalid bytes as they are; the reader turns each into U+FFFD.
std::string sanitize(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) base::appendRune(out, base::decodeRune(s, i));
  return out;
}

bool onlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Boost.JSON rejects unpaired surrogate escapes, which the reader turns into U+FFFD; such inputs are not
// compared. The test is coarse (an escaped backslash before "ud800" also counts), which only skips more.
bool hasSurrogateEscape(std::string_view s) {
  for (std::size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 1)) {
    if (i + 3 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// What the reader should produce for the members Boost.JSON saw, or nullopt for a wrong-type failure.
std::optional<record> expected(const std::vector<member>& members) {
  static const std::string_view keys[] = {"path", "hold", "offset", "kind"};
  record want;
  for (const member& m : members) {
    const std::string key = sanitize(m.key);
    int f = -1;
    for (int k = 0; k < 4 && f < 0; ++k) {
      if (keys[k] == key) f = k;
    }
    for (int k = 0; k < 4 && f < 0; ++k) {
      if (base::equalFold(keys[k], key)) f = k;
    }
    if (f < 0 || m.kind == member::kindOf::null) {
      if (f == 2) want.offset.reset();
      continue;
    }
    switch (f) {
      case 0:
      case 3:
        if (m.kind != member::kindOf::text) return std::nullopt;
        (f == 0 ? want.path : want.kind) = sanitize(m.text);
        break;
      case 1:
        if (m.kind != member::kindOf::boolean) return std::nullopt;
        want.hold = m.b;
        break;
      case 2:
        if (m.kind != member::kindOf::integer) return std::nullopt;
        want.offset = m.i;
        break;
    }
  }
  return want;
}

void compareWithBoost(std::string_view in, const outcome& ours) {
  const std::size_t first = in.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || in[first] != '{' || hasSurrogateEscape(in)) return;

  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = base::json::maxDepth;
  boost::json::basic_parser<oracle> p(opt);
  boost::json::error_code ec;
  const std::size_t used = p.write_some(false, in.data(), in.size(), ec);
  // The reader accepts any exponent in a skipped number; Boost.JSON gives up on very long ones.
  if (ec == boost::json::error::exponent_overflow) return;
  // With no fields every member is skipped, so only well-formedness decides.
  const auto bare = base::json::decode(in, {}, unknownKeys::skip);
  if (!bare.has_value() && bare.error() == decodeError::tooDeep) return;
  check(bare.has_value() == !ec, "acceptance differs from Boost.JSON");
  if (ec) {
    check(!ours.res.has_value() && ours.res.error() != decodeError::noValue, "accepted what Boost.JSON rejects");
    return;
  }
  check(*bare <= used && onlySpace(in.substr(*bare, used - *bare)), "the value ends elsewhere than in Boost.JSON");

  const std::optional<record> want = expected(p.handler().members);
  if (!want) {
    check(!ours.res.has_value() && ours.res.error() == decodeError::wrongType, "missed a wrong member type");
    return;
  }
  check(ours.res.has_value(), "rejected a well-formed body with suitable members");
  check(*ours.res == *bare, "the schema changed where the value ends");
  check(ours.rec == *want, "decoded values differ from Boost.JSON's");
}

void checkOwnInvariants(std::string_view in, const outcome& skip, const outcome& reject, const std::uint8_t* data,
                        std::size_t size) {
  if (reject.res.has_value()) {
    check(skip.res.has_value() && *skip.res == *reject.res && skip.rec == reject.rec, "reject and skip disagree");
  } else if (reject.res.error() != decodeError::unknownKey) {
    check(!skip.res.has_value() && skip.res.error() == reject.res.error(), "reject and skip fail differently");
  }
  if (!skip.res.has_value()) {
    check((skip.res.error() == decodeError::noValue) == onlySpace(in), "noValue for input that is not empty");
    return;
  }

  const std::size_t n = *skip.res;
  check(n > 0 && n <= in.size(), "consumed count out of bounds");
  const outcome exact = run(in.substr(0, n), unknownKeys::skip);
  check(exact.res.has_value() && *exact.res == n && exact.rec == skip.rec, "the value alone decodes differently");
  for (std::size_t cut : {n - 1, (data[0] | std::size_t{data[size - 1]} << 8) % n}) {
    const outcome part = run(in.substr(0, cut), unknownKeys::skip);
    check(!part.res.has_value(), "a cut-off value decoded");
    check(part.res.error() == (onlySpace(in.substr(0, cut)) ? decodeError::noValue : decodeError::incomplete),
          "a cut-off value failed with an unexpected kind");
  }

  for (const std::string* text : {&skip.rec.path, &skip.rec.kind}) {
    check(validUTF8(*text), "decoded text is not valid UTF-8");
    std::string doc = "{\"path\":";
    base::json::appendString(doc, *text, true);
    doc += '}';
    const outcome again = run(doc, unknownKeys::reject);
    check(again.res.has_value() && again.rec.path == *text, "text does not survive the writer and reader");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const outcome skip = run(in, unknownKeys::skip);
  const outcome reject = run(in, unknownKeys::reject);
  checkOwnInvariants(in, skip, reject, data, size);
  compareWithBoost(in, skip);
  return 0;
}
