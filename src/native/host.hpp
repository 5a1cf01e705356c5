// Host bridge: how native modules reach the Python host.
//
// Everything a module "imports" is read from the host at call time (module attributes, late
// imports through the import machinery), errors are raised as the host's own exception objects,
// and logging goes through the host's logging package with printf-style arguments.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace orvex::host {

namespace nb = nanobind;

// An interned Python string for a name used on a hot path, created once per process (an
// immutable constant, like the interpreter's own identifiers): attribute and key lookups with
// it skip building a new string each time.
#define ORVEX_STR(text)                                                 \
    ([]() -> ::nanobind::handle {                                       \
        static PyObject *interned = ::orvex::host::intern_or_die(text); \
        return interned;                                                \
    }())

// PyUnicode_InternFromString for ORVEX_STR; only fails when memory is exhausted at start-up.
PyObject *intern_or_die(const char *text) noexcept;

// ---- imports -------------------------------------------------------------------------------

// `import name` through the host's import machinery (sys.modules decides).
nb::object import_module(const char *name);
nb::object import_module(nb::handle name);  // an interned name (ORVEX_STR), for hot paths

// `from module import name`, with the host's ImportError when the name is missing.
nb::object import_from(const char *module, const char *name);
// The same with interned names (ORVEX_STR), for calls on a hot path.
nb::object import_from(nb::handle module, nb::handle name);

// ---- errors ----------------------------------------------------------------------------------

// Takes the pending Python error as one normalised exception instance with its traceback
// attached. Returns an empty object when no error is pending.
nb::object fetch_error() noexcept;

// Makes `exc` (an exception instance) the pending Python error, traceback included.
void restore_error(nb::handle exc) noexcept;

// Converts the C++ exception being handled into the pending Python error. Call only inside a
// catch block; a C++ exception must never reach the host.
void set_error_from_current_exception() noexcept;

// `raise exc`: raises the exception instance `exc` (built by calling a host exception class).
// As with the interpreter's `raise`, an exception class is called without arguments and
// anything else gives TypeError, so a rebound error class cannot smuggle in a non-exception.
[[noreturn]] void raise(nb::handle exc);

// `raise exc from cause`: __cause__ and __context__ are `cause`, __suppress_context__ is true.
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause);

// exc.__cause__ = cause, with __suppress_context__ set, as `raise exc from cause` does. Does
// nothing unless both are exception instances (raising a non-exception fails in `raise`).
void set_cause(nb::handle exc, nb::handle cause) noexcept;

// `exc` as raised inside an `except` block handling `context` (or a `finally` block while
// `context` propagates): sets __context__ unless the exception already has one. Does nothing
// unless both are exception instances.
void set_context(nb::handle exc, nb::handle context) noexcept;

// Builds `exc_type(message)` and raises it.
[[noreturn]] void raise_new(nb::handle exc_type, const std::string &message);

// Taking back a caught error: inside a catch block, the exception being handled as one
// normalised Python exception instance (before 3.12 a python_error may hold only the raw
// constructor argument, such as the message text). The one way to keep or inspect it.
nb::object caught() noexcept;

// An error caught in native code, kept while cleanup runs (cleanup may be awaited: C++ forbids
// `co_await` in a catch handler) and raised again unchanged afterwards.
class Failure {
public:
    // Call inside a catch handler.
    void capture() noexcept { exc_ = caught(); }
    // Replaces the kept exception (for example by its translation).
    void set(nb::object exc) noexcept { exc_ = std::move(exc); }
    explicit operator bool() const noexcept { return exc_.is_valid(); }
    nb::handle exception() const noexcept { return exc_; }
    [[noreturn]] void rethrow() const { raise(exc_); }

private:
    nb::object exc_;
};

// The end of a `try: ... finally: client.close()`: the close error wins, with the run's error
// as its context; then the run's error; then its result.
nb::object conclude(const Failure &run, const Failure &close, nb::object result);

// `try: return run() finally: client.close()`, with the errors as `conclude` orders them.
template <typename F>
nb::object close_after(nb::handle client, F &&run) {
    nb::object result;
    Failure failure;
    try {
        result = run();
    } catch (...) {
        failure.capture();
    }
    Failure close_failure;
    try {
        nb::object close = client.attr(ORVEX_STR("close"));
        nb::object closed = nb::steal(PyObject_CallNoArgs(close.ptr()));
        if (!closed.is_valid()) throw nb::python_error();
    } catch (...) {
        close_failure.capture();
    }
    return conclude(failure, close_failure, std::move(result));
}

// ---- calls and values ------------------------------------------------------------------------

// getattr(obj, name, default): a missing attribute raises (and clears) nothing.
nb::object getattr_or(nb::handle obj, nb::handle name, nb::handle fallback);
nb::object getattr_or(nb::handle obj, const char *name, nb::handle fallback);

// `str(obj)` as a host object.
nb::object str(nb::handle obj);

// Python truth value, raising what __bool__ raises.
bool truthy(nb::handle obj);

// isinstance(obj, cls) with the host's rules (subclasses, __instancecheck__).
bool isinstance(nb::handle obj, nb::handle cls);

