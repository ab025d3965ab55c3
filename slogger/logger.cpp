#include "slogger/logger.h"

namespace slogger {

namespace {

// A lazy object may yield another lazy object; the bound stops one that yields itself forever.
constexpr int maxResolutions = 100;

}  // namespace

value value::resolved() const {
  value v = *this;
  for (int i = 0; i < maxResolutions && v.kind() == valueKind::lazy; ++i) {
    const auto& obj = std::get<std::shared_ptr<const valuer>>(v.v_);
    // A caller's object that throws must not turn a log call into a failure of the caller's own work.
    try {
      value next = obj->logValue();
      v = std::move(next);
    } catch (...) {
      return v;
    }
  }
  return v;
}

logger logger::withGroup(std::string_view name) const {
  if (!h_) return *this;
  return logger(h_->WithGroup(name));
}

timeStamp logger::now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace slogger
