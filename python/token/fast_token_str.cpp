// FastToken's str face: the type slots for length, hashing, truth, numeric
// conversion, containment, indexing, iteration, str(), repr(), formatting,
// rich comparison, +, * and %. They read the token's own text; only repr,
// the type test of == and !=, and the repr inside the int() and float()
// errors read the effective type and value. Results are plain Python objects,
// never tokens.
//
// + , * and % are number slots only: a sequence slot for * would make
// CPython fall back to it for operands that are not integers (tok * 2.0).
#include "python/token/fast_token_str.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/instance/lexing.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/text.h"
#include "python/token/fast_token_data.h"

namespace quenvik::py {
namespace {

// Implements the type slots that make a token act as a str of its text, gathered in one table that
// fast_token_str_slots hands out. Length, truth, containment, comparison, + and the quick number
// parsers read the UTF-8 text directly; the other text operations take the str that token_text_str
// keeps for the token and let Python's own str do the work. A failing slot returns null or -1 with
// a Python exception set. Binary slots can be called with the token on either side, so they test
// an operand with is_fast_token before data_of touches it.
FastTokenData& data_of(PyObject* self) { return fast_token_data(self); }

// --- plain slots over the text ---

Py_ssize_t token_length(PyObject* self) { return static_cast<Py_ssize_t>(count_chars(data_of(self).text)); }

// Hashing the str itself gives a token the hash of the equal plain str, so either one finds the
// other's entry in a dict or set. Tokens with equal text but different types share a hash and
// still compare unequal, which hashing allows.
Py_hash_t token_hash(PyObject* self) {
  PyObject* text = token_text_str(data_of(self));
  return text == nullptr ? -1 : PyObject_Hash(text);
}

int token_bool(PyObject* self) { return data_of(self).text.empty() ? 0 : 1; }

PyObject* token_str(PyObject* self) {
  PyObject* text = token_text_str(data_of(self));
  // token_text_str lends its reference while a slot must return an owned one; the X form lets a
  // null result pass through.
  Py_XINCREF(text);
  return text;
}

PyObject* token_iter(PyObject* self) {
  PyObject* text = token_text_str(data_of(self));
  return text == nullptr ? nullptr : PyObject_GetIter(text);
}

// Subscripting the str makes indexes and slices count characters, not UTF-8 bytes, and brings
// negative indexes and IndexError with it.
PyObject* token_getitem(PyObject* self, PyObject* key) {
  PyObject* text = token_text_str(data_of(self));
  return text == nullptr ? nullptr : PyObject_GetItem(text, key);
}

int token_contains(PyObject* self, PyObject* item) {
  auto needle = str_argument(item, "item");
  if (!needle) return -1;
  // A byte search finds just what a character search would, because no UTF-8 character's encoding
  // starts inside another's. An empty needle is found at position 0, so "" is contained in every
  // token.
  return data_of(self).text.find(*needle) != std::string::npos;
}

PyObject* token_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    FastTokenData& data = data_of(self);
    PyRef type = new_str(*effective_token_type(data));
    if (!type) return nullptr;
    // A null here means no override rather than an error, so the text takes its place. A NUMBER
    // token with text 12 prints as Token('NUMBER', '12'), and with the integer 12 as its override
    // as Token('NUMBER', 12).
    PyRef value = token_value_override(data);
    if (!value) value = new_str(data.text);
    if (!value) return nullptr;
    return PyUnicode_FromFormat("Token(%R, %R)", type.get(), value.get());
  });
}

// --- numbers ---

PyObject* call_builtin(const char* name, PyObject* argument) {
  // The lookup goes through the builtins module, so the slow path accepts what int() and float()
  // accept from a str, such as surrounding spaces, underscores between digits and non-ASCII
  // digits.
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return nullptr;
  PyRef function = PyRef::steal(PyObject_GetAttrString(builtins.get(), name));
  if (!function) return nullptr;
  return PyObject_CallFunctionObjArgs(function.get(), argument, nullptr);
}

