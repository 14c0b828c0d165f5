// Building the state of one Tolm object from grammar text or a saved grammar
// and the checked keyword options. The source is processed twice: first by
// the build's own pass (grammar text compiled without LALR states, or the
// saved document loaded), which gives the grammar's names and rules and
// reports grammar and load errors early; then by the grammar instance's
// constructor, which makes the instance that parses. Python import loaders
// answer the second pass from their caches; an exception one of them raised
// in either pass wins over whatever the pass itself reported.
//
// The whole build runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/instance/instance_options.h"
#include "engine/instance/tolm.h"
#include "python/lexing/lexer_callbacks.h"
#include "python/lexing/postlex.h"
#include "python/runtime/calls/thread_error_slot.h"
#include "python/runtime/objects/py_ref.h"
#include "python/runtime/threads/gil_policy.h"
#include "python/runtime/threads/owned_lock.h"
#include "python/token/token_factory.h"
#include "python/tolm/tolm_options.h"
#include "python/transform/transformer_bridge.h"

namespace quenvik::py {

// The grammar files the instance's compile served for `%import`, handed out
// once.
struct UsedFilesRecord {
  OwnedLock lock{"used-files record"};
  std::optional<std::vector<UsedFile>> files;
};

// What every Tolm method reads. The Python objects are released by the
// object's garbage-collector clear or its deallocation, both with the
// interpreter lock held.
struct TolmState {
  std::vector<std::string> starts;  // as the instance declares them
  std::optional<std::string> source_path;
  std::shared_ptr<const TolmInstance> instance;
  // The names and rules of the build's own pass.
  std::shared_ptr<const ParseTable> tables;
  std::shared_ptr<PyNameCache> name_cache;
  PyRef tree_class;
  // With a `postlex` option (also for the native indenter, which parks
  // nothing); the Python post-lexer's shared parts; the lexer callbacks and
  // their own slot (absent when they park in the post-lexer's).
  std::shared_ptr<ThreadErrorSlot> postlex_error_slot;
  std::shared_ptr<PostLexShared> postlex_shared;
  std::shared_ptr<ThreadErrorSlot> lexer_callback_error_slot;
  std::shared_ptr<LexerCallbackRecord> lexer_callbacks;
  // What the custom lexer class made, for a `lexer` option that is a class.
  PyRef custom_lexer;
  std::unique_ptr<UsedFilesRecord> used_files;
  // With an embedded transformer: the bridge's shared parts, its table (kept
  // apart for the collector) and the rules byte vector when some display id
  // is built natively.
  std::optional<TransformerBridge> transformer;
  std::shared_ptr<const ResolvedTable> transformer_table;
  std::optional<std::vector<std::uint8_t>> route_mask;
  ParserKind parser = ParserKind::Lalr;
  bool fast_tokens = true;
  ResolvedLexer resolved_lexer = ResolvedLexer::Contextual;
  // What this parser's runs cost, for giving the interpreter lock up
  // (shared with its interactive parsers).
  std::shared_ptr<ParserRates> rates = std::make_shared<ParserRates>();
};

// Nullopt with the exception set when any step fails; everything made so
// far is released.
std::optional<TolmState> build_instance(GrammarSource source, TolmOptions options);

}  // namespace quenvik::py
