// POST /v1/keepalive: adds, renews or releases one keep-alive hold and answers with the live count.
#include <cstddef>
#include <string>

#include "base/json_read.h"
#include "base/json_write.h"
#include "dirgate/api.h"
#include "dirgate/idle.h"
#include "dirgate/decode.h"
#include "dirgate/respond.h"

namespace dirgate {
namespace {

constexpr std::size_t maxHoldIDBytes = 128;

struct keepaliveRequest {
  std::string ID;
  bool Hold = false;
};

}  // namespace

void api::keepalive(net::responseWriter& w, const net::request& r) const {
  keepaliveRequest req;
  const base::json::field fields[] = {{"id", &req.ID}, {"hold", &req.Hold}};
  if (!decodePlain(w, r, fields, keepaliveBodyLimit)) return;

  // Counted after decoding, so escapes and replacement characters count as the bytes they became.
  if (req.ID.empty() || req.ID.size() > maxHoldIDBytes) {
    writeError(w, 400, "invalid_request");
    return;
  }

  // A record built without a tracker has no holds to keep.
  if (!act) {
    writeError(w, 500, "io_error");
    return;
  }
  holdCount got = act->setHold(req.ID, req.Hold);
  if (got.err) {
    writeError(w, 429, "too_many_holds");
    return;
  }

  base::json::writer doc;
  doc.beginObject().key("holds").unsignedInteger(got.count).endObject();
  writeJSON(w, 200, doc.str());
}

}  // namespace dirgate
