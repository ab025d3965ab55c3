#include "base/json_read.h"

#include <charconv>

#include "base/ascii.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace base::json {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the input. Each step returns false on failure and leaves the reason in err.
class reader {
 public:
  explicit reader(std::string_view in) : in_(in) {}

  decodeError err = decodeError::syntax;

  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ == in_.size(); }
  char peek() const { return in_[pos_]; }

  void skipSpace() {
    while (pos_ < in_.size() && isJSONSpace(in_[pos_])) ++pos_;
  }

  bool fail(decodeError e) {
    err = e;
    return false;
  }

  // Fails with syntax, or with incomplete when the input ended where more was needed: a body read only
  // in part must tell the two apart (the server waits for more of it only in the second case).
  bool failAtEnd() { return fail(atEnd() ? decodeError::incomplete : decodeError::syntax); }

  // Consumes c after optional whitespace.
  bool expect(char c) {
    skipSpace();
    if (atEnd() || peek() != c) return failAtEnd();
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    const std::string_view have = in_.substr(pos_, word.size());
    if (have != word) {
      return fail(word.substr(0, have.size()) == have ? decodeError::incomplete : decodeError::syntax);
    }
    pos_ += word.size();
    return true;
  }

  // Reads a string starting at its opening quote into *out, or only checks it when out is null.
  bool string(std::string* out) {
    ++pos_;
    for (;;) {
      std::size_t run = pos_;
      while (run < in_.size()) {
        const unsigned char c = static_cast<unsigned char>(in_[run]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++run;
      }
      if (out) out->append(in_, pos_, run - pos_);
      pos_ = run;
      if (atEnd()) return fail(decodeError::incomplete);
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail(decodeError::syntax);
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const std::size_t start = pos_;
      const char32_t r = decodeRune(in_, pos_);
      if (!out) continue;
      if (r == replacementChar) {
        appendRune(*out, r);
      } else {
        out->append(in_, start, pos_ - start);
      }
    }
  }

  // Reads a number by the strict JSON grammar; whole tells whether it has neither fraction nor exponent.
  bool number(std::string_view& text, bool& whole) {
    const std::size_t start = pos_;
    if (!atEnd() && peek() == '-') ++pos_;
    if (atEnd() || !isDigit(peek())) return failAtEnd();
    if (peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    whole = true;
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digits()) return failAtEnd();
      whole = false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return failAtEnd();
      whole = false;
    }
    text = in_.substr(start, pos_ - start);
    return true;
  }

  // Checks one value of any shape and drops it. Nesting lives in an explicit stack rather than in
  // recursion, so a deeply nested body cannot exhaust the thread's stack; depth counts the containers
  // that already enclose the value.
  bool skipValue(std::size_t depth) {
    std::string open;  // the unclosed containers, '{' or '['
    for (;;) {
      skipSpace();
      if (atEnd()) return fail(decodeError::incomplete);
      const char c = peek();
      bool closed = true;  // whether the value just read is complete
      if (c == '{' || c == '[') {
        if (depth + open.size() + 1 > maxDepth) return fail(decodeError::tooDeep);
        ++pos_;
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (!atEnd() && peek() == close) {
          ++pos_;
        } else {
          open += c;
          if (c == '{' && !memberName()) return false;
          closed = false;
        }
      } else if (!scalar()) {
        return false;
      }
      if (!closed) continue;
      // After a complete value: close containers until one continues with a comma.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (atEnd()) return fail(decodeError::incomplete);
        const char next = peek();
        ++pos_;
        if (next == ',') {
          if (open.back() == '{' && !memberName()) return false;
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return fail(decodeError::syntax);
        open.pop_back();
      }
    }
  }

 private:
  bool digits() {
    const std::size_t start = pos_;
    while (!atEnd() && isDigit(peek())) ++pos_;
    return pos_ > start;
  }

  // Checks an object member's key and the colon after it.
  bool memberName() {
    skipSpace();
    if (atEnd() || peek() != '"') return failAtEnd();
    return string(nullptr) && expect(':');
  }

  bool scalar() {
    switch (peek()) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        std::string_view text;
        bool whole = false;
        return number(text, whole);
      }
    }
  }

  // Whether the input ends within four hex digits at pos_: more input could still make them whole.
  bool hexCutShort() const {
    if (in_.size() - pos_ >= 4) return false;
    for (std::size_t k = pos_; k < in_.size(); ++k) {
      if (hexValue(in_[k]) < 0) return false;
    }
    return true;
  }

  // Reads four hex digits at pos_ + at, without moving.
  bool hex4(std::size_t at, char32_t& v) const {
    if (in_.size() - pos_ < at + 4) return false;
    v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hexValue(in_[pos_ + at + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return true;
  }

  bool escape(std::string* out) {
    ++pos_;
    if (atEnd()) return fail(decodeError::incomplete);
    const char c = peek();
    ++pos_;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail(decodeError::syntax);
    }
    if (c != 'u') {
      if (out) *out += plain;
      return true;
    }
    char32_t r = 0;
    if (!hex4(0, r)) return fail(hexCutShort() ? decodeError::incomplete : decodeError::syntax);
    pos_ += 4;
    if (r >= 0xD800 && r <= 0xDBFF) {
      // Only a low surrogate escape right after completes the pair; anything else, another \u escape
      // included, is left to be read on its own.
      char32_t low = 0;
      if (in_.substr(pos_, 2) == "\\u" && hex4(2, low) && low >= 0xDC00 && low <= 0xDFFF) {
        pos_ += 6;
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
      } else {
        r = replacementChar;
      }
    } else if (r >= 0xDC00 && r <= 0xDFFF) {
      r = replacementChar;
    }
    if (out) appendRune(*out, r);
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

bool startsValue(char c) {
  switch (c) {
    case '{': case '[': case '"': case 't': case 'f': case 'n': case '-': return true;
    default: return isDigit(c);
  }
}

const field* findField(std::span<const field> fields, std::string_view key) {
  for (const field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const field& f : fields) {
    if (equalFold(f.key, key)) return &f;
  }
  return nullptr;
}

// Reads one member value into its field, checking that the JSON type suits the destination.
struct memberReader {
  reader& rd;

  bool operator()(std::string* dest) const {
    if (rd.peek() == 'n') return rd.literal("null");
    if (rd.peek() != '"') return rd.fail(decodeError::wrongType);
    dest->clear();
    return rd.string(dest);
  }

  bool operator()(bool* dest) const {
    switch (rd.peek()) {
      case 'n': return rd.literal("null");
      case 't':
        if (!rd.literal("true")) return false;
        *dest = true;
        return true;
      case 'f':
        if (!rd.literal("false")) return false;
        *dest = false;
        return true;
      default: return rd.fail(decodeError::wrongType);
    }
  }

  bool operator()(std::optional<std::int64_t>* dest) const {
    const char c = rd.peek();
    if (c == 'n') {
      if (!rd.literal("null")) return false;
      dest->reset();
      return true;
    }
    if (c != '-' && !isDigit(c)) return rd.fail(decodeError::wrongType);
    std::string_view text;
    bool whole = false;
    if (!rd.number(text, whole)) return false;
    std::int64_t v = 0;
    if (!whole) return rd.fail(decodeError::wrongType);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return rd.fail(decodeError::wrongType);
    *dest = v;
    return true;
  }
};

bool readObject(reader& rd, std::span<const field> fields, unknownKeys unknown) {
  if (!rd.expect('{')) return false;
  rd.skipSpace();
  if (!rd.atEnd() && rd.peek() == '}') return rd.expect('}');
  std::string key;
  for (;;) {
    rd.skipSpace();
    if (rd.atEnd() || rd.peek() != '"') return rd.failAtEnd();
    key.clear();
    if (!rd.string(&key) || !rd.expect(':')) return false;
    const field* f = findField(fields, key);
    if (!f) {
      if (unknown == unknownKeys::reject) return rd.fail(decodeError::unknownKey);
      if (!rd.skipValue(1)) return false;
    } else {
      rd.skipSpace();
      if (rd.atEnd() || !startsValue(rd.peek())) return rd.failAtEnd();
      if (!std::visit(memberReader{rd}, f->dest)) return false;
    }
    rd.skipSpace();
    if (rd.atEnd()) return rd.fail(decodeError::incomplete);
    if (rd.peek() == '}') return rd.expect('}');
    if (!rd.expect(',')) return false;
  }
}

}  // namespace

result<std::size_t, decodeError> decode(std::string_view in, std::span<const field> fields, unknownKeys unknown) {
  reader rd(in);
  rd.skipSpace();
  if (rd.atEnd()) return unexpected{decodeError::noValue};
  bool ok = false;
  if (rd.peek() == '{') {
    ok = readObject(rd, fields, unknown);
  } else if (rd.peek() == 'n') {
    ok = rd.literal("null");
  } else {
    ok = rd.fail(startsValue(rd.peek()) ? decodeError::wrongType : decodeError::syntax);
  }
  if (!ok) return unexpected{rd.err};
  return rd.pos();
}

}  // namespace base::json
