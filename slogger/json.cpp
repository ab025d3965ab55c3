// The JSON line form of a record: one compact object per line, keys in byte order.
#include <cmath>
#include <string>

#include "base/json_write.h"
#include "slogger/slogger.h"

namespace slogger {

namespace {

class jsonErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "slogger.json"; }
  std::string message(int ev) const override {
    switch (static_cast<jsonError>(ev)) {
      case jsonError::nanValue: return "cannot write float NaN as a JSON number";
      case jsonError::positiveInfinity: return "cannot write float +Inf as a JSON number";
      case jsonError::negativeInfinity: return "cannot write float -Inf as a JSON number";
    }
    return "unknown JSON log error";
  }
};

// Returns the JSON number text of a float, or the error naming a value JSON has no number for.
base::result<std::string> jsonFloat(double v) {
  if (std::isnan(v)) return base::unexpected{make_error_code(jsonError::nanValue)};
  if (std::isinf(v)) {
    return base::unexpected{make_error_code(v > 0 ? jsonError::positiveInfinity : jsonError::negativeInfinity)};
  }
  const decimalDigits d = shortestDigits(v);
  const double mag = std::fabs(v);
  // The exponent form starts below 1e-6 and at 1e21: 0.000001 stays plain, 1e-7 is written as
  // 1e-7, and 1e20 is written out with all its zeros. Zero is ruled out first because its
  // magnitude is also below 1e-6; it takes the plain form, as 0 or -0.
  if (v != 0 && (mag < 1e-6 || mag >= 1e21)) return exponentDecimal(d, false);
  return plainDecimal(d);
}

}  // namespace

std::error_code make_error_code(jsonError e) {
  // An error_code holds a pointer to its category and compares categories by address, so every
  // code must refer to one instance that stays alive. The local static gives that, and its first
  // construction is thread-safe.
  static const jsonErrorCategory category;
  return {static_cast<int>(e), category};
}

jsonMember attrValue(std::string_view prefix, const attr& a) {
  jsonMember m;
  m.key = std::string(prefix) + a.key;
  // Lazy values are unwrapped here, so the switch sees the final kind. One that is still lazy at
  // the resolution limit, or whose object threw, lands in the lazy case and gives no member.
  const value v = a.value.resolved();
  switch (v.kind()) {
    case valueKind::text: m.value = stripNewlines(v.text()); break;
    case valueKind::signedInt: m.value = v.signedInt(); break;
    case valueKind::unsignedInt: m.value = v.unsignedInt(); break;
    case valueKind::floating: m.value = v.floating(); break;
    case valueKind::boolean: m.value = v.boolean(); break;
    case valueKind::other:
      // An other value gives a member when it holds an error; without one it returns before
      // present is set, as the kinds below do.
      if (const errorValue* e = v.error()) {
        m.value = stripNewlines(e->message);
        break;
      }
      return m;
    case valueKind::span:
    case valueKind::instant:
    case valueKind::group:
    case valueKind::lazy:
      return m;
  }
  m.present = true;
  return m;
}

std::map<std::string, jsonValue> velmorHandler::properties(const record& r) const {
  const std::string prefix = keyPrefix();
  std::map<std::string, jsonValue> out;
  auto add = [&](const attr& a) {
    jsonMember m = attrValue(prefix, a);
    if (m.present) out.insert_or_assign(std::move(m.key), std::move(m.value));
  };
  // Preset attributes go in first, so a record's value for the same key replaces theirs. A value
  // without a JSON form never reaches the insert, so k=1 followed by k=5s keeps 1.
  for (const attr& a : attrs) add(a);
  for (const attr& a : r.attrs) add(a);
  return out;
}

base::result<std::string> velmorHandler::formatJSON(const record& r) const {
  // std::map orders std::string keys by unsigned byte value, which is the order the line needs.
  const std::map<std::string, jsonValue> props = properties(r);
  base::json::writer w(/*escapeHTML=*/false, /*escapeDelAndC1=*/true);
  // The five top-level keys are written in their byte order: level, message, properties, service, time.
  w.beginObject();
  w.key("level").string(levelName(r.level));
  w.key("message").string(stripNewlines(r.message));
  if (!props.empty()) {
    w.key("properties").beginObject();
    for (const auto& [key, val] : props) {
      w.key(key);
      if (const auto* s = std::get_if<std::string>(&val)) {
        w.string(*s);
      } else if (const auto* i = std::get_if<std::int64_t>(&val)) {
        w.integer(*i);
      } else if (const auto* u = std::get_if<std::uint64_t>(&val)) {
        w.unsignedInteger(*u);
      } else if (const auto* b = std::get_if<bool>(&val)) {
        w.boolean(*b);
      } else {
        // Double is what remains once the other four alternatives are ruled out; a new alternative
        // without its own branch would make std::get throw. One NaN or infinity abandons the whole
        // line, and the text gathered in w is dropped.
        auto num = jsonFloat(std::get<double>(val));
        if (!num) return base::unexpected{num.error()};
        w.raw(*num);
      }
    }
    w.endObject();
  }
  w.key("service").string(programID);
  w.key("time").string(timeText(r.time));
  w.endObject();
  std::string line = w.take();
  line += '\n';
  return line;
}

}  // namespace slogger
