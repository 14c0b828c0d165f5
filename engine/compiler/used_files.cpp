// The record of served grammar files; see used_files.h.
#include "engine/compiler/used_files.h"

#include "engine/base/common.h"
#include "engine/base/siphash.h"

namespace quenvik {

std::uint64_t used_file_digest(std::string_view text) {
  SipHasher13 hasher(0, 0);
  hasher.update(text);
  hasher.update("\xff");
  return hasher.finish();
}

// Changes are detected by comparing digests, so no text is kept when listing is disabled. The key
// includes the origin: the same path inside and outside the standard library counts as two files.
std::expected<void, std::string> UsedFileCollector::record(bool from_stdlib, const std::string& path,
                                                           std::string_view text) {
  const std::uint64_t digest = used_file_digest(text);
  auto [it, inserted] = seen_.try_emplace({from_stdlib, path}, digest);
  if (!inserted) {
    if (it->second != digest) return std::unexpected("Grammar file was changed during importing");
    return {};
  }
  if (enabled_) files_.push_back(UsedFile{path, std::string(text), from_stdlib});
  return {};
}

// The pointer is taken by value, so a caller must move its reference in; passing a copy makes the
// count 2 and throws.
std::vector<UsedFile> take_used_files(std::shared_ptr<UsedFileCollector> collector) {
  if (!collector || collector.use_count() != 1) throw InternalError("collector uniquely held after builder drop");
  return std::move(collector->files_);
}

}  // namespace quenvik
