// Making the tag sentinels once per process.
#include "python/runtime/objects/tags.h"

#include <array>
#include <mutex>

#include "engine/base/common.h"

namespace quenvik::py {
namespace {

enum TagIndex { kTreeTag, kTokenTag, kEtreeTag };

// Filled under the once-guard; after a failed attempt the cell stays unusable
// for the rest of the process.
struct TagCell {
  std::once_flag once;
  std::array<PyObject*, 3> tags{};
  bool made = false;
};

TagCell& tag_cell() {
  static TagCell* cell = new TagCell;
  return *cell;
}

PyObject* make_tag() {
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return nullptr;
  PyRef object_type = PyRef::steal(PyObject_GetAttrString(builtins.get(), "object"));
  if (!object_type) return nullptr;
  return PyObject_CallNoArgs(object_type.get());
}

PyRef tag(TagIndex index) {
  TagCell& cell = tag_cell();
  std::call_once(cell.once, [&cell] {
    std::array<PyObject*, 3> made{};
    for (auto& slot : made) {
      slot = make_tag();
      if (slot == nullptr) {
        PyErr_Clear();
        for (PyObject* object : made) Py_XDECREF(object);
        return;
      }
    }
    cell.tags = made;
    cell.made = true;
  });
  if (!cell.made) throw InternalError("builtins.object() is infallible");
  return PyRef::borrow(cell.tags[index]);
}

}  // namespace

PyRef tree_tag() { return tag(kTreeTag); }
PyRef token_tag() { return tag(kTokenTag); }
PyRef etree_tag() { return tag(kEtreeTag); }

}  // namespace quenvik::py
