// The lexers and tokens that the Python classes expose, and the hooks
// through which Python code takes part in lexing (one of the instance
// layer's face headers, through which python/ reaches the engine): lexed
// tokens, terminal definitions and the lexer configuration, the basic lexer
// that a raw lexer runs, the per-state lexers of the contextual lexer,
// lexer callbacks, post-lexers and custom token sources.
#pragma once

#include "engine/lex/contextual.h"
#include "engine/lex/custom.h"
#include "engine/lex/lexed_token.h"
#include "engine/lex/lexer.h"
#include "engine/lex/lexer_callback.h"
#include "engine/lex/postlex.h"
#include "engine/pattern/terminal.h"