// Replaces the ValueError in flight by ValueError("{prefix}{repr(token)}").
PyObject* reword_value_error(PyObject* self, const char* prefix) {
  // Other exceptions, a MemoryError for instance, stay set and reach the caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
  // The exception is taken out of flight first because token_repr may run the __repr__ of a value
  // override, and Python code must not start with an exception set. If that repr fails, its own
  // exception is the one reported.
  PyRef original = fetch_exception();
  PyRef repr = PyRef::steal(token_repr(self));
  if (!repr) return nullptr;
  PyErr_Format(PyExc_ValueError, "%s%U", prefix, repr.get());
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

PyObject* token_int(PyObject* self) {
  const std::string& text = data_of(self).text;
  // Fast path: an optional sign and ASCII digits that fit 64 bits.
  const std::size_t digits_from = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // Empty text and a lone sign fail this test, so they go to int() for its error, and text[0]
  // below is read only when it exists.
  bool plain = text.size() > digits_from;
  for (std::size_t i = digits_from; plain && i < text.size(); ++i) plain = is_digit(text[i]);
  if (plain) {
    // std::from_chars understands a leading minus but not a plus, so only the plus is skipped:
    // "+42" is read from the 4, "-42" from the sign.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    long long value = 0;
    auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    // Digits beyond 64 bits, such as 99999999999999999999, give an out-of-range error here and
    // fall through to int(), which has no such limit.
    if (error == std::errc{} && end == text.data() + text.size()) return PyLong_FromLongLong(value);
  }
  PyObject* text_str = token_text_str(data_of(self));
  if (text_str == nullptr) return nullptr;
  PyObject* result = call_builtin("int", text_str);
  return result != nullptr ? result : reword_value_error(self, "invalid literal for int() with base 10: ");
}

PyObject* token_float(PyObject* self) {
  const std::string& text = data_of(self).text;
  // Fast path: digits, signs, points and exponents forming a literal that
  // std::from_chars reads whole (correctly rounded, as float() rounds).
  bool plain = !text.empty() && text.find_first_not_of("0123456789+-.eE") == std::string::npos;
  if (plain) {
    std::size_t at = text[0] == '+' || text[0] == '-' ? 1 : 0;
    // Without this test "+-5" would pass: the plus is skipped and std::from_chars would accept
    // "-5". Requiring a digit or point after the sign leaves such text to float(), which rejects
    // it.
    if (at < text.size() && (is_digit(text[at]) || text[at] == '.')) {
      double value = 0;
      auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
      // Both conditions matter: "1.2.3" stops early at the second point, and "1e999" is out of
      // range. Each then goes to float(), which raises for the first and gives inf for the second.
      if (error == std::errc{} && end == text.data() + text.size()) {
        // Negating after parsing keeps the sign of zero, so "-0.0" gives -0.0.
        return PyFloat_FromDouble(text[0] == '-' ? -value : value);
      }
    }
  }
  PyObject* text_str = token_text_str(data_of(self));
  if (text_str == nullptr) return nullptr;
  PyObject* result = call_builtin("float", text_str);
  return result != nullptr ? result : reword_value_error(self, "could not convert string to float: ");
}

// --- comparison ---

// UTF-8 of a str for comparison; an unpaired surrogate gives the lossy form
// (encoded as surrogatepass encodes it, then each invalid sequence replaced
// by U+FFFD). Null with an exception set on other failures.
PyObject* comparable_text(PyObject* text, std::string_view& out) {
  if (auto utf8 = utf8_view(text)) {
    out = *utf8;
    // Both ways out return an owned reference, since `out` points into that object's buffer. The
    // caller must hold the reference for as long as it uses the view.
    Py_INCREF(text);
    return text;
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
  PyErr_Clear();
  // A lone U+D800, for example, becomes the bytes ED A0 80, which the decoder below refuses and
  // replaces, leaving a str that does have a UTF-8 form.
  PyRef raw = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!raw) return nullptr;
  PyRef lossy =
      PyRef::steal(PyUnicode_Decode(PyBytes_AsString(raw.get()), PyBytes_Size(raw.get()), "utf-8", "replace"));
  if (!lossy) return nullptr;
  auto utf8 = utf8_view(lossy.get());
  if (!utf8) return nullptr;
  out = *utf8;
  return lossy.release();
}

// Equal also covers a str subclass without a readable type, leaving the decision to the text.
// Failed means that an exception is set and the comparison must stop.
enum class TypeMatch { Equal, Unequal, Failed };

// The type test of == and != against a str subclass: its `type` attribute.
TypeMatch str_subclass_type_match(const FastTokenData& token, PyObject* other) {
  PyRef type = PyRef::steal(PyObject_GetAttrString(other, "type"));
  if (!type) {
    // A failing lookup counts as "no type to compare"; only a
    // BaseException that is not an Exception (an interrupt) propagates.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return TypeMatch::Failed;
    PyErr_Clear();
    return TypeMatch::Equal;
  }
  if (!PyUnicode_Check(type.get())) return TypeMatch::Unequal;
  auto name = utf8_view(type.get());
  // A type name that cannot be encoded counts as different, and its exception is cleared so that
  // the comparison still gives an answer.
  if (!name) {
    PyErr_Clear();
    return TypeMatch::Unequal;
  }
  return *effective_token_type(token) == *name ? TypeMatch::Equal : TypeMatch::Unequal;
}

bool same_token_type(const FastTokenData& a, const FastTokenData& b) {
  // Tokens of one terminal can share the name object, so the pointer test often settles it; the
  // string comparison covers equal names held in separate objects.
  if (!a.has_override && !b.has_override) return a.type_name == b.type_name || *a.type_name == *b.type_name;
  return *effective_token_type(a) == *effective_token_type(b);
}

// Only == and != look at the types. Two tokens with text "a" and different types are unequal, yet
// both <= and >= hold between them. Comparing UTF-8 bytes orders text by code point, as str does.
PyObject* compare_result(int op, bool types_equal, std::string_view a, std::string_view b) {
  bool result = false;
  switch (op) {
    case Py_LT:
      result = a < b;
      break;
    case Py_LE:
      result = a <= b;
      break;
    case Py_GT:
      result = a > b;
      break;
    case Py_GE:
      result = a >= b;
      break;
    case Py_EQ:
      result = types_equal && a == b;
      break;
    case Py_NE:
      result = !(types_equal && a == b);
      break;
    default:
      Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong(result);
}

PyObject* token_richcompare(PyObject* self, PyObject* other, int op) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (op < Py_LT || op > Py_GE || !is_fast_token(self)) Py_RETURN_NOTIMPLEMENTED;
    const FastTokenData& token = data_of(self);
    if (is_fast_token(other)) {
      const FastTokenData& that = data_of(other);
      return compare_result(op, same_token_type(token, that), token.text, that.text);
    }
    // NotImplemented lets Python try the other operand and then fall back: tok == 5 ends as False,
    // tok < 5 as a TypeError.
    if (!PyUnicode_Check(other)) Py_RETURN_NOTIMPLEMENTED;
    TypeMatch match = TypeMatch::Equal;
    // An exact str has no type to test, so its text alone decides.
    if (!PyUnicode_CheckExact(other)) match = str_subclass_type_match(token, other);
    if (match == TypeMatch::Failed) return nullptr;
    std::string_view other_text;
    // `keep` owns the buffer behind other_text and must live until compare_result has read it.
    PyRef keep = PyRef::steal(comparable_text(other, other_text));
    if (!keep) return nullptr;
    return compare_result(op, match == TypeMatch::Equal, token.text, other_text);
  });
}

