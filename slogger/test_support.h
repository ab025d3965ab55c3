// What the log handler's tests share: a sink that keeps every line, and a fixed record time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "slogger/slogger.h"

namespace slogger::testing {

// Keeps every line the handler writes; the handler calls it under its mutex.
class recordingSink final : public writer {
 public:
  writeResult write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return {bytes.size(), {}};
  }
  std::vector<std::string> lines;
};

// 2024-03-05T05:08:09.123456789Z, and its time text.
inline timeStamp fixedTime() {
  using namespace std::chrono_literals;
  return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 5h + 8min + 9s + 123456789ns;
}
constexpr std::string_view fixedTimeText = "2024-03-05T05:08:09.123456Z";

}  // namespace slogger::testing
