// InteractiveParser: an LALR parse that Python code drives one token at a
// time. The class is split by concern:
//   interactive_steps.h     the parse's state and the steps every method
//                           shares (entry checks, error delivery, the drive
//                           of feed_next);
//   interactive_parser.cpp  the class: the driving steps (peek_next,
//                           exhaust_lexer, feed_eof, resume_parse), the
//                           queries, the collector's slots;
//   commit_gate.cpp         the commit gate over handed-out tokens
//                           (peek_handle, feed_next(token), feed_token,
//                           iter_commit, register_proposal, ...);
//   interactive_copy.cpp    copy() / __copy__;
//   interactive_transform.h the frame of a native step with an embedded
//                           transformer (parse gate, batch handle, the
//                           failed/finished transitions) and the
//                           transformed result's delivery.
#pragma once

#include "python/runtime/class_registry.h"

namespace quenvik::py {

const ClassDefinition& interactive_parser_class();

}  // namespace quenvik::py
