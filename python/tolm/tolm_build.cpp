// The steps of a Tolm build, in their fixed order (each step's error is the
// one the caller sees, so the order is part of the interface).
#include "python/tolm/tolm_build.h"

#include <expected>
#include <unordered_set>
#include <utility>

#include "engine/instance/saved_grammar.h"
#include "python/lexing/lexer_wiring.h"
#include "python/runtime/calls/boundary.h"
#include "python/runtime/calls/errors.h"
#include "python/runtime/threads/gil.h"
#include "python/token/lexer_conf.h"
#include "python/tolm/import_loaders.h"
#include "python/transform/batched_reduce.h"
#include "python/transform/transformer_resolve.h"

namespace quenvik::py {
namespace {

const char* const kEarleyTransformerMessage =
    "Cannot specify an embedded transformer when using the Earley algorithm. Please use your transformer on the "
    "resulting parse tree, or use a different algorithm (i.e. LALR)";

std::nullopt_t raise_mapped(PyRef exception) {
  raise_exception(std::move(exception));
  return std::nullopt;
}

// What the build's own pass gives: the names and rules, and per terminal id
// whether the grammar defines a terminal of that name (not so for "$END" and
// declared-only terminals).
struct NamesPass {
  std::shared_ptr<const ParseTable> tables;
  std::vector<std::uint8_t> defined_terminals;
  // A saved grammar's document and the grammar loaded from it, which the
  // instance's own build takes on instead of reading them again.
  std::optional<SavedDocument> document;
  std::optional<TolmInstance::LoadedSavedGrammar> loaded;
};

NamesPass names_pass(CompiledGrammar&& compiled) {
  std::unordered_set<std::string> defined;
  for (const TerminalDef& terminal : compiled.lexer_conf.terminals) defined.insert(terminal.name);
  NamesPass out;
  for (const std::string& name : compiled.parse_table.id_to_token)
    out.defined_terminals.push_back(defined.contains(name));
  out.tables = std::make_shared<const ParseTable>(std::move(compiled.parse_table));
  return out;
}

// The build's own pass over grammar text: names and rules, no LALR states
// and no used files.
std::expected<NamesPass, BuildError> compile_names(const std::string& text, const InstanceOptions& options,
                                                   std::vector<std::string> terminals_to_keep) {
  CompileOptions compile = instance_compile_options(options, std::move(terminals_to_keep));
  compile.lalr = false;
  compile.collect_used_files = false;
  auto compiled = compile_grammar(text, std::move(compile));
  if (!compiled) return std::unexpected(BuildError::grammar(std::move(compiled.error())));
  return names_pass(std::move(*compiled));
}

// The build's own pass over a saved grammar: the version first, then the
// saved options (for maybe_placeholders), then the tables.
std::expected<NamesPass, BuildError> load_names(const std::string& text, const InstanceOptions& options) {
  auto document = open_saved_document(text);
  if (!document) return std::unexpected(BuildError::load(std::move(document.error())));
  auto saved = read_saved_options(*document);
  if (!saved) return std::unexpected(BuildError::load(std::move(saved.error())));
  const bool maybe_placeholders = options.maybe_placeholders.value_or(saved->maybe_placeholders.value_or(true));
  auto loaded = load_saved_grammar(*document, maybe_placeholders);
  if (!loaded) return std::unexpected(BuildError::load(std::move(loaded.error())));
  NamesPass out = names_pass(std::move(*loaded));  // takes the table alone
  out.document = std::move(*document);
  out.loaded = TolmInstance::LoadedSavedGrammar{out.tables, std::move(loaded->lexer_conf), std::move(loaded->start),
                                                maybe_placeholders};
  return out;
}

}  // namespace

std::optional<TolmState> build_instance(GrammarSource source, TolmOptions options) {
  InstanceOptions& engine = options.engine;
  if (engine.parser == ParserKind::Earley && options.transformer) {
    return raise_mapped(configuration_error(kEarleyTransformerMessage));
  }
  auto loader_errors = std::make_shared<LoaderErrorSlot>();
  auto loaders = make_import_loaders(options.import_paths, loader_errors, engine.source_path);
  if (!loaders) return std::nullopt;
  engine.import_paths = std::move(*loaders);
  std::optional<WiredPostlex> postlex;
  if (options.postlex) {
    postlex = wire_postlex(options.postlex.get(), static_cast<bool>(options.lexer_callbacks));
    if (!postlex) return std::nullopt;
  }
  std::optional<WiredLexerCallbacks> callbacks;
  if (options.lexer_callbacks) {
    callbacks = wire_lexer_callbacks(options.lexer_callbacks.get(), options.fast_tokens, postlex ? &*postlex : nullptr);
    if (!callbacks) return std::nullopt;
  }

  // The engine's two passes are native runs (gil.h): a build takes from a
  // millisecond to tens of them, and calls Python only for import loaders.
  auto tables = run_native(build_rate(), 1, [&] {
    return source.kind == GrammarSource::Kind::Grammar
               ? compile_names(source.text, engine, postlex ? postlex->terminals_to_keep : std::vector<std::string>{})
               : load_names(source.text, engine);
  });
  if (PyRef raised = loader_errors->take()) return raise_mapped(std::move(raised));
  if (!tables) return raise_mapped(map_build_error(std::move(tables.error())));
  std::optional<TransformerBridge> bridge;
  if (options.transformer) {
    const std::size_t batch_size = static_cast<std::size_t>(options.batch_size.value_or(128));
    bridge = resolve_transformer(options.transformer.get(), tables->tables, batch_size, options.fast_tokens,
                                 engine.propagate_positions, tables->defined_terminals, engine.start);
    if (!bridge) return std::nullopt;
  }

  // What the state keeps of the options the instance consumes.
  std::optional<std::string> source_path = engine.source_path;
  const ParserKind parser = engine.parser;
  if (bridge) engine.transformer = make_embedded_transformer(*bridge);
  if (postlex) engine.postlex = postlex->postlex;
  if (callbacks) engine.lexer_callbacks = callbacks->callbacks;
  // A saved grammar's document was opened and loaded by the pass above (text
  // read, format version checked): the instance builds from them without
  // reading the text again.
  if (source.kind == GrammarSource::Kind::SavedJson && !tables->document)
    throw InternalError("internal: saved grammar without its document");
  auto built = run_native(build_rate(), 1, [&] {
    return source.kind == GrammarSource::Kind::SavedJson
               ? TolmInstance::from_json(*tables->document, std::move(engine), std::move(tables->loaded))
               : TolmInstance::from_grammar(source.text, std::move(engine));
  });
  if (PyRef raised = loader_errors->take()) return raise_mapped(std::move(raised));
  if (!built) return raise_mapped(map_build_error(std::move(built.error())));

  TolmState state;
  state.starts = built->starts;
  state.used_files = std::make_unique<UsedFilesRecord>();
  state.used_files->files = std::exchange(built->used_files, std::nullopt);
  if (!built->tables) throw InternalError("internal: instance built without its tables");
  if (built->lexer == ResolvedLexer::Custom && options.custom_lexer) {
    if (!built->custom_lexer_conf) throw InternalError("internal: custom resolution retains its lexer conf");
    std::shared_ptr<ThreadErrorSlot> callback_slot;
    if (callbacks) callback_slot = callbacks->error_slot ? callbacks->error_slot : postlex->error_slot;
    PyRef conf = PyRef::steal(new_py_lexer_conf(
        PyLexerConf{*built->custom_lexer_conf,
                    std::make_shared<const std::vector<std::string>>(built->tables->id_to_token), callback_slot}));
    if (!conf) return std::nullopt;
    state.custom_lexer = PyRef::steal(PyObject_CallFunctionObjArgs(options.custom_lexer.get(), conf.get(), nullptr));
    if (!state.custom_lexer) return std::nullopt;
  }
  state.name_cache = build_name_cache(*built->tables);
  if (callbacks) {
    set_callback_terminals(*callbacks->terminal_cell, *built);
    state.lexer_callback_error_slot = std::move(callbacks->error_slot);
    state.lexer_callbacks = std::move(callbacks->record);
  }
  if (postlex) {
    state.postlex_error_slot = std::move(postlex->error_slot);
    state.postlex_shared = std::move(postlex->shared);
  }
  state.resolved_lexer = built->lexer;
  state.instance = std::make_shared<const TolmInstance>(std::move(*built));
  state.source_path = std::move(source_path);
  state.tables = std::move(tables->tables);
  if (bridge) {
    state.route_mask = partial_route_mask(bridge->route_masks);
    state.transformer_table = bridge->table;
    state.transformer = std::move(bridge);
  }
  state.tree_class = std::move(options.tree_class);
  state.parser = parser;
  state.fast_tokens = options.fast_tokens;
  return state;
}

}  // namespace quenvik::py
