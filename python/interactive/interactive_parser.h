// InteractiveParser: an LALR parse that Python code drives one token at a
// time. The class is split by concern:
//   interactive_state.h     the parse's state and the helpers its files
//                           share;
//   step_road.h             the one road of every step that drives the
//                           engine (entry checks, the engine step in its
//                           frame, the routing of what went wrong by the rule
//                           of interrupted steps, the result);
//   interactive_parser.cpp  the class: the steps that do not pass the commit
//                           gate (peek_next, exhaust_lexer, feed_eof,
//                           resume_parse), the queries, the collector's
//                           slots;
//   commit_gate.cpp         the commit gate over handed-out tokens
//                           (peek_handle, feed_next(token), feed_token,
//                           iter_commit, register_proposal, ...);
//   interactive_copy.cpp    copy() / __copy__.
#pragma once

#include "python/runtime/objects/class_registry.h"

namespace quenvik::py {

const ClassDefinition& interactive_parser_class();

}  // namespace quenvik::py
