// The built-in grammars that `%import` finds when no loader of the caller
// serves a file: `common` (numbers, strings, names, white space, comments),
// `unicode` (white space with the no-break space), `python` and `tolm` (the
// grammar language itself). Their texts are the .tolm files of this folder,
// embedded into the library at build time.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quenvik {

// The loader tried after the caller's: for an import path such as
// "common.tolm", gives ("grammars/common.tolm", its text). It answers only
// imports without a base directory (plain imports, and relative ones made
// from grammar text that has no file); for any other it gives nothing.
std::optional<std::pair<std::string, std::string>> load_builtin_grammar(const std::optional<std::string>& base,
                                                                        const std::string& import_path);

}  // namespace quenvik
