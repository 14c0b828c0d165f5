// The plain tree's leaf data (see hir.h): the accessors and makers of the
// slot that holds a node's literal text, class set or group name.
#include "engine/regex/hir.h"

namespace quenvik::regex {

// Stores and reads the leaf data of Hir nodes through their LeafSlot. The slot keeps an untyped
// pointer, so the type each maker stores must be the one the accessor of that kind casts to. lit
// and cls wrap their argument in a shared pointer and pass it to the shared makers, which refuse
// null.
const std::string& Hir::literal() const { return data_.get<std::string>(kind == HirKind::Literal, "literal text"); }

const std::vector<ClassRange>& Hir::ranges() const {
  return data_.get<std::vector<ClassRange>>(kind == HirKind::Class, "class set");
}

// Uses find rather than get because an unnamed group is valid and yields null; a node of another
// kind still throws.
const std::string* Hir::capture_name() const { return data_.find<std::string>(kind == HirKind::Capture, "group name"); }

Hir Hir::lit(std::string bytes) { return shared_literal(std::make_shared<const std::string>(std::move(bytes))); }

Hir Hir::shared_literal(std::shared_ptr<const std::string> bytes) {
  if (!bytes) throw InternalError("internal: literal without text");
  Hir h;
  h.kind = HirKind::Literal;
  h.data_.set(std::move(bytes));
  return h;
}

Hir Hir::cls(std::vector<ClassRange> rs) {
  return shared_class(std::make_shared<const std::vector<ClassRange>>(std::move(rs)));
}

Hir Hir::shared_class(SharedRanges rs) {
  if (!rs) throw InternalError("internal: class without ranges");
  Hir h;
  h.kind = HirKind::Class;
  h.data_.set(std::move(rs));
  return h;
}

Hir Hir::capture(Hir body, std::uint32_t index, std::optional<std::string> name) {
  Hir h;
  h.kind = HirKind::Capture;
  h.capture_index = index;
  if (name) h.data_.set(std::make_shared<const std::string>(std::move(*name)));
  h.children.push_back(std::move(body));
  return h;
}

}  // namespace quenvik::regex
