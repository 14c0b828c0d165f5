// A saved grammar as the Python binding reads it (one of the instance
// layer's face headers, through which python/ reaches the engine): the
// check that a saved file is UTF-8 text, the document with its format
// version, the options it remembers, and its tables loaded without
// compiling anything.
#pragma once

#include "engine/base/utf8.h"
#include "engine/instance/json_loader.h"
#include "engine/instance/saved_options.h"
