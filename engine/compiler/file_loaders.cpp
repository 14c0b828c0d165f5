// Grammar files and saved grammars from disk. See file_loaders.h.
//
// The file is opened without blocking and checked to be a regular file on the
// open descriptor itself, so a FIFO or a device swapped in between a check
// and the open can never stall or feed an endless read.
#include "engine/compiler/file_loaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/base/utf8.h"

namespace quenvik {

namespace {

// The first read of a file whose size the system does not tell.
constexpr std::size_t kFirstReadBytes = 16 * 1024;

}  // namespace

std::string join_import_path(std::string_view dir, std::string_view path) {
  if (path.starts_with('/') || dir.empty()) return std::string(path);
  std::string joined(dir);
  if (!joined.ends_with('/')) joined += '/';
  joined += path;
  return joined;
}

std::expected<std::string, FileReadFailure> read_regular_file(const std::string& path) {
  using Kind = FileReadFailure::Kind;
  if (path.find('\0') != std::string::npos) return std::unexpected(FileReadFailure{Kind::NulInPath});
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadFailure{Kind::System, errno});
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(FileReadFailure{Kind::System, errno});
  // A directory is refused as reading it would be refused, so that callers
  // report it as the system does.
  if (S_ISDIR(st.st_mode)) return std::unexpected(FileReadFailure{Kind::System, EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadFailure{Kind::NotRegular});
  // Read straight into the text, on the heap: a buffer on the stack would sit
  // below every import level's room check (a loader runs under an import).
  // The file's own size, and one byte more for the read that finds its end,
  // is one allocation and no copy: a saved grammar of 2.7 MB reads in 0.2 ms
  // (7 ms through 64 KiB pieces appended), a grammar file of 20 KB in 11 us
  // either way. A file that grows meanwhile, or one whose size reads 0
  // (/proc), grows the text geometrically.
  std::string text;
  text.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : kFirstReadBytes);
  std::size_t length = 0;
  for (;;) {
    if (length == text.size()) text.resize(2 * text.size());
    const ssize_t n = ::read(fd, text.data() + length, text.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileReadFailure{Kind::System, errno});
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  text.resize(length);
  if (find_invalid_utf8(text) != std::string::npos) return std::unexpected(FileReadFailure{Kind::NotUtf8});
  return text;
}

std::optional<std::string> read_grammar_file(const std::string& path) {
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::pair<std::string, std::string>> RelativeImportLoader::load(const std::optional<std::string>& base,
                                                                              const std::string& import_path) const {
  if (!base) return std::nullopt;
  std::string joined = join_import_path(*base, import_path);
  auto text = read_grammar_file(joined);
  if (!text) return std::nullopt;
  return std::pair{std::move(joined), std::move(*text)};
}

std::optional<std::pair<std::string, std::string>> ImportDirLoader::load(const std::optional<std::string>&,
                                                                         const std::string& import_path) const {
  std::string joined = join_import_path(directory_, import_path);
  auto text = read_grammar_file(joined);
  if (!text) return std::nullopt;
  return std::pair{std::move(joined), std::move(*text)};
}

}  // namespace quenvik
