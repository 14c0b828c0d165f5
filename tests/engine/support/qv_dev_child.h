// Engine tests that go through the developer tool: qv-dev (the path in
// QV_DEV, which ctest sets) runs in a child process over request lines, so
// that the environment switches, read once per process, can differ between
// runs. The child starts with every switch the engine reads unset, plus the
// NAME=VALUE settings a test gives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

namespace qv_dev_child {

inline constexpr const char* kSwitches[] = {"QV_ENGINE", "QV_FASTLEX", "QV_NO_LEXER_COVER", "QV_NO_PREFILTER"};

// The tool's path, or null when QV_DEV is unset or names no executable (a
// build of only some targets, such as the sanitizer pass, has no qv-dev).
inline const char* tool() {
  const char* path = std::getenv("QV_DEV");
  return path != nullptr && access(path, X_OK) == 0 ? path : nullptr;
}

// Everything qv-dev writes to its standard output for `input`; empty without
// the tool.
inline std::string run_text(std::string_view input, const std::vector<std::string>& env = {}) {
  const char* path = tool();
  if (path == nullptr) return "";
  std::string file = testing::TempDir() + "qv_dev_request_XXXXXX";
  const int fd = mkstemp(file.data());
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << file;
    return "";
  }
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) ADD_FAILURE() << "short write";
  close(fd);
  std::string cmd = "env";
  for (const char* name : kSwitches) cmd += std::string(" -u ") + name;
  for (const std::string& e : env) cmd += " '" + e + "'";
  cmd += " '" + std::string(path) + "' < '" + file + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  std::remove(file.c_str());
  return out;
}

// One answer per request, each request on a line of its own.
inline std::vector<nlohmann::json> run(const std::vector<std::string>& env, const std::vector<nlohmann::json>& reqs) {
  std::string input;
  for (const nlohmann::json& r : reqs) input += r.dump() + "\n";
  const std::string out = run_text(input, env);
  std::vector<nlohmann::json> answers;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    answers.push_back(nlohmann::json::parse(out.substr(at, end - at)));
    at = end + 1;
  }
  return answers;
}

}  // namespace qv_dev_child
