// Building an instance from grammar text: resolve the lexer kind before any
// grammar work, compile, then assemble the lexers over the compiled grammar.
// Kept apart from the assembly so that code that builds instances from
// compiled or saved grammars does not pull the compiler in.
#include <utility>

#include "engine/instance/tolm.h"

namespace quenvik {

std::expected<TolmInstance, BuildError> TolmInstance::from_grammar(const std::string& text, InstanceOptions options) {
  auto lexer = resolve_lexer(options);
  if (!lexer) return std::unexpected(std::move(lexer.error()));
  std::vector<std::string> always_accept;
  if (options.postlex) always_accept = options.postlex->always_accept();

  auto compiled = compile_grammar(text, instance_compile_options(options, always_accept));
  if (!compiled) return std::unexpected(BuildError::grammar(std::move(compiled.error())));

  auto tables = std::make_shared<const ParseTable>(std::move(compiled->parse_table));
  const bool collect = options.collect_used_files;
  auto instance = assemble_lexers(std::move(tables), std::move(compiled->lexer_conf), std::move(compiled->start),
                                  *lexer, std::move(always_accept), std::move(options));
  if (instance && collect) instance->used_files = std::move(compiled->used_files);
  return instance;
}

}  // namespace quenvik
