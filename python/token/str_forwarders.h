// The str methods of FastToken: each public method of str is installed on
// the class as a method that calls the str method with the token's text as
// self (tok.upper() is str.upper(str(tok))), plus `maketrans`, which is
// str.maketrans itself. Installed once, by the module initialiser, right
// after the class is added.
#pragma once

#include <Python.h>

namespace quenvik::py {

// 0, or -1 with an exception set.
int install_str_forwarders(PyTypeObject* fast_token);

}  // namespace quenvik::py
