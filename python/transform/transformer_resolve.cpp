// Binding a transformer to a grammar: the call of its `_quenvik_resolve` (an
// object without one, or a class, is refused as no transformer), the checks
// of its reply in a fixed order (shape, lengths, native mask, the
// transparent-rule refusal, tags), the routing plan and the classes of the
// Python half that the flush needs. A failed resolution keeps nothing.
#include "python/transform/transformer_resolve.h"

#include <algorithm>
#include <string>

#include "engine/base/quoted.h"
#include "python/runtime/calls/arguments.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/calls/text.h"
#include "python/runtime/objects/python_half.h"
#include "python/runtime/threads/gil.h"
#include "python/transform/route_plan.h"

namespace quenvik::py {
namespace {

constexpr std::size_t kDefaultBatchSize = 128;

// Like the two helpers below, sets the exception and gives nullopt, which converts to whatever
// optional the caller returns, so a failure is a single return statement.
std::nullopt_t fail_system(const std::string& message) {
  PyErr_SetString(PyExc_SystemError, message.c_str());
  return std::nullopt;
}

// A Python API call failed: keeps its exception, or reports that it set none.
std::nullopt_t failed_call() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return std::nullopt;
}

std::nullopt_t fail_conversion(PyObject* object, std::string_view expected) {
  raise_conversion_error(object, expected);
  return std::nullopt;
}

// The items of a tuple of exactly `length` items (borrowed).
std::optional<std::vector<PyObject*>> tuple_items(PyObject* object, Py_ssize_t length) {
  // The length must match exactly. The pointers stay good only as long as the tuple itself, so a
  // caller that keeps an item has to take its own reference.
  if (!PyTuple_Check(object)) return fail_conversion(object, "tuple");
  const Py_ssize_t size = PyTuple_Size(object);
  if (size != length) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", length, size);
    return std::nullopt;
  }
  std::vector<PyObject*> items;
  for (Py_ssize_t i = 0; i < size; ++i) items.push_back(PyTuple_GetItem(object, i));
  return items;
}

// The items of a sequence that is not a str (new references).
std::optional<std::vector<PyRef>> sequence_items(PyObject* object) {
  // A str passes the sequence protocol too, and "ab" would be read as two items, so it is refused
  // by name.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return fail_conversion(object, "Sequence");
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return failed_call();
  std::vector<PyRef> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // The reply may be any sequence type, so fetching an item can run Python code and fail even
    // below the size read before; the items gathered so far are then dropped.
    PyRef item = PyRef::steal(PySequence_GetItem(object, i));
    if (!item) return failed_call();
    items.push_back(std::move(item));
  }
  return items;
}

// The TypeError of a transformer option that holds no transformer: an object
// without `_quenvik_resolve`, or a class (a Transformer subclass given in
// place of its instance has the method unbound). Named as the user's mistake
// rather than by the failed lookup or call.
std::nullopt_t refuse_non_transformer(PyObject* transformer) {
  std::string message = "transformer must be a quenvik.Transformer";
  if (PyType_Check(transformer)) {
    PyRef name = PyRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(transformer)));
    std::optional<std::string_view> text;
    if (name) text = utf8_view(name.get());
    // A failed lookup of the name must not stay pending or hide the real mistake: it is cleared
    // and the message shows "?" instead.
    if (!text) PyErr_Clear();
    // The view points into `name`, so its text is copied into the message before this block ends.
    message += " instance, not the class '" + std::string(text.value_or("?")) + "'";
  } else {
    message += ", not '" + type_name(transformer) + "'";
  }
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return std::nullopt;
}

// The reply, read and kept under the interpreter lock for one resolution.
struct RuleItem {
  // In the order of the reply's tuples: tag, callable, wrapper. The tag is known to be a str but
  // not yet to be a valid one, and the wrapper may still be None.
  PyRef tag;
  PyRef callable;
  PyRef wrapper;
};

struct Reply {
  std::vector<RuleItem> rules;
  std::vector<PyRef> terminals;
  // Kept apart from the mask because an empty mask is also what a route table over no rules would
  // give.
  bool has_route_table = false;
  std::vector<std::uint8_t> native_mask;
  PyRef side_tree_callable;
};

