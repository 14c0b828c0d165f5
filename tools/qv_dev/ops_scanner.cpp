// qv-dev ops of the scanner: one anchored scan at a position, and what a
// build made of each pattern (FAST or SLOW, group names, anchored form,
// prefilter). A null or missing "engine" means the process's own choice from
// QV_ENGINE.
#include <string>
#include <vector>

#include "engine/lex/scanner.h"
#include "engine_field.h"
#include "registry.h"

namespace qvdev {
namespace {

// Builds a scanner from the request's patterns, flags and engine choice, then either runs one scan
// with it or describes how its patterns were split. Both ops go through the same build step, so
// they see the same scanner for the same fields. A malformed field throws, but a scanner that
// can't be built travels back as a ready error answer, which the ops return unchanged.
std::vector<quenvik::ScanPattern> patterns_field(const json& req) {
  auto it = req.find("patterns");
  if (it == req.end() || !it->is_array()) throw BadRequest("field \"patterns\" must be a list");
  std::vector<quenvik::ScanPattern> out;
  for (const json& p : *it) {
    // A terminal of -1 or 1.5 fails here; 4294967296 passes as unsigned and is refused by the
    // 32-bit range check below.
    if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_number_unsigned())
      throw BadRequest("a pattern is [text, terminal]");
    out.push_back({p[0].get<std::string>(), integer_value<std::uint32_t>(p[1], "a pattern's terminal")});
  }
  return out;
}

std::expected<quenvik::Scanner, json> build(const json& req) {
  auto patterns = patterns_field(req);
  auto flags = field_or<std::uint32_t>(req, "flags", 0);
  auto scanner = quenvik::build_scanner(std::move(patterns), flags, engine_field(req));
  if (!scanner) return std::unexpected(json{{"error", quenvik::display_scanner_build_error(scanner.error())}});
  return std::move(*scanner);
}

json scan(const json& req) {
  auto text = field<std::string>(req, "text");
  auto pos = field_or<std::uint64_t>(req, "pos", 0);
  // The text and position are read first, so a fault in them is reported ahead of one in the
  // patterns.
  auto scanner = build(req);
  if (!scanner) return scanner.error();
  auto hit = quenvik::scan_at(*scanner, text, pos);
  if (!hit) return {{"hit", nullptr}};
  return {{"hit", {{"index", hit->index}, {"length", hit->length}, {"terminal", hit->terminal}}}};
}

json scanner_info(const json& req) {
  auto scanner = build(req);
  if (!scanner) return scanner.error();
  json fast = json::array();
  json slow = json::array();
  json names = json::array();
  bool anchored = false;
  // Stays null when there is no prefilter; an empty list would mean a prefilter that lets no byte
  // through.
  json prefilter = nullptr;
  // The fast and slow halves are each optional, and a missing one leaves its list empty.
  if (scanner->fast)
    for (const auto& s : scanner->fast->fast_ids) fast.push_back(s.index);
  if (scanner->slow) {
    for (const auto& s : scanner->slow->slow_ids) slow.push_back(s.index);
    for (const auto& n : scanner->slow->group_names) names.push_back(n);
    anchored = scanner->slow->anchored.has_value();
    if (scanner->slow->prefilter) {
      prefilter = json::array();
      for (int b = 0; b < 256; ++b)
        if ((*scanner->slow->prefilter)[b]) prefilter.push_back(b);
    }
  }
  return {{"fast", fast}, {"slow", slow}, {"group_names", names}, {"anchored", anchored}, {"prefilter", prefilter}};
}

QV_DEV_OP("scan", scan);
QV_DEV_OP("scanner_info", scanner_info);

}  // namespace
}  // namespace qvdev
