// Python pattern translation: provisional pass-through while the full pass is
// being written.
#include "engine/py_regex.h"

#include "engine/common.h"

namespace quenvik {

PyRegexTranslation translate_py_regex(std::string_view pattern, PyRegexFlags) {
  PyRegexTranslation result;
  result.text = std::string(pattern);
  return result;
}

}  // namespace quenvik
