// The import loaders that the Python layer hands to the grammar compiler:
// one per `import_paths` entry, in the entries' order (a directory gives the
// engine's ImportDirLoader, a callable a PyImportLoader), then one
// RelativeImportLoader; the compiler tries its built-in grammars after them.
//
// A Python loader is called as `loader(base, path)` and answers None,
// (joined_path, text) or ((package, resource), text). It may not fail the
// compile: its exceptions and malformed answers become "not found" plus, by
// the rules below, an exception kept in the LoaderErrorSlot that the build
// raises once the compile has returned. Each PyImportLoader caches its
// answers per (base, path), so the build's two compiles call Python once per
// import.
//
// A grammar served from a package is named by a package path: NUL, the
// package name, "/", the resource path. No file-system path begins with NUL,
// so a base of that form marks an import made from inside a package; such a
// base is "foreign" to a loader that never served that package directory,
// and the ordinary exceptions of a loader asked with a foreign base are
// dropped.
#pragma once

#include <Python.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/instance/instance_options.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/held_object.h"
#include "python/runtime/threads/owned_lock.h"
#include "python/tolm/tolm_options.h"

namespace quenvik::py {

// The exception a Python loader left for its build. The first exception
// raised is kept, except that the first one that is not an `Exception`
// (KeyboardInterrupt, SystemExit) displaces an ordinary one.
class LoaderErrorSlot {
 public:
  // Takes over `exception`.
  void store(PyRef exception, bool ordinary);
  // The kept exception (null when none); the slot is empty afterwards.
  PyRef take();
  // True once an exception that is not an `Exception` is kept: the loaders
  // then stop calling Python.
  bool holds_non_ordinary();

 private:
  OwnedLock lock_{"loader error slot"};
  HeldObject exception_;
  bool ordinary_ = true;
};

class PyImportLoader final : public ImportLoader {
 public:
  using Answer = std::optional<std::pair<std::string, std::string>>;

  PyImportLoader(PyRef loader, std::shared_ptr<LoaderErrorSlot> errors)
      : loader_(std::move(loader)), errors_(std::move(errors)) {}

  Answer load(const std::optional<std::string>& base, const std::string& import_path) const override;

  // Notes the directory of a joined path as one this loader serves from.
  void remember_loader_dir(const std::string& joined_path) const;
  // Borrowed; needs the interpreter lock.
  PyObject* callable() const { return loader_.get(); }

 private:
  Answer call_loader(const std::optional<std::string>& base, const std::string& import_path, bool foreign) const;
  bool is_foreign(const std::optional<std::string>& base) const;

  HeldObject loader_;
  std::shared_ptr<LoaderErrorSlot> errors_;
  mutable OwnedLock cache_lock_{"pkg loader cache"};
  mutable std::map<std::pair<std::optional<std::string>, std::string>, Answer> cache_;
  mutable OwnedLock dirs_lock_{"pkg loader dirs"};
  mutable std::set<std::string> dirs_;
};

// The loader list of a build or an import listing: `entries` are consumed.
// With a `source_path` that is a package path, each Python loader whose
// `pkg_name` names that package knows the grammar's directory from the
// start, so the grammar's relative imports resolve inside the package.
// Nullopt with an exception set when a `pkg_name` lookup raised something
// that is not an `Exception`.
std::optional<std::vector<std::unique_ptr<ImportLoader>>> make_import_loaders(
    std::vector<ImportPathEntry>& entries, const std::shared_ptr<LoaderErrorSlot>& errors,
    const std::optional<std::string>& source_path);

}  // namespace quenvik::py