std::optional<Reply> extract_reply(PyObject* reply_object) {
  // The reply has the form (rules, terminals, route): a sequence of 3-tuples, a sequence with one
  // callback or None per terminal, and either None or a pair of native mask and side-tree
  // callable. Only types and tuple sizes are checked here; the caller compares the lengths with
  // the grammar.
  auto top = tuple_items(reply_object, 3);
  if (!top) return std::nullopt;
  Reply reply;
  auto rules = sequence_items((*top)[0]);
  if (!rules) return std::nullopt;
  for (PyRef& element : *rules) {
    auto parts = tuple_items(element.get(), 3);
    if (!parts) return std::nullopt;
    if (!PyUnicode_Check((*parts)[0])) return fail_conversion((*parts)[0], "str");
    // The parts belong to `element`, whose own reference ends with `rules`, so they are wrapped
    // with borrow and not with steal.
    reply.rules.push_back({PyRef::borrow((*parts)[0]), PyRef::borrow((*parts)[1]), PyRef::borrow((*parts)[2])});
  }
  auto terminals = sequence_items((*top)[1]);
  if (!terminals) return std::nullopt;
  reply.terminals = std::move(*terminals);
  PyObject* route = (*top)[2];
  if (route != Py_None) {
    auto parts = tuple_items(route, 2);
    if (!parts) return std::nullopt;
    auto mask = sequence_items((*parts)[0]);
    if (!mask) return std::nullopt;
    for (const PyRef& flag : *mask) {
      // Only real bools pass; a mask of 0 and 1 as ints is refused, not converted.
      if (!PyBool_Check(flag.get())) return fail_conversion(flag.get(), "bool");
      reply.native_mask.push_back(flag.get() == Py_True ? 1 : 0);
    }
    reply.has_route_table = true;
    reply.side_tree_callable = PyRef::borrow((*parts)[1]);
  }
  return reply;
}

const char* const kTransparentRuleMessage =
    "Transformer attribute '{}' matches the transparent rule '{}': '_'-prefixed rules are inlined into their "
    "parent, so a callback's result cannot be represented. Rename the rule without the leading underscore to "
    "attach a callback (or override __default__ to hook every rule). A future compat=True mode will restore "
    "tolm's behavior.";

std::string transparent_rule_message(const std::string& name) {
  std::string message = kTransparentRuleMessage;
  // Each pass fills the first pair of braces still left, so both the attribute and the rule get
  // the same name. The text must keep two pairs: with fewer, find gives npos and replace throws.
  for (int i = 0; i < 2; ++i) message.replace(message.find("{}"), 2, name);
  return message;
}

std::optional<CallingConvention> convention_of(std::string_view tag) {
  if (tag == "list") return CallingConvention::List;
  if (tag == "spread") return CallingConvention::Spread;
  if (tag == "wrapper") return CallingConvention::Wrapper;
  if (tag == "default") return CallingConvention::Default;
  return std::nullopt;
}

}  // namespace

// Gives the display mask only when at least one reduction stays native: {1, 0, 1} is returned,
// while {1, 1}, or no masks at all, gives none. The masks of a token-only transformer are all ones
// and so give none too.
std::optional<std::vector<std::uint8_t>> partial_route_mask(const std::shared_ptr<const RouteMasks>& masks) {
  if (!masks) return std::nullopt;
  for (std::uint8_t byte : masks->by_display_id) {
    if (byte == 0) return masks->by_display_id;
  }
  return std::nullopt;
}

