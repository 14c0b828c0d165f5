// copy() and __copy__ of an InteractiveParser: a fork that shares the
// grammar and the input and goes on independently from the same point. The
// engine parser is copied deep (stacks, arenas, pending tokens, lexer
// position and scratch); the fork gets its own copy of the text, inherits the
// live handles (a handle live in the origin is live in the fork until one of
// them consumes it, each side on its own) and the status, and shares the
// tables, the name cache, the thread error slots and a finished parse's
// tree.
//
// A fork of a parse whose Python post-lexer is running is refused: its
// generator cannot be copied, and two branches pulling from one generator
// would interleave tokens. With an embedded transformer the branches would
// share single-use pending values, so that fork is refused too.
#include "python/interactive/interactive_copy.h"

#include <utility>

#include "python/interactive/interactive_state.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/threads/parse_nesting.h"

namespace quenvik::py {
namespace {

// The body of copy(), run under the level that the method takes first
// (parse_nesting.h).
PyObject* copy_body(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    InteractiveParserObject& object = interactive_object(self);
    auto use = use_parser(object, false);
    if (!use) return nullptr;
    const InteractiveParserData& data = object.data;
    if (data.transformer) {
      return raise_exception(map_parse_error(
          ParseError::unsupported("copy() of an interactive parser is not supported with an embedded transformer= "
                                  "(the copies would share pending transformed values); parse without "
                                  "transformer= and transform the finished tree instead"),
          {}, true));
    }
    InteractiveParserData fork;
    fork.input_text = std::make_shared<const std::string>(*data.input_text);
    auto engine = engine_of(data).clone(*fork.input_text);
    if (!engine) return raise_exception(map_parse_error(std::move(engine.error()), {}, true));
    fork.engine_parser.emplace(std::move(*engine));
    fork.proposals.reserve(data.proposals.size());
    for (const PyRef& handle : data.proposals) fork.proposals.push_back(PyRef::borrow(handle.get()));
    fork.tables = data.tables;
    fork.name_cache = data.name_cache;
    fork.postlex_error_slot = data.postlex_error_slot;
    fork.lexer_callback_error_slot = data.lexer_callback_error_slot;
    fork.fast_tokens = data.fast_tokens;
    fork.rates = data.rates;
    fork.status = data.status;
    fork.failure = data.failure;
    fork.result = PyRef::borrow(data.result.get());
    return new_interactive_parser(std::move(fork));
  });
}

}  // namespace

PyObject* ip_copy(PyObject* self, PyObject*) {
  // Before the refusals of the body, which the error builder makes.
  return enter_nested<kParseRoad, copy_body>(self);
}

}  // namespace quenvik::py
