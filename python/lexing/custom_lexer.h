// The custom-lexer bridge: `Tolm(grammar, lexer=SomeClass)` takes its tokens
// from Python code. The engine pulls tokens one at a time from a
// `PyCustomTokenSource`, which calls the lexer object's `lex(lexer_state,
// parser_state)` once per parse and then takes one item of the iterator per
// pull. For an LALR parse the parser state is a `ParserStateProxy` whose
// `position` the bridge keeps equal to the parser's state before each pull;
// when the first pull carries the terminals the parser can accept next, it
// is a set of the Python half's `Terminal` objects instead, refreshed in
// place before each pull.
//
// The source keeps every yielded object, so that after the parse
// `match_custom_tokens` can give the parse tree the lexer's own token
// objects as its leaves.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/instance/lexing.h"
#include "engine/instance/parse_result.h"
#include "python/runtime/objects/class_registry.h"
#include "python/runtime/threads/held_object.h"
#include "python/tree/node_descriptors.h"

namespace quenvik::py {

struct YieldedToken {
  HeldObject token;
  std::string type;
  std::string text;
  std::array<std::optional<Pos>, 6> positions;  // start_pos, end_pos, line, end_line, column, end_column
};

class PyCustomTokenSource final : public CustomTokenSource {
 public:
  // Needs the interpreter lock (it takes over the references).
  PyCustomTokenSource(PyRef lexer, PyRef lexer_state, PyRef proxy, std::shared_ptr<const ParseTable> tables);

  CustomNext next_custom_token(std::optional<std::uint32_t> state,
                               std::optional<std::span<const std::uint32_t>> accepted) override;

  const std::vector<YieldedToken>& yielded() const noexcept { return yielded_; }

 private:
  // Null with the exception set.
  PyObject* accepted_set(std::span<const std::uint32_t> ids);
  PyObject* terminal_object(std::uint32_t id);
  std::optional<CustomTokenRecord> read_token(PyRef token);

  std::vector<HeldObject> terminal_objects_;  // by terminal id, made on first need
  std::vector<YieldedToken> yielded_;
  HeldObject lexer_;
  HeldObject lexer_state_;
  HeldObject proxy_;
  std::shared_ptr<const ParseTable> tables_;
  HeldObject accepted_;
  HeldObject terminal_class_;
  HeldObject iterator_;
};

// The source of one parse: `LexerState(text)` of the Python half, a fresh
// ParserStateProxy and the lexer object. Null with the exception set.
std::shared_ptr<PyCustomTokenSource> start_custom_source(PyObject* lexer, PyObject* text,
                                                         std::shared_ptr<const ParseTable> tables);

// Pairs the result's tokens with the yielded objects by type, text and
// positions, in yield order; tokens changed after lexing find no partner.
// Needs the interpreter lock.
LeafObjects match_custom_tokens(std::span<const LexedToken> tokens, const ParseTable& tables,
                                const std::vector<YieldedToken>& yielded);

// The class of the parser-state object of an LALR parse.
const ClassDefinition& parser_state_proxy_class();

}  // namespace quenvik::py
