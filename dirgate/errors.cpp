/*
 * Turns fixedError values into std::error_code, with one shared category that looks up the text
 * when message() is called.
 */
#include "dirgate/errors.h"

#include <string>

namespace dirgate {
namespace {

class fixedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dirgate"; }
  std::string message(int e) const override {
    switch (static_cast<fixedError>(e)) {
      case fixedError::errPathNotRelative: return "path must be relative to the home directory";
      case fixedError::errHomeAsProject: return "a project folder cannot be the home directory";
      case fixedError::errCreatedRootNotAncestor: return "created_root must be the project folder or one of its parents";
      case fixedError::errTooManyHolds: return "too many keep-alive holds";
    }
    // Reached for numbers outside the enum, such as 0.
    return "unknown error";
  }
};

}  // namespace

std::error_code make_error_code(fixedError e) {
  // error_code stores a pointer to its category and == compares category addresses, so every call
  // must use this one instance.
  static const fixedCategory category;
  return {static_cast<int>(e), category};
}

}  // namespace dirgate
