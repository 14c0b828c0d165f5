// Test helpers for the grammar compiler suites: a grammar expression written
// back as compact text (`a "x" | (B C)* -> al`), and loading grammar text into
// a fresh builder.
#pragma once

#include <expected>
#include <string>

#include "engine/compiler/grammar_builder.h"

namespace compiler_test {

// Renders grammar expressions as compact text and loads grammars to take them from. expr_text
// walks alternatives and their items, using value_text for a plain value, itself for the body of a
// bracketed item, and op_text for the operator that follows. A test usually passes the builder
// that load gives to tree_of, which looks a definition up by name and renders its tree.
inline std::string expr_text(const quenvik::GrammarExpr& expr);

inline std::string value_text(const quenvik::ExprValue& value) {
  using namespace quenvik;
  if (const auto* s = std::get_if<ExprSymbol>(&value.value)) return s->name;
  // The literal is written as stored; no quotes are added here.
  if (const auto* l = std::get_if<ExprLiteral>(&value.value)) return l->text;
  if (const auto* r = std::get_if<ExprRange>(&value.value)) return r->start + ".." + r->end;
  // A template usage is the one kind left; std::get throws if the variant holds anything else.
  // Arguments recurse, giving text like `name{A, B}`.
  const auto& u = std::get<ExprTemplateUsage>(value.value);
  std::string out = u.name + "{";
  for (std::size_t i = 0; i < u.args.size(); ++i) out += (i ? ", " : "") + value_text(u.args[i]);
  return out + "}";
}

inline std::string op_text(const quenvik::ExprOp& op) {
  using K = quenvik::ExprOp::Kind;
  switch (op.kind) {
    case K::None:
      return "";
    case K::Optional:
      return "?";
    case K::Star:
      return "*";
    case K::Plus:
      return "+";
    case K::Exactly:
      // A count of 2 prints `~2`, and a range from 2 to 3 prints `~2..3`.
      return "~" + std::to_string(op.n);
    case K::Between:
      return "~" + std::to_string(op.n) + ".." + std::to_string(op.m);
  }
  return "";
}

inline std::string expr_text(const quenvik::GrammarExpr& expr) {
  using namespace quenvik;
  std::string out;
  for (std::size_t a = 0; a < expr.alternatives.size(); ++a) {
    const ExprAlternative& alt = expr.alternatives[a];
    if (a) out += " | ";
    for (std::size_t i = 0; i < alt.items.size(); ++i) {
      const ExprItem& item = alt.items[i];
      if (i) out += ' ';
      if (const ExprValue* v = item.atom.as_value()) {
        out += value_text(*v);
      } else if (const auto* g = std::get_if<Group>(&item.atom.value)) {
        out += "(" + expr_text(g->expr) + ")";
      } else {
        out += "[" + expr_text(std::get<Maybe>(item.atom.value).expr) + "]";
      }
      out += op_text(item.op);
    }
    // The alias belongs to one alternative, so it is written before the next `|`.
    if (alt.alias) out += " -> " + *alt.alias;
  }
  return out;
}

// Loads `text` into a fresh builder.
inline std::expected<quenvik::GrammarBuilder, std::string> load(const std::string& text,
                                                                const std::string& source_path = "<string>") {
  quenvik::GrammarBuilder builder;
  auto loaded = builder.load_grammar(text, source_path, nullptr);
  if (!loaded) return std::unexpected(loaded.error());
  return builder;
}

// The tree of a loaded definition as text ("<abstract>" without a tree).
inline std::string tree_of(const quenvik::GrammarBuilder& builder, const std::string& name) {
  const quenvik::Definition* def = builder.table.find(name);
  // An unknown name gets its own marker, distinct from a definition that exists without a tree.
  if (def == nullptr) return "<undefined>";
  return def->tree ? expr_text(*def->tree) : "<abstract>";
}

}  // namespace compiler_test