// Python arithmetic and comparison on host objects.
nb::object add(nb::handle a, nb::handle b);
nb::object sub(nb::handle a, nb::handle b);
bool less(nb::handle a, nb::handle b);
bool less_equal(nb::handle a, nb::handle b);
bool equal(nb::handle a, nb::handle b);
// `a != b` exactly as the operator (no identity shortcut).
bool not_equal(nb::handle a, nb::handle b);

// Calling Python through nanobind: never pass an accessor (`x.attr(...)`, `x[...]`) straight as
// an argument of `callable(...)`. nanobind resolves it while packing the arguments, where an
// error cannot propagate and ends the process; bind it to an nb::object first.

// Calls `fn(*args, **kwargs)` where kwargs is a dict (may be empty/none).
nb::object call(nb::handle fn, nb::handle args_tuple, nb::handle kwargs_dict);

// `a, b, ... = obj` for n targets, with the interpreter's errors for a wrong count.
std::vector<nb::object> unpack(nb::handle obj, size_t n);

// The host's builtins used as functions: bytes(x), dict(x), int(x), bytes.fromhex(text).
nb::object to_bytes(nb::handle obj);
nb::object to_dict(nb::handle obj);
nb::object to_int(nb::handle obj);
nb::object bytes_fromhex(nb::handle text);

// mapping.get(key) (or .get(key, fallback) when one is given): a dict is read directly,
// anything else through its own get method, called with the same arguments.
nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback = nb::handle());

// b.hex() of an exact bytes object: lower-case hexadecimal text.
nb::object hex(nb::handle bytes);

// isinstance(obj, (bytes, bytearray)), subclasses included.
inline bool is_bytes_like(nb::handle obj) { return PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()); }

// Refuses a NaN wait (timeout, poll interval) with ValueError("<name> must not be NaN"): its
// deadline would never pass. Numbers only, as math.isnan takes them (float() would also parse
// the text "nan"); anything that is not a number is left for its user to judge.
void reject_nan(nb::handle value, const char *name);

// dict(**{k: v ...}) built from pairs; keys are str objects (usually ORVEX_STR("name")).
nb::dict kwargs(std::initializer_list<std::pair<nb::handle, nb::handle>> items);
nb::dict kwargs(std::initializer_list<std::pair<const char *, nb::handle>> items);

// A tuple of interned names (ORVEX_NAMES); only fails when memory is exhausted at start-up.
PyObject *interned_tuple(std::initializer_list<const char *> names) noexcept;

// ---- settings and warnings -------------------------------------------------------------------

// `environ.get(name)` (or `.get(name, fallback)` when a fallback is given) for a module's
// `os.environ`. While `environ` is the host's own mapping, unchanged, the value is read from the
// bytes mapping behind it and decoded exactly as its __getitem__ would (its file-system encoding,
// "surrogateescape"), without the Python frames of Mapping.get and _Environ.__getitem__. Anything
// else (a dict put in its place, a patched class or instance, a name that is no exact str) is
// asked through its own get.
nb::object environ_get(nb::handle environ, nb::handle name, nb::handle fallback = nb::handle());

// The settings rule: an explicit argument wins unless it is None or empty text (or absent: an
// invalid handle); then the variable `env_name` of `environ` (the module's `os.environ`) unless
// unset or empty; then `fallback`.
nb::object setting(nb::handle explicit_value, nb::handle environ, nb::handle env_name, nb::handle fallback);
// The same rule over the host's `os.environ`, for modules that keep no `os` attribute.
nb::object setting(nb::handle explicit_value, const char *env_name, nb::handle fallback);

// warnings.warn(message, category, stacklevel) as Python code at the same place would write it:
// native code has no frame of its own, so stacklevel=2 points at the line that called the
// native function, as it would for a Python function.
void warn(nb::handle category, const char *message, int stacklevel);

// ---- logging ---------------------------------------------------------------------------------

// logger.<level>(message, *args, extra=extra): the host formats the message, never us.
void log(nb::handle logger, const char *level, const char *message,
         std::initializer_list<nb::handle> args = {}, nb::handle extra = nb::handle());

// ---- module attributes -----------------------------------------------------------------------

// A module whose attributes are read at every use, so monkeypatching works as with Python code.
class Module {
public:
    // A module's namespace is fixed for its life (module.__dict__ cannot be rebound), so it is
    // looked up once; the module holds it as long as this handle holds the module.
    explicit Module(nb::handle module)
        : module_(nb::borrow(module)),
          ns_(PyModule_Check(module.ptr()) ? PyModule_GetDict(module.ptr()) : nullptr) {}
    nb::object attr(const char *name) const { return module_.attr(name); }
    // The module's namespace is read first, as the interpreter's module lookup does; names it
    // lacks (module __getattr__, type attributes) take the full attribute path.
    nb::object attr(nb::handle name) const {
        if (ns_) {
            PyObject *value = PyDict_GetItemWithError(ns_, name.ptr());
            if (value) return nb::borrow(value);
            if (PyErr_Occurred()) throw nb::python_error();
        }
        return module_.attr(name);
    }
    nb::handle ptr() const { return module_; }
    const nb::object &object() const { return module_; }

private:
    nb::object module_;
    PyObject *ns_;  // borrowed from module_
};

}  // namespace orvex::host
