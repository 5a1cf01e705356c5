// ORVEX_MODULE(name, m): NB_MODULE, except that a Python error raised while the module runs its
// body reaches the importer as that same error (type, message, traceback), as it would from a
// Python module. NB_MODULE turns every such error into ImportError("Encountered an error while
// initializing the extension."), which code that treats an optional integration's ImportError as
// "not installed" would take for a missing package and so hide a real fault (a broken install, a
// bug in the core library's adapter). Only the exec slot differs from NB_MODULE's.
#pragma once

#include <nanobind/nanobind.h>

#if NB_VERSION_MAJOR != 2
#error "ORVEX_MODULE follows NB_MODULE of nanobind 2: check it against this version's nb_defs.h"
#endif

#define ORVEX_MODULE(name, variable) ORVEX_MODULE_IMPL(name, variable)
#define ORVEX_MODULE_IMPL(name, variable)                                                                    \
    static void orvex_##name##_exec_impl(nanobind::module_);                                                 \
    static int orvex_##name##_exec(PyObject *m) {                                                            \
        nanobind::detail::nb_module_exec(NB_DOMAIN_STR, m);                                                  \
        try {                                                                                                \
            orvex_##name##_exec_impl(nanobind::borrow<nanobind::module_>(m));                                \
            return 0;                                                                                        \
        } catch (nanobind::python_error & e) {                                                               \
            e.restore();                                                                                     \
        } catch (const std::exception &e) {                                                                  \
            PyErr_SetString(PyExc_ImportError, e.what());                                                    \
        }                                                                                                    \
        return -1;                                                                                           \
    }                                                                                                        \
    static PyModuleDef_Slot orvex_##name##_slots[] = {                                                       \
        {Py_mod_exec, (void *) orvex_##name##_exec}, NB_MODULE_SLOTS_2};                                     \
    static struct PyModuleDef orvex_##name##_module = {                                                      \
        PyModuleDef_HEAD_INIT,           #name, nullptr, 0, nullptr, orvex_##name##_slots, nullptr, nullptr, \
        nanobind::detail::nb_module_free};                                                                   \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                                     \
    extern "C" PyObject *PyInit_##name(void) { return PyModuleDef_Init(&orvex_##name##_module); }            \
    void orvex_##name##_exec_impl(nanobind::module_ variable)
