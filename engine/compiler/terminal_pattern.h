// A terminal definition's right-hand side as one pattern. Literals and ranges
// give their own patterns; a sequence concatenates regexp texts; operators
// become quantifiers around a non-capturing group; alternatives become one
// group whose branches are ordered by match width, widest first, so that a
// leftmost-first regex engine prefers the longer match (the order of writing
// decides only between branches of equal widths and length).
//
// References to other terminals have already been inlined by loading, so a
// terminal tree can nest as deep as a chain of terminals is long: it is walked
// with an explicit stack.
#pragma once

#include <expected>
#include <string>

#include "engine/compiler/grammar_expr.h"
#include "engine/pattern/terminal.h"

namespace quenvik {

std::expected<Pattern, std::string> terminal_tree_to_pattern(const GrammarExpr& tree);

// "(?:{regexp}){suffix}", keeping the pattern's flags.
Pattern quantify_pattern(const Pattern& pattern, const std::string& suffix);

// Whether a template use occurs anywhere in the tree, groups included.
bool contains_template_usage(const GrammarExpr& tree);

}  // namespace quenvik
