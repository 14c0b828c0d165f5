// The record of the grammar files that imports were served during one compile
// (or one listing of a grammar's imports). Every builder of the compile shares
// it. Each file is recorded once, however often it is imported, in the order
// of first loading; a file served again with another text fails the compile,
// so that one compile never mixes two versions of a grammar.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/compiler/compiled_grammar.h"

namespace quenvik {

class UsedFileCollector {
 public:
  // Without `enabled` no file is listed, but changed files are still noticed.
  explicit UsedFileCollector(bool enabled) : enabled_(enabled) {}

  // Notes one served text: "Grammar file was changed during importing" when
  // the same file was served before with another text.
  std::expected<void, std::string> record(bool from_stdlib, const std::string& path, std::string_view text);

 private:
  friend std::vector<UsedFile> take_used_files(std::shared_ptr<UsedFileCollector> collector);

  std::vector<UsedFile> files_;
  std::map<std::pair<bool, std::string>, std::uint64_t> seen_;  // (from_stdlib, path) -> digest
  bool enabled_;
};

// The files, once every builder that shared the collector is gone: the caller
// must hold the only reference (a broken invariant otherwise).
std::vector<UsedFile> take_used_files(std::shared_ptr<UsedFileCollector> collector);

// SipHash-1-3 with both keys 0 over the text followed by one byte 0xFF.
std::uint64_t used_file_digest(std::string_view text);

}  // namespace quenvik
