// The two import loaders that read grammar files from disk: one that
// resolves relative imports against the importing file's directory, and one
// per directory of the `import_paths` option. Both join the directory and the
// import path with "/" and read the file whole as UTF-8; whatever goes wrong
// (no such file, not a regular file, unreadable, not UTF-8, a NUL in the path)
// is "not found", never an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/compiler/compiled_grammar.h"

namespace quenvik {

// "/" between the two unless `dir` is empty or ends with "/"; a path that
// begins with "/" stands alone.
std::string join_import_path(std::string_view dir, std::string_view path);

// Why read_regular_file gave no text.
struct FileReadFailure {
  enum class Kind : std::uint8_t {
    NulInPath,   // the path holds a NUL byte (no file-system call was made)
    System,      // the system refused, or a directory (EISDIR): `error` is the errno
    NotRegular,  // a FIFO, a device, a socket
    NotUtf8,
  };
  Kind kind;
  int error = 0;
};

// The whole text of a regular file, checked to be UTF-8. A FIFO or a device
// is never read, so nothing blocks and nothing is endless. Touches no Python
// object: callers may run it without the interpreter lock.
std::expected<std::string, FileReadFailure> read_regular_file(const std::string& path);

// The text of a regular file, when it can be read and is valid UTF-8. A FIFO
// or a device is never opened for reading, so nothing blocks.
std::optional<std::string> read_grammar_file(const std::string& path);

// Answers only imports that have a base directory.
class RelativeImportLoader final : public ImportLoader {
 public:
  std::optional<std::pair<std::string, std::string>> load(const std::optional<std::string>& base,
                                                          const std::string& import_path) const override;
};

// Ignores the base directory.
class ImportDirLoader final : public ImportLoader {
 public:
  explicit ImportDirLoader(std::string directory) : directory_(std::move(directory)) {}
  std::optional<std::pair<std::string, std::string>> load(const std::optional<std::string>& base,
                                                          const std::string& import_path) const override;

 private:
  std::string directory_;
};

}  // namespace quenvik
