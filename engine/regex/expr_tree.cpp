// Builds the expression tree from the dialect parser's syntax tree (see
// expr_tree.h). Adjacent literal characters with the same case mode merge
// into one literal node. The depth follows the syntax tree, which the
// parser's nesting limit bounds; the guard only catches a broken invariant.
// Each level checks the thread's stack for room (350 bytes of frames).
#include "engine/regex/expr_tree.h"

#include "engine/base/common.h"
#include "engine/base/stack_room.h"
#include "engine/regex/utf8.h"

namespace quenvik::regex {

namespace {

// Copies an Ast into a tree of ExprNode by plain recursion. build makes one node per syntax node
// and hands the pattern source down unchanged, because class nodes are cut out of it by byte
// offsets. to_expr_tree starts that recursion at depth 0, parse_expr_tree puts the parser in front
// of it, and union_expr_tree joins the trees of several parsed patterns. A pattern the parser
// rejects comes back as a SyntaxError value, while a broken invariant throws InternalError.
constexpr std::size_t kDepthGuard = 8 * kNestLimit + 64;

ExprNode build(const Ast& a, std::string_view source, std::size_t depth) {
  require_stack_room(kPatternTooDeepForStack);
  if (depth > kDepthGuard) throw InternalError("regex: syntax tree deeper than the nesting limit allows");
  ExprNode n;
  switch (a.kind) {
    case AstKind::Empty:
      n.kind = ExprKind::Empty;
      break;
    case AstKind::Literal:
      n.kind = ExprKind::Literal;
      n.text = a.literal();
      n.case_insensitive = a.case_insensitive;
      break;
    case AstKind::Class:
      n.kind = ExprKind::Delegated;
      // Offsets are bytes with an exclusive end: in "a[0-9]b" the span 1 to 6 gives "[0-9]".
      // Without the test, substr would silently clip an end past the source, and an end before the
      // start would wrap to a huge length.
      if (a.start > source.size() || a.end > source.size() || a.end < a.start)
        throw InternalError("regex: class span outside the pattern");
      n.text = std::string(source.substr(a.start, a.end - a.start));
      n.case_insensitive = a.case_insensitive;
      break;
    case AstKind::Dot:
      n.kind = ExprKind::AnyChar;
      break;
    case AstKind::Assertion:
      n.kind = ExprKind::Assertion;
      switch (a.assertion) {
        case AssertKind::StartText:
          n.assertion = ExprAssertion::StartText;
          break;
        case AssertKind::EndText:
          n.assertion = ExprAssertion::EndText;
          break;
        case AssertKind::StartLine:
          n.assertion = ExprAssertion::StartLine;
          break;
        case AssertKind::EndLine:
          n.assertion = ExprAssertion::EndLine;
          break;
        case AssertKind::WordBoundary:
          n.assertion = ExprAssertion::WordBoundary;
          break;
        case AssertKind::NotWordBoundary:
          n.assertion = ExprAssertion::NotWordBoundary;
          break;
      }
      break;
    case AstKind::Concat:
      n.kind = ExprKind::Concat;
      // Merging looks only at the last child kept, after the new one is built, so a nested concat
      // that collapsed to a literal merges too. The parts a, b, c*, d become "ab", the repetition
      // and "d".
      for (const auto& c : a.children) {
        ExprNode child = build(c, source, depth + 1);
        if (child.kind == ExprKind::Literal && !n.children.empty() && n.children.back().kind == ExprKind::Literal &&
            n.children.back().case_insensitive == child.case_insensitive) {
          n.children.back().text += child.text;
        } else {
          n.children.push_back(std::move(child));
        }
      }
      // A concat left with one child is replaced by that child, so a, b, c yields a bare literal
      // "abc". With no children it stays an empty Concat.
      if (n.children.size() == 1) return std::move(n.children[0]);
      break;
    case AstKind::Alternation:
      n.kind = ExprKind::Alternation;
      for (const auto& c : a.children) n.children.push_back(build(c, source, depth + 1));
      break;
    case AstKind::Group:
      n.kind = ExprKind::Group;
      n.children.push_back(build(a.children.at(0), source, depth + 1));
      break;
    case AstKind::LookAround:
      n.kind = ExprKind::LookAround;
      n.look_dir = a.look_dir;
      n.children.push_back(build(a.children.at(0), source, depth + 1));
      break;
    case AstKind::Repetition:
      n.kind = ExprKind::Repetition;
      n.lo = a.min;
      // {2,5} gives lo 2 and hi 5; {2,} has no max, so hi becomes kUnboundedCount.
      n.hi = a.max ? *a.max : kUnboundedCount;
      n.greedy = a.greedy;
      n.children.push_back(build(a.children.at(0), source, depth + 1));
      break;
    case AstKind::BackRef:
      n.kind = ExprKind::BackRef;
      break;
    case AstKind::Atomic:
      n.kind = ExprKind::Atomic;
      n.children.push_back(build(a.children.at(0), source, depth + 1));
      break;
  }
  return n;
}

}  // namespace

ExprNode to_expr_tree(const ParsedPattern& parsed) { return build(parsed.root, parsed.source, 0); }

ExprNode union_expr_tree(const std::vector<const ParsedPattern*>& parts) {
  std::vector<ExprNode> groups;
  for (const auto* p : parts) {
    if (!p) throw InternalError("regex: null pattern in a union");
    ExprNode g;
    g.kind = ExprKind::Group;
    g.children.push_back(to_expr_tree(*p));
    groups.push_back(std::move(g));
  }
  // A single pattern returns its group without an alternation around it; an empty list gives an
  // alternation with no branches.
  if (groups.size() == 1) return std::move(groups[0]);
  ExprNode n;
  n.kind = ExprKind::Alternation;
  n.children = std::move(groups);
  return n;
}

std::expected<ExprNode, SyntaxError> parse_expr_tree(std::string_view pattern, const SyntaxSettings& settings) {
  auto parsed = parse_pattern(pattern, settings);
  if (!parsed) return std::unexpected(parsed.error());
  return to_expr_tree(*parsed);
}

}  // namespace quenvik::regex
