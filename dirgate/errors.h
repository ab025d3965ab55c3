// The service's fixed failures. Callers compare with ==; message() gives the exact texts that clients
// see where a handler sends a failure's text as its error code.
#pragma once

#include <system_error>

namespace dirgate {

enum class fixedError {
  errPathNotRelative = 1,     // "path must be relative to the home directory"
  errHomeAsProject,           // "a project folder cannot be the home directory"
  errCreatedRootNotAncestor,  // "created_root must be the project folder or one of its parents"
  errTooManyHolds,            // "too many keep-alive holds"
};

std::error_code make_error_code(fixedError e);

}  // namespace dirgate

template <>
struct std::is_error_code_enum<dirgate::fixedError> : std::true_type {};
