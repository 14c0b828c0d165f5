// The extension module quenvik._native: module creation and its contents.
// Built against the limited API (abi3).
#include <Python.h>

namespace {

constexpr long kSaveFormatVersion = 1;

int native_exec(PyObject* module) {
  if (PyModule_AddIntConstant(module, "SAVE_FORMAT_VERSION", kSaveFormatVersion) < 0) return -1;
  return 0;
}

PyModuleDef_Slot native_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(native_exec)},
    {0, nullptr},
};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "The native parsing engine of quenvik.",
    0,
    nullptr,
    native_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&native_module); }
