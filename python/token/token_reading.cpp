// Attribute reads of Python-made tokens.
#include "python/token/token_reading.h"

#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/py_ref.h"

namespace quenvik::py {

std::optional<Pos> read_position_attribute(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  // A failed lookup and a None value both end here; with None there is no exception to discard.
  if (!value || value.get() == Py_None) {
    discard_ordinary_exception();
    return std::nullopt;
  }
  // Floats and strs are refused here, so 3.0 reads as absent, while True reads as 1.
  PyRef index = PyRef::steal(PyNumber_Index(value.get()));
  if (!index) {
    discard_ordinary_exception();
    return std::nullopt;
  }
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  // A negative or over-wide int raises OverflowError, and the value returned then is also a valid
  // number, so only the exception tells.
  if (PyErr_Occurred()) {
    discard_ordinary_exception();
    return std::nullopt;
  }
  // Compared before narrowing: 4294967296 would otherwise be cast to 0.
  if (number >= kAbsentPos) return std::nullopt;
  return static_cast<Pos>(number);
}

std::array<std::optional<Pos>, 6> read_position_attributes(PyObject* object) {
  std::array<std::optional<Pos>, 6> positions;
  // An exception already set on entry leaves all six absent.
  for (std::size_t i = 0; i < positions.size() && !PyErr_Occurred(); ++i)
    positions[i] = read_position_attribute(object, kPositionAttributes[i]);
  return positions;
}

std::optional<std::string> py_str_text(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) return std::nullopt;
  auto utf8 = utf8_view(text.get());
  if (!utf8) return std::nullopt;
  // Copied because the view points into `text`, which is released on return.
  return std::string(*utf8);
}

}  // namespace quenvik::py