// --- operators ---

PyObject* concatenate(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  return new_str(joined).release();
}

// Python calls this one slot for both tok + x and x + tok, so the side holding the token has to be
// found first.
PyObject* token_add(PyObject* left, PyObject* right) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (is_fast_token(left)) {
      const std::string& text = data_of(left).text;
      if (is_fast_token(right)) return concatenate(text, data_of(right).text);
      if (PyUnicode_Check(right)) {
        if (auto utf8 = utf8_view(right)) return concatenate(text, *utf8);
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
        PyErr_Clear();
      }
      PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%s\") to str", type_name(right).c_str());
      return nullptr;
    }
    if (is_fast_token(right)) {
      if (!PyUnicode_Check(left)) {
        raise_conversion_error(left, "str");
        return nullptr;
      }
      auto utf8 = utf8_view(left);
      if (!utf8) return nullptr;
      return concatenate(*utf8, data_of(right).text);
    }
    Py_RETURN_NOTIMPLEMENTED;
  });
}

// The count of a repetition through __index__ as a signed 64-bit value;
// nullopt when the operand is not such an integer (no exception, unless
// __index__ was interrupted: then that stays set).
std::optional<long long> repeat_count(PyObject* operand) {
  PyRef index = PyRef::steal(PyNumber_Index(operand));
  if (!index) {
    discard_ordinary_exception();
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is a valid count as well as the error value, hence the separate checks. A count of 2**70
  // sets `overflow`, gives nullopt and so ends in NotImplemented from token_multiply.
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

PyObject* repeat(PyObject* token, long long count) {
  FastTokenData& data = data_of(token);
  if (count <= 0 || data.text.empty()) return new_str("").release();
  // Dividing the limit keeps the test itself from overflowing: with a 64-bit Py_ssize_t, a text of
  // 4 bytes allows at most 2305843009213693951 repeats. Empty text has already returned, so the
  // divisor is not zero, and a count that passes fits the cast below.
  if (static_cast<unsigned long long>(count) >
      static_cast<unsigned long long>(std::numeric_limits<Py_ssize_t>::max()) / data.text.size()) {
    PyErr_SetString(PyExc_OverflowError, "repeated string is too long");
    return nullptr;
  }
  PyObject* text = token_text_str(data);
  return text == nullptr ? nullptr : PySequence_Repeat(text, static_cast<Py_ssize_t>(count));
}

PyObject* token_multiply(PyObject* left, PyObject* right) {
  if (is_fast_token(left)) {
    if (auto count = repeat_count(right)) return repeat(left, *count);
    // An exception left by repeat_count is an interrupt and must propagate; with none set the
    // operand was simply no integer, and the other order is tried.
    if (PyErr_Occurred()) return nullptr;
  }
  if (is_fast_token(right)) {
    if (auto count = repeat_count(left)) return repeat(right, *count);
    if (PyErr_Occurred()) return nullptr;
  }
  Py_RETURN_NOTIMPLEMENTED;
}

PyObject* token_remainder(PyObject* left, PyObject* right) {
  // A token on the right is only an argument: in "%s" % tok the str on the left does the
  // formatting.
  if (!is_fast_token(left)) Py_RETURN_NOTIMPLEMENTED;
  PyObject* text = token_text_str(data_of(left));
  if (text == nullptr) return nullptr;
  PyRef method = PyRef::steal(PyObject_GetAttrString(text, "__mod__"));
  if (!method) return nullptr;
  return PyObject_CallFunctionObjArgs(method.get(), right, nullptr);
}

// There is no closing zero entry, so the length has to travel with the span. Hash and rich
// comparison belong together: a type that defines comparison without a hash does not inherit one.
const PyType_Slot str_slots[] = {
    {Py_tp_str, reinterpret_cast<void*>(token_str)},
    {Py_tp_repr, reinterpret_cast<void*>(token_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(token_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(token_richcompare)},
    {Py_tp_iter, reinterpret_cast<void*>(token_iter)},
    {Py_mp_length, reinterpret_cast<void*>(token_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(token_getitem)},
    {Py_sq_contains, reinterpret_cast<void*>(token_contains)},
    {Py_nb_bool, reinterpret_cast<void*>(token_bool)},
    {Py_nb_int, reinterpret_cast<void*>(token_int)},
    {Py_nb_float, reinterpret_cast<void*>(token_float)},
    {Py_nb_add, reinterpret_cast<void*>(token_add)},
    {Py_nb_multiply, reinterpret_cast<void*>(token_multiply)},
    {Py_nb_remainder, reinterpret_cast<void*>(token_remainder)},
};

}  // namespace

std::span<const PyType_Slot> fast_token_str_slots() { return str_slots; }

// The text is formatted by str's own rules: the spec ">5" turns "ab" into three spaces and "ab".
PyObject* fast_token_format(PyObject* self, PyObject* spec) {
  if (!PyUnicode_Check(spec)) {
    raise_conversion_error(spec, "str");
    return reraise_as_argument_error("spec");
  }
  PyObject* text = token_text_str(data_of(self));
  return text == nullptr ? nullptr : PyObject_Format(text, spec);
}

}  // namespace quenvik::py
