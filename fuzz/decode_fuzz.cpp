// Fuzzes the two body decodings of the endpoints, decodeBody (strict) and decodePlain, into each request
// record the endpoints use. The first input byte picks the record, the decoding that leads and whether the
// body counts as cut off; the rest is the body. Each answer must be either nothing (the handler goes on)
// or the one 400 invalid_request document; only the first limit bytes may matter; a blank or null body
// must give the defaults (strict) or fail (plain, blank only); what the strict decoding takes the plain
// one must take alike; an accepted body must hold one whole JSON value by Boost.JSON's reading (used only
// as a reference), followed by nothing but whitespace in the strict decoding; what follows an accepted
// value may change the strict outcome only as whitespace allows and the plain outcome never; and decoded
// texts are valid UTF-8 that survives the writer. Whatever prefix of a body plainBodyEnough calls enough
// must decode as the whole body does.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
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
#include "base/utf8.h"
#include "dirgate/decode.h"
#include "net/http.h"
#include "fuzz/support.h"

namespace {

using fuzzing::check;
using fuzzing::validUTF8;

// Room for the widest request record: three texts, one true/false, two optional integers.
struct record {
  std::string text[3];
  bool flag = false;
  std::optional<std::int64_t> number[2];

  bool operator==(const record&) const = default;
};

enum class slot { text0, text1, text2, flag, number0, number1 };

struct fieldSlot {
  std::string_view key;
  slot where;
};

// The field tables of the endpoints' request records (list.cpp, stat.cpp, project_api.cpp, keepalive.cpp),
// repeated here because the records are private to their handlers.
struct recordShape {
  const char* name;
  std::vector<fieldSlot> fields;
  std::size_t plainLimit;  // the limit of the endpoint's own decoding when it is the plain one
};

const recordShape records[] = {
    {"list",
     {{"path", slot::text0}, {"prefix", slot::text1}, {"offset", slot::number0}, {"limit", slot::number1}},
     dirgate::strictBodyLimit},
    {"stat", {{"path", slot::text0}}, dirgate::strictBodyLimit},
    {"ensure_project", {{"path", slot::text0}, {"vesk", slot::flag}}, dirgate::projectBodyLimit},
    {"cleanup_project",
     {{"path", slot::text0}, {"created_root", slot::text1}, {"vesk", slot::flag}},
     dirgate::projectBodyLimit},
    {"keepalive", {{"id", slot::text0}, {"hold", slot::flag}}, dirgate::keepaliveBodyLimit},
};

std::vector<base::json::field> fieldsOf(const recordShape& shape, record& r) {
  std::vector<base::json::field> out;
  for (const fieldSlot& f : shape.fields) {
    switch (f.where) {
      case slot::text0: out.push_back({f.key, &r.text[0]}); break;
      case slot::text1: out.push_back({f.key, &r.text[1]}); break;
      case slot::text2: out.push_back({f.key, &r.text[2]}); break;
      case slot::flag: out.push_back({f.key, &r.flag}); break;
      case slot::number0: out.push_back({f.key, &r.number[0]}); break;
      case slot::number1: out.push_back({f.key, &r.number[1]}); break;
    }
  }
  return out;
}

struct outcome {
  bool ok;
  record rec;
};

constexpr std::string_view invalidRequest = "{\"error\":\"invalid_request\"}\n";

// Runs one decoding over a fresh record and checks the answer it wrote: nothing on success, the one 400
// document otherwise.
outcome run(const recordShape& shape, std::string_view body, bool strict, std::size_t plainLimit,
            bool bodyFailed = false) {
  dirgate::net::request r;
  r.method = "POST";
  r.body = std::string(body);
  r.bodyFailed = bodyFailed;
  record rec;
  const std::vector<base::json::field> fields = fieldsOf(shape, rec);
  dirgate::net::responseWriter w;
  const bool ok = strict ? dirgate::decodeBody(w, r, fields) : dirgate::decodePlain(w, r, fields, plainLimit);
  if (ok) {
    check(w.status() == 0 && w.headers().empty() && w.body().empty(), "a successful decoding wrote an answer");
  } else {
    check(w.status() == 400, "a failed decoding answered other than 400");
    check(w.headers().size() == 1 && w.headerValue("Content-Type") == "application/json",
          "a failed decoding's answer has headers other than Content-Type: application/json");
    check(w.body() == invalidRequest, "a failed decoding's answer is not the invalid_request document");
  }
  return {ok, ok ? std::move(rec) : record{}};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The record written back as a body with the service's own writer.
std::string encode(const recordShape& shape, const record& r) {
  base::json::writer doc;
  doc.beginObject();
  for (const fieldSlot& f : shape.fields) {
    doc.key(f.key);
    switch (f.where) {
      case slot::text0: doc.string(r.text[0]); break;
      case slot::text1: doc.string(r.text[1]); break;
      case slot::text2: doc.string(r.text[2]); break;
      case slot::flag: doc.boolean(r.flag); break;
      case slot::number0: r.number[0] ? doc.integer(*r.number[0]) : doc.null(); break;
      case slot::number1: r.number[1] ? doc.integer(*r.number[1]) : doc.null(); break;
    }
  }
  doc.endObject();
  return doc.take();
}

// Takes every event of Boost.JSON's parser and keeps nothing: only where the first value ends matters.
struct ignoreAll {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

// Returns where Boost.JSON, an independent parser, ends the first value of a body, or nullopt when it
// finds none. Used only on bodies it reads as the service does: it rejects unpaired surrogate escapes,
// which the service turns into U+FFFD (the test is coarse and only skips more), and gives up on huge
// exponents, which the service skips over.
std::optional<std::size_t> boostValueEnd(std::string_view in, bool& comparable) {
  comparable = true;
  for (std::size_t i = in.find("\\u"); i != std::string_view::npos; i = in.find("\\u", i + 1)) {
    if (i + 3 < in.size() && (in[i + 2] == 'd' || in[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(in[i + 3]) != std::string_view::npos) {
      comparable = false;
    }
  }
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  opt.max_depth = base::json::maxDepth;
  boost::json::basic_parser<ignoreAll> p(opt);
  boost::json::error_code ec;
  const std::size_t used = p.write_some(false, in.data(), in.size(), ec);
  if (ec == boost::json::error::exponent_overflow) comparable = false;
  if (ec || !p.done()) return std::nullopt;
  return used;
}

// What the decodings took must be, by Boost.JSON's reading, one JSON value: followed by whitespace alone
// in the strict decoding, by anything in the plain one.
void compareWithBoost(std::string_view limitedBody, bool strict) {
  bool comparable = false;
  const std::optional<std::size_t> end = boostValueEnd(limitedBody, comparable);
  if (!comparable) return;
  check(end.has_value(), "a decoding took a body in which Boost.JSON finds no whole value");
  if (strict) {
    check(trimmed(limitedBody.substr(*end)).empty(), "the strict decoding took more than whitespace after the value");
  }
}

void checkDecoded(const recordShape& shape, const record& r) {
  for (const std::string& t : r.text) check(validUTF8(t), "a decoded text is not valid UTF-8");
  const std::string again = encode(shape, r);
  if (again.size() <= dirgate::strictBodyLimit) {
    const outcome strict = run(shape, again, true, 0);
    check(strict.ok && strict.rec == r, "the record does not survive the writer and the strict decoding");
  } else {
    // Each invalid byte became three, so the record no longer fits a body: read it without the limit.
    record back;
    const auto end = base::json::decode(again, fieldsOf(shape, back), base::json::unknownKeys::reject);
    check(end.has_value() && *end == again.size() && back == r,
          "the record does not survive the writer and the reader");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const recordShape& shape = records[(data[0] & 0x0F) % std::size(records)];
  const bool strictLeads = data[0] & 0x10;
  const bool bodyFailed = (data[0] & 0xE0) == 0xE0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t strictLimit = dirgate::strictBodyLimit;
  const std::size_t limit = strictLeads ? strictLimit : shape.plainLimit;

  if (bodyFailed) {
    // A body the connection failed in the middle of never decodes, whatever arrived of it.
    check(!run(shape, body, true, 0, true).ok, "the strict decoding took a cut-off body");
    check(!run(shape, body, false, shape.plainLimit, true).ok, "the plain decoding took a cut-off body");
    return 0;
  }

  const outcome got = run(shape, body, strictLeads, limit);
  if (got.ok) checkDecoded(shape, got.rec);
  const std::string_view seen = trimmed(body.substr(0, limit));
  if (got.ok && !seen.empty()) compareWithBoost(body.substr(0, limit), strictLeads);

  // The server may run a plain-decoded endpoint as soon as the bytes read so far are enough: on any such
  // prefix the decoding must come out as on the whole body, and the whole body read through its limit
  // must be enough unless it ends inside the value.
  if (!strictLeads) {
    const std::string_view limited = body.substr(0, limit);
    const std::size_t cuts[] = {limited.size() / 2, limited.size() - std::min<std::size_t>(limited.size(), 1),
                                (std::size_t{data[size - 1]} << 4 | data[size / 2]) % (limited.size() + 1)};
    for (std::size_t cut : cuts) {
      const std::string_view prefix = limited.substr(0, cut);
      if (!dirgate::plainBodyEnough(prefix)) continue;
      const outcome early = run(shape, prefix, false, limit);
      check(early.ok == got.ok && early.rec == got.rec, "a prefix called enough decodes otherwise than the body");
    }
    if (got.ok) check(dirgate::plainBodyEnough(limited), "a body that decodes is not enough");
  }

  // Only the first limit bytes are read.
  if (body.size() > limit) {
    const outcome cut = run(shape, body.substr(0, limit), strictLeads, limit);
    check(cut.ok == got.ok && cut.rec == got.rec, "bytes past the limit changed the outcome");
  }

  if (seen.empty()) {
    check(got.ok == strictLeads, "a blank body must pass the strict decoding and fail the plain one");
    if (got.ok) check(got.rec == record{}, "a blank body left a field changed");
  }
  if (seen == "null") check(got.ok && got.rec == record{}, "the body null must give the defaults");

  if (strictLeads) {
    if (got.ok && !seen.empty()) {
      const outcome plain = run(shape, body, false, strictLimit);
      check(plain.ok && plain.rec == got.rec, "the plain decoding differs on a body the strict one took");
    }
    if (got.ok && body.size() + 2 <= strictLimit) {
      const std::string spaced = std::string(body) + " \n";
      const outcome more = run(shape, spaced, true, 0);
      check(more.ok && more.rec == got.rec, "trailing whitespace changed the strict outcome");
      const std::string extra = std::string(body) + "x";
      check(!run(shape, extra, true, 0).ok, "the strict decoding took a byte after the value");
    }
  } else if (got.ok && body.size() < limit) {
    const std::string extra = std::string(body) + "}x\"";
    const outcome more = run(shape, extra, false, limit);
    check(more.ok && more.rec == got.rec, "bytes after the value changed the plain outcome");
  }
  return 0;
}