std::optional<TransformerBridge> resolve_transformer(PyObject* transformer, std::shared_ptr<const ParseTable> tables,
                                                     std::size_t batch_size, bool fast_tokens, bool propagate_positions,
                                                     const std::vector<std::uint8_t>& defined_terminals,
                                                     std::span<const std::string> start_names) {
  const std::size_t display_count = tables->display_names.size();
  const std::size_t terminal_count = tables->id_to_token.size();
  // These lists fix the order of the reply: its item i belongs to display id i or terminal id i,
  // which is why the lengths are compared below before anything is indexed.
  PyRef display_names = new_str_list(tables->display_names);
  if (!display_names) return std::nullopt;
  PyRef terminal_names = new_str_list(tables->id_to_token);
  if (!terminal_names) return std::nullopt;
  // Has to come before the attribute lookup, which succeeds on a class and would lead to a
  // confusing error from the unbound call.
  if (PyType_Check(transformer)) return refuse_non_transformer(transformer);
  PyRef resolve = PyRef::steal(PyObject_GetAttrString(transformer, "_quenvik_resolve"));
  if (!resolve) {
    // Only a missing attribute means that this is no transformer; an exception of another type,
    // raised while the attribute is computed, reaches the user unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
    return refuse_non_transformer(transformer);
  }
  PyRef reply_object =
      PyRef::steal(PyObject_CallFunctionObjArgs(resolve.get(), display_names.get(), terminal_names.get(), nullptr));
  if (!reply_object) return failed_call();
  auto reply = extract_reply(reply_object.get());
  if (!reply) return std::nullopt;
  if (reply->rules.size() != display_count || reply->terminals.size() != terminal_count) {
    return fail_system("_quenvik_resolve returned tables of the wrong length");
  }

  auto table = std::make_shared<ResolvedTable>();
  std::vector<std::uint8_t> terminal_routes(terminal_count, 0);
  table->token_callables.resize(terminal_count);
  for (std::size_t id = 0; id < terminal_count; ++id) {
    PyRef given = std::move(reply->terminals[id]);
    const bool defined = id < defined_terminals.size() && defined_terminals[id] != 0;
    // A terminal that is not marked as defined, or lies past the end of `defined_terminals`, gets
    // no callback even if the reply has one. Its callable stays null and its route 0, so the two
    // tables agree for every id.
    if (!defined || given.get() == Py_None) continue;
    table->token_callables[id] = std::move(given);
    terminal_routes[id] = 1;
  }
  const bool some_token_route = std::find(terminal_routes.begin(), terminal_routes.end(), 1) != terminal_routes.end();

  // Null masks stand for every reduction in Python and no token callback, so masks are made only
  // when something differs from that.
  std::shared_ptr<const RouteMasks> route_masks;
  if (!reply->has_route_table) {
    if (some_token_route) route_masks = token_only_route_masks(display_count, terminal_routes);
  } else {
    if (reply->native_mask.size() != display_count) {
      return fail_system("_quenvik_resolve returned a native mask of the wrong length");
    }
    std::vector<std::uint8_t> transparent(display_count, 0);
    for (const RuleRecord& rule : tables->rules) {
      // Display ids are shared by alternatives, so one inlined alternative makes the whole id
      // transparent.
      if (rule.shape.inline_ && rule.shape.display_id < display_count) transparent[rule.shape.display_id] = 1;
    }
    for (std::size_t id = 0; id < display_count; ++id) {
      // Only a reply with a route table is held to this, since there a 1 in the mask means a
      // callback for that very rule.
      if (reply->native_mask[id] && transparent[id]) {
        raise_exception(configuration_error(transparent_rule_message(tables->display_names[id])));
        return std::nullopt;
      }
    }
    auto planned = route_plan(*tables, reply->native_mask, terminal_routes, start_names);
    // Looks at the finished plan, not at the reply's mask, because the plan may have moved the
    // last native rules to Python. A mask {1, 0} planned as {1, 1} without token callbacks needs
    // no masks, and the side-tree callable is then dropped with the reply.
    const bool some_native =
        std::find(planned->by_display_id.begin(), planned->by_display_id.end(), 0) != planned->by_display_id.end();
    if (some_native || some_token_route) {
      route_masks = std::move(planned);
      table->side_tree_callable = std::move(reply->side_tree_callable);
    }
  }

  table->entries.reserve(display_count);
  for (std::size_t id = 0; id < display_count; ++id) {
    RuleItem& item = reply->rules[id];
    // The view reads the tag's own text, which `reply` keeps alive through the loop; only the enum
    // value is stored.
    auto tag = utf8_view(item.tag.get());
    if (!tag) return std::nullopt;
    auto convention = convention_of(*tag);
    if (!convention) {
      return fail_system("_quenvik_resolve: unknown calling-convention tag " + debug_quoted(*tag));
    }
    ResolvedEntry entry;
    entry.convention = *convention;
    // The wrapper is stored for this convention alone, whatever the reply holds for others.
    // ResolvedTable::traverse relies on that when it visits wrappers only for Wrapper entries.
    if (*convention == CallingConvention::Wrapper) {
      if (item.wrapper.get() == Py_None) {
        return fail_system("_quenvik_resolve: 'wrapper' entry without a wrapper callable");
      }
      entry.wrapper = std::move(item.wrapper);
    }
    entry.callable = std::move(item.callable);
    entry.name = new_interned_str(tables->display_names[id]);
    if (!entry.name) return std::nullopt;
    table->entries.push_back(std::move(entry));
  }
  table->names = build_name_cache(*tables);
  // Both classes are set or neither is: propagates_positions and traverse test only `tree_class`
  // and take `token_class` to follow it.
  if (propagate_positions) {
    PyRef tree_module = PyRef::steal(PyImport_ImportModule("quenvik.tree"));
    if (!tree_module) return std::nullopt;
    table->tree_class = PyRef::steal(PyObject_GetAttrString(tree_module.get(), "Tree"));
    if (!table->tree_class) return std::nullopt;
    table->token_class = lexer_module_attribute("Token");
    if (!table->token_class) return std::nullopt;
  }
  if (!fast_tokens) {
    table->token_factory = lexer_module_attribute("_default_token_factory");
    if (!table->token_factory) return std::nullopt;
  }
  table->fast_tokens = fast_tokens;
  // Moved only now, since the display names and the name cache above still read through `tables`.
  table->tables = std::move(tables);

  // From here on no step reports a failure through Python, so a bridge is handed out only with a
  // complete table.
  TransformerBridge bridge;
  bridge.table = std::move(table);
  bridge.batch = std::make_shared<BatchState>();
  bridge.failed = std::make_shared<std::atomic<bool>>(false);
  bridge.active_handles = std::make_shared<std::atomic<std::uint64_t>>(0);
  bridge.next_handle_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  bridge.deferred_release = std::make_shared<DeferredRelease>();
  // The gate is built on the batch state, so `bridge.batch` must be set before it.
  bridge.gate = std::make_shared<ParseGate>(bridge.batch);
  // A size of 0 asks for the default, so 0 becomes 128 while 1 stays 1.
  bridge.batch_size = batch_size == 0 ? kDefaultBatchSize : batch_size;
  bridge.route_masks = std::move(route_masks);
  return bridge;
}

}  // namespace quenvik::py
