// What a parse gives, as the Python binding reads it (one of the instance
// layer's face headers, through which python/ reaches the engine): the tree
// arena with its values, metas and pending spans, resolved once the
// transformer's values are known, and the shared tables whose ids and names
// the values refer to, with the compiled rule records that route a
// transformer's work.
#pragma once

#include "engine/lalr/parse_table.h"
#include "engine/tree/model.h"
#include "engine/tree/pending_spans.h"
