// What the `postlex` and `lexer_callbacks` options of Tolm become natively,
// decided while the Tolm object is built and before any grammar work (the
// post-lexer's always-accepted terminals are kept by the compile).
//
// A post-lexer that describes itself as an indenter (`core_indent_config()`
// returns a mapping) runs as the engine's own Indenter, without Python in
// the loop; any other post-lexer runs through the Python post-lexer bridge
// (postlex.h). Each lexer callback becomes a PyLexerCallback
// (lexer_callbacks.h). When both a Python post-lexer and lexer callbacks are
// given they share one error slot, because a callback that fails inside the
// post-lexer's pull must be seen by that pull.
//
// Everything here runs with the interpreter lock held; a failure returns
// nullopt with the exception set.
#pragma once

#include <Python.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/instance/tolm.h"
#include "python/lexing/lexer_callbacks.h"
#include "python/lexing/postlex.h"
#include "python/runtime/calls/thread_error_slot.h"

namespace quenvik::py {

struct WiredPostlex {
  std::shared_ptr<const PostLex> postlex;
  std::shared_ptr<ThreadErrorSlot> error_slot;  // also with the Indenter, which parks nothing
  std::shared_ptr<PostLexShared> shared;        // the Python bridge only
  std::vector<std::string> terminals_to_keep;   // the post-lexer's always-accepted names
};

struct WiredLexerCallbacks {
  std::map<std::string, std::shared_ptr<LexerCallback>> callbacks;
  std::shared_ptr<LexerCallbackRecord> record;
  // The callbacks' own slot; null when they park in the post-lexer's.
  std::shared_ptr<ThreadErrorSlot> error_slot;
  std::shared_ptr<CallbackTerminalCell> terminal_cell;
};

std::optional<WiredPostlex> wire_postlex(PyObject* postlex, bool has_lexer_callbacks);

// `callbacks` is a non-empty dict; `postlex` is the wired post-lexer, if any.
std::optional<WiredLexerCallbacks> wire_lexer_callbacks(PyObject* callbacks, bool fast_tokens,
                                                        const WiredPostlex* postlex);

// Gives the callbacks the built instance's terminal names and ignore flags.
void set_callback_terminals(CallbackTerminalCell& cell, const TolmInstance& instance);

}  // namespace quenvik::py
