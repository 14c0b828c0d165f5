// qv-dev: reads one JSON request per line on standard input and writes one
// JSON object per request on standard output. Ops live in the other files of
// this folder, one file per engine area.
#include <iostream>
#include <string>

#include "engine/base/common.h"
#include "registry.h"

namespace qvdev {

std::map<std::string, StreamOpFn>& op_table() {
  static std::map<std::string, StreamOpFn> table;
  return table;
}

namespace {

// The writer of the answer to one request line.
AnswerWriter answer(const std::string& line) {
  json req;
  try {
    req = json::parse(line);
  } catch (const json::exception& e) {
    return write_json({{"bad_request", std::string("not JSON: ") + e.what()}});
  }
  if (!req.is_object()) return write_json({{"bad_request", "a request is a JSON object"}});
  auto op = req.find("op");
  if (op == req.end() || !op->is_string()) return write_json({{"bad_request", "missing field \"op\""}});
  auto it = op_table().find(op->get<std::string>());
  if (it == op_table().end()) return write_json({{"bad_request", "unknown op " + op->get<std::string>()}});
  try {
    return it->second(req);
  } catch (const BadRequest& e) {
    return write_json({{"bad_request", e.what()}});
  } catch (const json::exception& e) {
    return write_json({{"bad_request", e.what()}});
  } catch (const quenvik::InternalError& e) {
    return write_json({{"error", e.what()}});
  }
}

}  // namespace
}  // namespace qvdev

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    qvdev::answer(line)(std::cout);
    std::cout << '\n';
    std::cout.flush();
  }
  return 0;
}
