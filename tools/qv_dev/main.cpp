// qv-dev: reads one JSON request per line on standard input and writes one
// JSON object per request on standard output. Ops live in the other files of
// this folder, one file per engine area.
#include <iostream>
#include <string>

#include "engine/common.h"
#include "registry.h"

namespace qvdev {

std::map<std::string, OpFn>& op_table() {
  static std::map<std::string, OpFn> table;
  return table;
}

namespace {

json answer(const std::string& line) {
  json req;
  try {
    req = json::parse(line);
  } catch (const json::exception& e) {
    return {{"bad_request", std::string("not JSON: ") + e.what()}};
  }
  if (!req.is_object()) return {{"bad_request", "a request is a JSON object"}};
  auto op = req.find("op");
  if (op == req.end() || !op->is_string()) return {{"bad_request", "missing field \"op\""}};
  auto it = op_table().find(op->get<std::string>());
  if (it == op_table().end()) return {{"bad_request", "unknown op " + op->get<std::string>()}};
  try {
    return it->second(req);
  } catch (const BadRequest& e) {
    return {{"bad_request", e.what()}};
  } catch (const json::exception& e) {
    return {{"bad_request", e.what()}};
  } catch (const quenvik::InternalError& e) {
    return {{"error", e.what()}};
  }
}

}  // namespace
}  // namespace qvdev

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << qvdev::answer(line).dump(-1, ' ', false, qvdev::json::error_handler_t::replace) << '\n';
    std::cout.flush();
  }
  return 0;
}
