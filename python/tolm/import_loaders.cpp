// The Python import loaders, their error slot and the loader list.
//
// The three locks of a PyImportLoader (error slot, cache, package dirs) are
// taken one at a time and never held across the call into Python, which may
// run arbitrary code (another build on this or another thread included).
// Lookup and store of the cache are separate, so two threads sharing a loader
// may both call Python for one key; the later answer is kept.
#include "python/tolm/import_loaders.h"

#include "engine/instance/grammar_tooling.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/threads/gil.h"

namespace quenvik::py {
namespace {

constexpr char kPackagePathMark = '\0';

const char* const kBadAnswerMessage =
    "package loader must return (joined_path, text) or (PackageResource, text), or None";

// The text before the last "/", or "" without one.
std::string directory_of(const std::string& joined_path) {
  const auto slash = joined_path.rfind('/');
  return slash == std::string::npos ? std::string() : joined_path.substr(0, slash);
}

// The UTF-8 of a str; nullopt when it holds an unpaired surrogate (which
// the engine cannot take as grammar text or path), the error cleared.
std::optional<std::string> answer_text(PyObject* text) {
  auto utf8 = utf8_view(text);
  if (!utf8) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(*utf8);
}

bool is_str_pair(PyObject* object) {
  return PyTuple_Check(object) && PyTuple_Size(object) == 2 && PyUnicode_Check(PyTuple_GetItem(object, 0)) &&
         PyUnicode_Check(PyTuple_GetItem(object, 1));
}

// The package name of a package path: the text after the NUL up to the
// first "/".
std::string package_of(const std::string& package_path) {
  const auto slash = package_path.find('/', 1);
  return package_path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
}

bool is_package_path(const std::optional<std::string>& path) {
  return path && !path->empty() && (*path)[0] == kPackagePathMark;
}

}  // namespace

void LoaderErrorSlot::store(PyRef exception, bool ordinary) {
  HeldObject incoming(std::move(exception));
  HeldObject displaced;
  {
    auto guard = lock_.lock();
    if (!exception_) {
      exception_ = std::move(incoming);
      ordinary_ = ordinary;
    } else if (ordinary_ && !ordinary) {
      displaced = std::move(exception_);
      exception_ = std::move(incoming);
      ordinary_ = false;
    }
  }
  // `incoming` (when it was not kept) and `displaced` are released here,
  // after the lock.
}

PyRef LoaderErrorSlot::take() {
  HeldObject kept;
  {
    auto guard = lock_.lock();
    kept = std::move(exception_);
    ordinary_ = true;
  }
  return kept.take();
}

bool LoaderErrorSlot::holds_non_ordinary() {
  auto guard = lock_.lock();
  return exception_ && !ordinary_;
}

void PyImportLoader::remember_loader_dir(const std::string& joined_path) const {
  std::string directory = directory_of(joined_path);
  auto guard = dirs_lock_.lock();
  dirs_.insert(std::move(directory));
}

bool PyImportLoader::is_foreign(const std::optional<std::string>& base) const {
  if (!is_package_path(base)) return false;
  auto guard = dirs_lock_.lock();
  return !dirs_.contains(*base);
}

PyImportLoader::Answer PyImportLoader::load(const std::optional<std::string>& base,
                                            const std::string& import_path) const {
  if (errors_->holds_non_ordinary()) return std::nullopt;
  auto key = std::make_pair(base, import_path);
  {
    auto guard = cache_lock_.lock();
    if (auto hit = cache_.find(key); hit != cache_.end()) return hit->second;
  }
  Answer answer = call_loader(base, import_path, is_foreign(base));
  if (answer) remember_loader_dir(answer->first);
  auto guard = cache_lock_.lock();
  cache_.insert_or_assign(std::move(key), answer);
  return answer;
}

PyImportLoader::Answer PyImportLoader::call_loader(const std::optional<std::string>& base,
                                                   const std::string& import_path, bool foreign) const {
  // The compile or listing runs with or without the interpreter lock (a
  // native run gives it up when it is long).
  AcquiredGil gil;

  PyRef base_arg = base ? new_str(*base) : PyRef::borrow(Py_None);
  PyRef path_arg = new_str(import_path);
  PyRef reply;
  if (base_arg && path_arg) {
    reply = PyRef::steal(PyObject_CallFunctionObjArgs(loader_.get(), base_arg.get(), path_arg.get(), nullptr));
  }
  if (!reply) {
    PyRef exception = fetch_exception();
    if (!exception) return std::nullopt;
    const bool ordinary = PyErr_GivenExceptionMatches(exception.get(), PyExc_Exception) != 0;
    if (!ordinary) {
      errors_->store(std::move(exception), false);
    } else if (!foreign && PyErr_GivenExceptionMatches(exception.get(), PyExc_OSError) == 0) {
      errors_->store(std::move(exception), true);
    }
    return std::nullopt;
  }
  if (reply.get() == Py_None) return std::nullopt;

  if (PyTuple_Check(reply.get()) && PyTuple_Size(reply.get()) == 2) {
    PyObject* where = PyTuple_GetItem(reply.get(), 0);
    PyObject* text = PyTuple_GetItem(reply.get(), 1);
    if (PyUnicode_Check(where) && PyUnicode_Check(text)) {
      auto joined = answer_text(where);
      auto grammar = answer_text(text);
      if (!joined || !grammar) return std::nullopt;
      return std::pair{std::move(*joined), std::move(*grammar)};
    }
    if (is_str_pair(where) && PyUnicode_Check(text)) {
      auto package = answer_text(PyTuple_GetItem(where, 0));
      auto resource = answer_text(PyTuple_GetItem(where, 1));
      auto grammar = answer_text(text);
      if (!package || !resource || !grammar) return std::nullopt;
      std::string joined(1, kPackagePathMark);
      joined += *package;
      joined += '/';
      joined += *resource;
      return std::pair{std::move(joined), std::move(*grammar)};
    }
  }
  if (!foreign) {
    PyErr_SetString(PyExc_TypeError, kBadAnswerMessage);
    errors_->store(fetch_exception(), true);
  }
  return std::nullopt;
}

std::optional<std::vector<std::unique_ptr<ImportLoader>>> make_import_loaders(
    std::vector<ImportPathEntry>& entries, const std::shared_ptr<LoaderErrorSlot>& errors,
    const std::optional<std::string>& source_path) {
  const bool from_package = is_package_path(source_path);
  const std::string package = from_package ? package_of(*source_path) : std::string();
  std::vector<std::unique_ptr<ImportLoader>> loaders;
  for (ImportPathEntry& entry : entries) {
    if (auto* directory = std::get_if<std::string>(&entry)) {
      loaders.push_back(std::make_unique<ImportDirLoader>(std::move(*directory)));
      continue;
    }
    auto loader = std::make_unique<PyImportLoader>(std::move(std::get<PyRef>(entry)), errors);
    if (!package.empty()) {
      PyRef name = PyRef::steal(PyObject_GetAttrString(loader->callable(), "pkg_name"));
      if (!name) {
        // A loader without a readable pkg_name simply serves no package.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
        PyErr_Clear();
      } else if (PyUnicode_Check(name.get())) {
        auto text = utf8_view(name.get());
        if (!text) PyErr_Clear();
        if (text && *text == package) loader->remember_loader_dir(*source_path);
      }
    }
    loaders.push_back(std::move(loader));
  }
  loaders.push_back(std::make_unique<RelativeImportLoader>());
  return loaders;
}

}  // namespace quenvik::py
