// POST /v1/list: the sub-folders of one folder under the home folder, filtered by a name prefix without
// regard to case, one page at a time.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/fs.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "dirgate/api.h"
#include "dirgate/listing.h"
#include "dirgate/paths.h"
#include "dirgate/decode.h"
#include "dirgate/respond.h"

namespace dirgate {
namespace {

struct listRequest {
  std::string Path;
  std::string Prefix;
  std::optional<std::int64_t> Offset;
  std::optional<std::int64_t> Limit;
};

// Whether the lower-cased name begins with lowerPrefix, which is lower-cased already. Lower-casing goes
// code point by code point, so the name is mapped only as far as the comparison needs and never copied:
// a large folder with a prefix costs no allocation per entry.
bool hasLowerPrefix(std::string_view name, std::string_view lowerPrefix) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::string mapped;  // at most 4 bytes: stays in the string's own buffer
  while (j < lowerPrefix.size()) {
    if (i == name.size()) return false;
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (lowerPrefix[j] != base::asciiLower(static_cast<char>(c))) return false;
      ++i;
      ++j;
      continue;
    }
    mapped.clear();
    base::appendRune(mapped, base::simpleLower(base::decodeRune(name, i)));
    // The prefix is valid UTF-8, so it cannot end inside the encoding of one code point.
    if (lowerPrefix.compare(j, mapped.size(), mapped) != 0) return false;
    j += mapped.size();
  }
  return true;
}

}  // namespace

subdirPage::subdirPage(base::fs::dirNames kept, std::uint64_t offset, std::uint64_t pageSize)
    : names_(std::move(kept)) {
  // Both bounds may be as large as a signed 64-bit integer, so no sum may overflow.
  const std::uint64_t count = names_.entries.size();
  start_ = static_cast<std::size_t>(std::min(offset, count));
  end_ = start_ + static_cast<std::size_t>(std::min(pageSize, count - start_));

  // Byte order: string_view compares the bytes as unsigned with memcmp, a shorter name first on a tie.
  // Names in one folder differ, so the order is total and the window holds exactly the items that a sort
  // of the whole list would put there: the selections cost a few comparisons per name, where the sort
  // of everything cost one per name for each halving.
  auto byName = [this](const base::fs::nameRef& a, const base::fs::nameRef& b) {
    return names_.name(a) < names_.name(b);
  };
  const auto first = names_.entries.begin();
  const auto last = names_.entries.end();
  if (start_ > 0 && start_ < count) std::nth_element(first, first + start_, last, byName);
  if (end_ < count) std::nth_element(first + start_, first + end_, last, byName);
  std::sort(first + start_, first + end_, byName);
}

base::result<subdirPage> subdirectories(const std::string& absDir, std::string_view prefix, std::uint64_t offset,
                                        std::uint64_t pageSize) {
  auto dir = base::fs::dirStream::open(absDir);
  if (!dir) return base::unexpected{dir.error()};

  const std::string lowerPrefix = prefix.empty() ? std::string() : base::lowerUTF8(prefix);
  const bool showHidden = lowerPrefix.starts_with('.');

  // Only the entries that match are copied, all names into one buffer. Status queries go through the
  // open folder by name, which resolves exactly as the folder path joined with the name would.
  base::fs::dirNames kept;
  const base::fs::dirStream::room room = dir->roomHint();
  kept.entries.reserve(room.entries);
  kept.bytes.reserve(room.bytes);
  std::string name;  // the entry that needs a status query, as the call takes it
  for (;;) {
    auto next = dir->next();
    if (!next) return base::unexpected{next.error()};
    if (!*next) break;
    const base::fs::entry e = **next;
    if (e.name.starts_with('.') && !showHidden) continue;
    if (!lowerPrefix.empty() && !hasLowerPrefix(e.name, lowerPrefix)) continue;
    base::fs::entryType type = e.type;
    if (type == base::fs::entryType::unknown) {
      name.assign(e.name);
      auto own = dir->statEntry(name, false);
      if (!own) continue;  // gone since the folder was read
      if (S_ISDIR(own->st_mode)) {
        type = base::fs::entryType::directory;
      } else if (S_ISLNK(own->st_mode)) {
        type = base::fs::entryType::symlink;
      } else {
        continue;
      }
    }
    if (type == base::fs::entryType::symlink) {
      name.assign(e.name);
      auto target = dir->statEntry(name, true);
      if (!target || !S_ISDIR(target->st_mode)) continue;
    } else if (type != base::fs::entryType::directory) {
      continue;
    }
    kept.entries.push_back({kept.bytes.size(), static_cast<std::uint32_t>(e.name.size()), type});
    kept.bytes.insert(kept.bytes.end(), e.name.begin(), e.name.end());
  }
  return subdirPage(std::move(kept), offset, pageSize);
}

base::result<std::int64_t> optionalInt(std::optional<std::int64_t> value, std::int64_t def) {
  if (!value) return def;
  if (*value < 0) return base::unexpected{std::error_code(EINVAL, std::system_category())};
  return *value;
}

void api::list(net::responseWriter& w, const net::request& r) const {
  listRequest req;
  const base::json::field fields[] = {
      {"path", &req.Path}, {"prefix", &req.Prefix}, {"offset", &req.Offset}, {"limit", &req.Limit}};
  if (!decodeBody(w, r, fields)) return;

  auto resolved = resolveOrAnswer(w, cfg.home, req.Path);
  if (!resolved) return;
  auto offset = optionalInt(req.Offset, 0);
  if (!offset) {
    writeError(w, 400, "invalid_offset");
    return;
  }
  auto limit = optionalInt(req.Limit, cfg.maxEntries);
  if (!limit || *limit == 0) {
    writeError(w, 400, "invalid_limit");
    return;
  }

  const auto pageSize = static_cast<std::uint64_t>(std::min(*limit, cfg.maxEntries));
  auto page = subdirectories(resolved->abs, req.Prefix, static_cast<std::uint64_t>(*offset), pageSize);
  if (!page) {
    writeFsError(w, page.error());
    return;
  }

  base::json::writer doc;
  doc.beginObject().key("path").string(resolved->rel).key("entries").beginArray();
  for (std::size_t i = 0; i < page->size(); ++i) {
    const subdir item = (*page)[i];
    doc.beginObject()
        .key("name")
        .string(item.name)
        .key("path")
        .string(joinRel(resolved->rel, item.name))
        .key("symlink")
        .boolean(item.symlink)
        .endObject();
  }
  doc.endArray().key("next_offset");
  if (page->end() < page->count()) {
    doc.integer(static_cast<std::int64_t>(page->end()));
  } else {
    doc.null();
  }
  doc.endObject();
  writeJSON(w, 200, doc.str());
}

}  // namespace dirgate
