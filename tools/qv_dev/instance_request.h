// The request fields of the ops that go through a grammar instance: the
// instance options by their Python names, a build refusal as an answer, and
// a parse over an instance with its output ("tree" or "summary").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/instance/build_error.h"
#include "engine/instance/tolm.h"
#include "registry.h"

namespace qvdev {

// The request's "options" (missing or null: the defaults): parser, lexer,
// start, ambiguity, priority, propagate_positions, maybe_placeholders,
// keep_all_tokens, g_regex_flags, use_bytes, translate_python_regex,
// ordered_sets. "import_paths" is left to the ops that compile; any other
// key is a bad request.
quenvik::InstanceOptions instance_options_field(const json& req);

// A string field; none when missing or null.
std::optional<std::string> optional_string(const json& obj, const char* name);

// The request's string field `text_name`, or else the UTF-8 text of the file
// named by `file_name`.
std::string text_or_file_field(const json& req, const char* text_name, const char* file_name);

// As the Python face builds them: one loader per directory, in order, then
// the loader of relative imports.
std::vector<std::unique_ptr<quenvik::ImportLoader>> file_import_loaders(const std::vector<std::string>& directories);

// The instance of the request's "grammar" (or the file at "grammar_file",
// which then is its source path) with the request's options (import_paths as
// directory loaders, then the relative-import loader) and, when "indenter"
// is given, the native Indenter as post-lexer.
std::expected<quenvik::TolmInstance, quenvik::BuildError> instance_from_grammar_field(const json& req);

// {error: the message, kind: "grammar", "configuration", "lexer" or "load",
// payload: {message}}.
json build_error_json(const quenvik::BuildError& e);

// Parses the request's "text" (or the file at "text_file") from its "start"
// (null: the instance's only start) and answers {tree}, {summary} (with
// "output": "summary") or the parse error.
json parse_with_instance(const quenvik::TolmInstance& instance, const json& req);

}  // namespace qvdev
