// The grammar tools that work without building an instance, as the Python
// binding offers them (one of the instance layer's face headers, through
// which python/ reaches the engine): the syntax errors of a grammar text,
// the files its imports load, and the loaders of grammar files from
// directories and relative to the importing file.
#pragma once

#include "engine/compiler/file_loaders.h"
#include "engine/compiler/import_listing.h"
#include "engine/instance/grammar_errors.h"
