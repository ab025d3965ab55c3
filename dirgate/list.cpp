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

base::result<subdirList> subdirectories(const std::string& absDir, std::string_view prefix) {
  auto read = base::fs::readDir(absDir);
  if (!read) return base::unexpected{read.error()};
  base::fs::dirNames& names = *read;

  const std::string lowerPrefix = prefix.empty() ? std::string() : base::lowerUTF8(prefix);
  const bool showHidden = lowerPrefix.starts_with('.');

  // One buffer for the full paths of the entries that need a status query.
  std::string full = absDir;
  if (full.empty() || full.back() != '/') full += '/';
  const std::size_t dirLen = full.size();
  auto pathOf = [&](std::string_view name) -> const std::string& {
    full.resize(dirLen);
    full += name;
    return full;
  };

  // The kept entries move to the front of the same array, marked as folder or link, so that filtering
  // copies no name and the sort, the only one, sees just the kept items; the order is the same either way.
  std::vector<base::fs::nameRef>& all = names.entries;
  std::size_t kept = 0;
  for (const base::fs::nameRef& e : all) {
    const std::string_view name = names.name(e);
    if (name.starts_with('.') && !showHidden) continue;
    if (!lowerPrefix.empty() && !hasLowerPrefix(name, lowerPrefix)) continue;
    base::fs::entryType type = e.type;
    if (type == base::fs::entryType::unknown) {
      auto own = base::fs::lstatPath(pathOf(name));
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
      auto target = base::fs::statPath(pathOf(name));
      if (!target || !S_ISDIR(target->st_mode)) continue;
    } else if (type != base::fs::entryType::directory) {
      continue;
    }
    all[kept++] = {e.offset, e.size, type};
  }
  all.resize(kept);
  // Byte order: string_view compares the bytes as unsigned with memcmp, a shorter name first on a tie.
  std::sort(all.begin(), all.end(), [&names](const base::fs::nameRef& a, const base::fs::nameRef& b) {
    return names.name(a) < names.name(b);
  });
  return subdirList(std::move(names));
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

  auto items = subdirectories(resolved->abs, req.Prefix);
  if (!items) {
    writeFsError(w, items.error());
    return;
  }

  // Both bounds may be as large as a signed 64-bit integer, so no sum may overflow.
  const std::uint64_t count = items->size();
  const std::uint64_t pageSize = static_cast<std::uint64_t>(std::min(*limit, cfg.maxEntries));
  const std::uint64_t start = std::min(static_cast<std::uint64_t>(*offset), count);
  const std::uint64_t end = start + std::min(pageSize, count - start);

  base::json::writer doc;
  doc.beginObject().key("path").string(resolved->rel).key("entries").beginArray();
  for (std::uint64_t i = start; i < end; ++i) {
    const subdir item = (*items)[i];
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
  if (end < count) {
    doc.integer(static_cast<std::int64_t>(end));
  } else {
    doc.null();
  }
  doc.endObject();
  writeJSON(w, 200, doc.str());
}

}  // namespace dirgate
