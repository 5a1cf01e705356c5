/*
 * Wraps the interpreter's C API for the native code, so that each failure surfaces as
 * `nb::python_error` with the error indicator set. Imports check sys.modules before the full
 * import machinery. Error helpers move exceptions between the C++ handler, the indicator and
 * exception objects, and link cause and context. `environ_get` reads os.environ by encoding the
 * key and looking it up in the mapping's own bytes dict; it does so only while the class and
 * instance still match what was captured on first use, and otherwise calls the mapping's `get`.
 */
#include "host.hpp"

#include <cmath>
#include <string>

#include <new>

namespace orvex::host {

// A module already in sys.modules (the common case at call time), else an empty object.
// PyImport_GetModule waits for a module another thread is still initialising, as the
// interpreter's import does; an entry that is None (import blocked) takes the full import path,
// which raises exactly as the interpreter does.
static nb::object already_imported(nb::handle key) {
    PyObject *mod = PyImport_GetModule(key.ptr());  // new reference, or NULL with/without error
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    nb::object m = nb::steal(mod);
    if (m.is_none()) return nb::object();
    return m;
}

nb::object import_module(const char *name) { return import_module(nb::str(name)); }

nb::object import_module(nb::handle name) {
    // Fast path through sys.modules; otherwise PyImport_Import runs the full import, which also
    // raises for a None entry.
    if (nb::object m = already_imported(name); m.is_valid()) return m;
    PyObject *mod = PyImport_Import(name.ptr());
    if (!mod) throw nb::python_error();
    return nb::steal(mod);
}

nb::object import_from(const char *module, const char *name) {
    return import_from(nb::str(module), nb::str(name));
}

// Acts as `from module import name`. An attribute of an already-imported module answers at once;
// otherwise the import below runs with `name` in the fromlist.
nb::object import_from(nb::handle module, nb::handle name) {
    if (nb::object m = already_imported(module); m.is_valid()) {
        PyObject *value = PyObject_GetAttr(m.ptr(), name.ptr());
        if (value) return nb::steal(value);
        // A missing name may be a submodule not imported yet: the full path below decides.
        // Any other error (an interrupt, a failing module __getattr__) is the answer.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    // A fromlist of one name makes the import load `module.name` if it is a submodule. The call
    // still returns `module` itself (level 0: absolute).
    nb::object fromlist = nb::make_tuple(name);
    PyObject *mod = PyImport_ImportModuleLevelObject(module.ptr(), nullptr, nullptr, fromlist.ptr(), 0);
    if (!mod) throw nb::python_error();
    nb::object m = nb::steal(mod);
    PyObject *value = PyObject_GetAttr(m.ptr(), name.ptr());
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // Same text and attributes as the interpreter's `from x import y` failure.
    nb::object message = nb::str("cannot import name '{}' from '{}'").format(name, module);
    // A module without `__file__` reports None as the error's path.
    nb::object path = getattr_or(m, "__file__", nb::none());
    PyErr_SetImportError(message.ptr(), module.ptr(), path.ptr());
    throw nb::python_error();
}

#if PY_VERSION_HEX >= 0x030C0000
// Takes the raised exception instance and clears the indicator; with nothing raised the result is
// an invalid object.
nb::object fetch_error() noexcept {
    PyObject *exc = PyErr_GetRaisedException();
    return nb::steal(exc);
}

// borrow().release() makes the extra reference that PyErr_SetRaisedException steals, so the
// caller's handle keeps its own.
void restore_error(nb::handle exc) noexcept { PyErr_SetRaisedException(nb::borrow(exc).release().ptr()); }
#else
nb::object fetch_error() noexcept {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nb::object();
    // Normalizing makes `value` an instance. The traceback is then attached to it, so the one
    // object carries everything; the type reference is dropped with `t`.
    PyErr_NormalizeException(&type, &value, &tb);
    nb::object t = nb::steal(type), v = nb::steal(value), trace = nb::steal(tb);
    if (trace.is_valid()) PyException_SetTraceback(v.ptr(), trace.ptr());
    return v;
}

void restore_error(nb::handle exc) noexcept {
    // PyErr_Restore steals all three. Type and value get extra references; the traceback is
    // already a new reference.
    PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference or NULL
    PyErr_Restore(nb::borrow(exc.type()).release().ptr(), nb::borrow(exc).release().ptr(), tb);
}
#endif

// Must run inside a catch block, since set_error_from_current_exception rethrows the active
// exception. It leaves the indicator clear and returns the exception as an object.
nb::object caught() noexcept {
    set_error_from_current_exception();
    return fetch_error();
}

// Merges the failure of a run with that of its cleanup. A cleanup failure wins and gets the run's
// exception as context, if it has none yet, as an exception raised in a `finally` would. Otherwise
// the run's failure is rethrown; with neither, `result` is returned.
nb::object conclude(const Failure &run, const Failure &close, nb::object result) {
    if (close) {
        if (run) set_context(close.exception(), run.exception());
        close.rethrow();
    }
    if (run) run.rethrow();
    return result;
}

// The bare `throw;` needs an active exception. The handlers go from specific to general: bad_alloc
// and bad_cast derive from std::exception and would otherwise be caught as SystemError.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            // Any other nanobind exception kind stays RuntimeError.
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, "value has an unexpected type");
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected native error");
    }
}

// The instance `raise exc` raises. The PyException_* accessors and the error indicator take
// exception instances only: anything else would be written to as if it were one.
static nb::object exception_to_raise(nb::handle exc) {
    // Mirrors `raise exc`: an instance is used as is, a class is called with no arguments, and
    // anything else is a TypeError.
    if (PyExceptionInstance_Check(exc.ptr())) return nb::borrow(exc);
    if (!PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw nb::python_error();
    }
    PyObject *made = PyObject_CallNoArgs(exc.ptr());
    if (!made) throw nb::python_error();
    nb::object instance = nb::steal(made);
    if (!PyExceptionInstance_Check(made)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                     exc.ptr(), (PyObject *) Py_TYPE(made));
        throw nb::python_error();
    }
    return instance;
}

[[noreturn]] void raise(nb::handle exc) {
    restore_error(exception_to_raise(exc));
    throw nb::python_error();
}

// A cause that is not an exception instance, including an invalid handle, leaves both links
// untouched. Otherwise the context is set to the cause as well, and `set_cause` also sets
// `__suppress_context__`.
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause) {
    nb::object instance = exception_to_raise(exc);
    set_cause(instance, cause);
    if (cause.is_valid() && PyExceptionInstance_Check(cause.ptr()))
        PyException_SetContext(instance.ptr(), nb::borrow(cause).release().ptr());
    raise(instance);
}

void set_cause(nb::handle exc, nb::handle cause) noexcept {
    // Silently does nothing unless both are exception instances.
    if (!cause.is_valid() || !PyExceptionInstance_Check(exc.ptr()) || !PyExceptionInstance_Check(cause.ptr()))
        return;
    // PyException_SetCause steals its argument and sets __suppress_context__.
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
}

void set_context(nb::handle exc, nb::handle context) noexcept {
    // Never links an exception to itself, and never replaces a context already set. For example,
    // set_context(e, e) returns at once.
    if (!context.is_valid() || exc.ptr() == context.ptr()) return;
    if (!PyExceptionInstance_Check(exc.ptr()) || !PyExceptionInstance_Check(context.ptr())) return;
    // The new reference is stolen into `existing` so that it is released on return.
    PyObject *current = PyException_GetContext(exc.ptr());  // new reference or NULL
    nb::object existing = nb::steal(current);
    if (!existing.is_valid()) PyException_SetContext(exc.ptr(), nb::borrow(context).release().ptr());
}

[[noreturn]] void raise_new(nb::handle exc_type, const std::string &message) {
    // The type is called with the message as one str argument; if the constructor itself fails,
    // that error is thrown instead.
    nb::object exc = exc_type(nb::str(message.data(), message.size()));
    raise(exc);
}

// Failure is fatal because its callers, such as static name tables, have no error path; the
// function is noexcept.
PyObject *intern_or_die(const char *text) noexcept {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) Py_FatalError("orvex_cloud: out of memory while interning a name");
    return s;
}

nb::object getattr_or(nb::handle obj, const char *name, nb::handle fallback) {
    return getattr_or(obj, nb::str(name), fallback);
}

nb::object getattr_or(nb::handle obj, nb::handle name, nb::handle fallback) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    // Both calls return 1 with a new reference, 0 when the attribute is missing (the
    // AttributeError is suppressed), or -1 on any other error. 3.13 gives the lookup its public
    // name.
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found < 0) throw nb::python_error();
    if (found) return nb::steal(value);
    return nb::borrow(fallback);
}

// Returns a new reference owned by the caller; ORVEX_NAMES keeps it in a static for the life of
// the process. PyTuple_SET_ITEM steals each interned string.
PyObject *interned_tuple(std::initializer_list<const char *> names) noexcept {
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) Py_FatalError("orvex_cloud: out of memory while interning names");
    Py_ssize_t i = 0;
    for (const char *name : names) PyTuple_SET_ITEM(tuple, i++, intern_or_die(name));
    return tuple;
}

// True only for a str of length 0; values that are not str never count as empty.
static bool empty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

// ---- the process environment ---------------------------------------------------------------

namespace {

// What the host's os.environ is made of, taken once from the os module: its class, the two
// methods `get` goes through, its key and value codecs and their encoding. The objects are kept
// for the life of the process (they are the os module's own). Not `usable` when os.environ was
// not the host's own mapping at that moment: every read then asks the mapping itself.
struct EnvironParts {
    PyObject *type = nullptr;         // os._Environ
    PyObject *get = nullptr;          // Mapping.get, as the class resolves it
    PyObject *getitem = nullptr;      // _Environ.__getitem__
    PyObject *encodekey = nullptr;    // os.environ.encodekey
    PyObject *decodevalue = nullptr;  // os.environ.decodevalue
    // Copied out, so reads never consult the closure cell again.
    std::string encoding;             // the encoding both codecs close over
    bool usable = false;
};

// What the namespace of the imported module `module` holds under `name` (borrowed: the module
// stays in sys.modules meanwhile), or null.
PyObject *module_item(const char *module, const char *name) {
    nb::object key = nb::steal(PyUnicode_FromString(module));
    // PyImport_GetModule returns NULL both for a module that is absent and on error; PyErr_Clear
    // covers both.
    PyObject *mod = key.is_valid() ? PyImport_GetModule(key.ptr()) : nullptr;
    if (!mod) {
        PyErr_Clear();
        return nullptr;
    }
    nb::object held = nb::steal(mod);
    // A non-module object in sys.modules yields null.
    if (!PyModule_Check(mod)) return nullptr;
    return PyDict_GetItemString(PyModule_GetDict(mod), name);  // borrowed, raises nothing
}

// Whether `fn` is a plain function of module `module` named `qualname`.
bool is_function(PyObject *fn, const char *module, const char *qualname) {
    // Compares `__module__` and `__qualname__` exactly. A replacement function, or one defined
    // elsewhere, is refused.
    if (!fn || !PyFunction_Check(fn)) return false;
    PyObject *mod = PyFunction_GET_MODULE(fn);
    PyObject *name = reinterpret_cast<PyFunctionObject *>(fn)->func_qualname;
    return mod && PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, module) == 0 && name &&
           PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, qualname) == 0;
}

// The text held in the closure cell `encoding` of `fn`, or null.
PyObject *closure_encoding(PyObject *fn) {
    // The closure tuple runs parallel to `co_freevars`, so the index of "encoding" in the names
    // picks its cell. From 3.11 on, the names are read through the `co_freevars` attribute.
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(fn));
    PyObject *closure = PyFunction_GET_CLOSURE(fn);
#if PY_VERSION_HEX >= 0x030B0000
    nb::object freevars =
        nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(code), "co_freevars"));
    if (!freevars.is_valid()) {
        PyErr_Clear();
        return nullptr;
    }
#else
    nb::object freevars = nb::borrow(code->co_freevars);
#endif
    if (!closure || !PyTuple_Check(closure) || !PyTuple_Check(freevars.ptr()) ||
        PyTuple_GET_SIZE(freevars.ptr()) != PyTuple_GET_SIZE(closure))
        return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
        PyObject *var = PyTuple_GET_ITEM(freevars.ptr(), i);
        if (!PyUnicode_Check(var) || PyUnicode_CompareWithASCIIString(var, "encoding") != 0) continue;
        PyObject *cell = PyTuple_GET_ITEM(closure, i);
        if (!PyCell_Check(cell)) return nullptr;
        PyObject *value = PyCell_GET(cell);
        // Only an exact str counts; an empty cell yields null.
        return value && PyUnicode_CheckExact(value) ? value : nullptr;
    }
    return nullptr;
}

EnvironParts take_environ_parts() {
    // Every failed check returns `parts` with `usable` false, so every read then goes through
    // os.environ's own `get`.
    EnvironParts parts;
#ifndef _WIN32  // there, os.environ upper-cases its keys: always asked through its own get
    PyObject *environ = module_item("os", "environ");
    PyObject *type = module_item("os", "_Environ");
    PyObject *mapping = module_item("_collections_abc", "Mapping");
    // os.environ must be exactly an `os._Environ`; a subclass is refused.
    if (!environ || !type || !mapping || !PyType_Check(type) || !PyType_Check(mapping) ||
        Py_TYPE(environ) != reinterpret_cast<PyTypeObject *>(type))
        return parts;
    auto *cls = reinterpret_cast<PyTypeObject *>(type);
    PyObject *get = _PyType_Lookup(cls, ORVEX_STR("get").ptr());
    PyObject *getitem = _PyType_Lookup(cls, ORVEX_STR("__getitem__").ptr());
    PyObject *mapping_get = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(mapping)->tp_dict, "get");
    // `get` must be the inherited `Mapping.get`, which calls `self[key]` and returns the default
    // on KeyError. `__getitem__` must be the stock one that encodes the key, looks it up in
    // `_data` and decodes the value; read_environ repeats those steps.
    if (!get || get != mapping_get || !is_function(getitem, "os", "_Environ.__getitem__")) return parts;
    PyObject *ns = PyObject_GenericGetDict(environ, nullptr);
    if (!ns) {
        PyErr_Clear();
        return parts;
    }
    nb::object held = nb::steal(ns);
    PyObject *encodekey = PyDict_GetItemString(ns, "encodekey");
    PyObject *decodevalue = PyDict_GetItemString(ns, "decodevalue");
    if (!is_function(encodekey, "os", "_createenviron.<locals>.encode") ||
        !is_function(decodevalue, "os", "_createenviron.<locals>.decode"))
        return parts;
    PyObject *encoding = closure_encoding(decodevalue);
    PyObject *key_encoding = closure_encoding(encodekey);
    // One encoding string serves both directions, so both codecs must close over equal text.
    if (!encoding || !key_encoding || PyUnicode_Compare(encoding, key_encoding) != 0) {
        PyErr_Clear();
        return parts;
    }
    const char *text = PyUnicode_AsUTF8(encoding);
    if (!text) {
        PyErr_Clear();
        return parts;
    }
    parts.encoding = text;
    // These references are kept for the process and never released.
    for (PyObject *kept : {type, get, getitem, encodekey, decodevalue}) Py_INCREF(kept);
    parts.type = type;
    parts.get = get;
    parts.getitem = getitem;
    parts.encodekey = encodekey;
    parts.decodevalue = decodevalue;
    parts.usable = true;
#endif
    return parts;
}

const EnvironParts &environ_parts() {
    // Probed once, on the first call; C++ makes the static's initialization thread-safe. Later
    // changes to the class are caught by the checks in read_environ.
    static const EnvironParts parts = take_environ_parts();
    return parts;
}

enum class Read { Found, Missing, AskMapping };

// The value of `name` read from the bytes mapping behind `environ`, decoded as its __getitem__
// decodes it; AskMapping when `environ` is not (or no longer) made as the host made it.
Read read_environ(PyObject *environ, PyObject *name, nb::object &value) {
    const EnvironParts &parts = environ_parts();
    // A key that is not an exact str is left to the mapping, which decides what happens to it.
    if (!parts.usable || !PyUnicode_CheckExact(name) ||
        Py_TYPE(environ) != reinterpret_cast<PyTypeObject *>(parts.type))
        return Read::AskMapping;
    auto *cls = reinterpret_cast<PyTypeObject *>(parts.type);
    // The class and its bases may have been patched since: the methods must be the same, and no
    // descriptor may stand in for the attributes __getitem__ reads.
    if (_PyType_Lookup(cls, ORVEX_STR("get").ptr()) != parts.get ||
        _PyType_Lookup(cls, ORVEX_STR("__getitem__").ptr()) != parts.getitem ||
        _PyType_Lookup(cls, ORVEX_STR("_data").ptr()) || _PyType_Lookup(cls, ORVEX_STR("encodekey").ptr()) ||
        _PyType_Lookup(cls, ORVEX_STR("decodevalue").ptr()))
        return Read::AskMapping;
    PyObject *ns_ptr = PyObject_GenericGetDict(environ, nullptr);
    if (!ns_ptr) throw nb::python_error();
    nb::object ns = nb::steal(ns_ptr);
    PyObject *data = PyDict_GetItemWithError(ns.ptr(), ORVEX_STR("_data").ptr());
    if (!data && PyErr_Occurred()) throw nb::python_error();
    // An instance attribute `get` would be the method called.
    if (!data || !PyDict_CheckExact(data) || PyDict_GetItemWithError(ns.ptr(), ORVEX_STR("get").ptr()) ||
        PyDict_GetItemWithError(ns.ptr(), ORVEX_STR("encodekey").ptr()) != parts.encodekey ||
        PyDict_GetItemWithError(ns.ptr(), ORVEX_STR("decodevalue").ptr()) != parts.decodevalue) {
        if (PyErr_Occurred()) throw nb::python_error();
        return Read::AskMapping;
    }
    // Encoding may run codec code that replaces `_data` in the namespace; this reference keeps the
    // dict alive across the lookup.
    nb::object held = nb::borrow(data);  // the namespace may change while the key is encoded
    // Uses surrogateescape, as the captured encode function does, so undecodable bytes round-trip.
    nb::object key = nb::steal(PyUnicode_AsEncodedString(name, parts.encoding.c_str(), "surrogateescape"));
    if (!key.is_valid()) throw nb::python_error();
    PyObject *raw = PyDict_GetItemWithError(data, key.ptr());
    if (!raw) {
        if (PyErr_Occurred()) throw nb::python_error();
        return Read::Missing;
    }
    // A value that is not bytes is not decoded here; the mapping's own `__getitem__` deals with
    // it.
    if (!PyBytes_CheckExact(raw)) return Read::AskMapping;
    value = nb::steal(PyUnicode_Decode(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw), parts.encoding.c_str(),
                                       "surrogateescape"));
    if (!value.is_valid()) throw nb::python_error();
    return Read::Found;
}

}  // namespace

// Missing gives the fallback, or None when there is none, as `Mapping.get` does. AskMapping calls
// `environ.get(name[, fallback])`, with args[0] as self and the third slot left out when no
// fallback is given.
nb::object environ_get(nb::handle environ, nb::handle name, nb::handle fallback) {
    nb::object value;
    switch (read_environ(environ.ptr(), name.ptr(), value)) {
        case Read::Found: return value;
        case Read::Missing: return fallback.is_valid() ? nb::borrow(fallback) : nb::none();
        case Read::AskMapping: break;
    }
    PyObject *args[] = {environ.ptr(), name.ptr(), fallback.ptr()};
    PyObject *got =
        PyObject_VectorcallMethod(ORVEX_STR("get").ptr(), args,
                                  (fallback.is_valid() ? 3 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!got) throw nb::python_error();
    return nb::steal(got);
}

nb::object setting(nb::handle explicit_value, nb::handle environ, nb::handle env_name, nb::handle fallback) {
    // Precedence: explicit value, then environment variable, then fallback. None or an empty str
    // counts as unset at both of the first two steps. For example, explicit "" with X="abc" gives
    // "abc"; with X="" too, it gives the fallback.
    if (explicit_value.is_valid() && !explicit_value.is_none() && !empty_text(explicit_value))
        return nb::borrow(explicit_value);
    nb::object from_env = environ_get(environ, env_name);
    if (!from_env.is_none() && !empty_text(from_env)) return from_env;
    return nb::borrow(fallback);
}

nb::object setting(nb::handle explicit_value, const char *env_name, nb::handle fallback) {
    // os.environ is read at every call, so a reassigned os.environ is honoured.
    nb::object environ = import_module("os").attr(ORVEX_STR("environ"));
    return setting(explicit_value, environ, nb::str(env_name), fallback);
}

void warn(nb::handle category, const char *message, int stacklevel) {
    // `stacklevel` counts as in warnings.warn from Python code. A native function has no frame, so
    // level 1 of PyErr_WarnEx is already the Python caller: 2 becomes 1, and 1 or less stays 1. A
    // warning turned into an error by the filters is thrown.
    if (PyErr_WarnEx(category.ptr(), message, stacklevel > 1 ? stacklevel - 1 : 1) < 0)
        throw nb::python_error();
}

nb::object str(nb::handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool isinstance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// Converts a new reference or NULL into an owned object or a throw.
static nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

static bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
bool less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
bool less_equal(nb::handle a, nb::handle b) { return compare(a, b, Py_LE); }
bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }
bool not_equal(nb::handle a, nb::handle b) {
    // Uses PyObject_RichCompare rather than the Bool form, which would answer False for an object
    // compared with itself. A NaN float compared with itself therefore gives True here, as
    // Python's `!=` does.
    return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

nb::object call(nb::handle fn, nb::handle args_tuple, nb::handle kwargs_dict) {
    // `args_tuple` must be a tuple; an invalid or None `kwargs_dict` passes no keywords.
    return checked(
        PyObject_Call(fn.ptr(), args_tuple.ptr(),
                      kwargs_dict.is_valid() && !kwargs_dict.is_none() ? kwargs_dict.ptr() : nullptr));
}

std::vector<nb::object> unpack(nb::handle obj, size_t n) {
    // Fast path: an exact tuple of the right length gives borrowed items without iterating.
    if (PyTuple_CheckExact(obj.ptr()) && static_cast<size_t>(PyTuple_GET_SIZE(obj.ptr())) == n) {
        std::vector<nb::object> items;
        items.reserve(n);
        for (size_t i = 0; i < n; ++i) items.push_back(nb::borrow(PyTuple_GET_ITEM(obj.ptr(), i)));
        return items;
    }
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        // Only a TypeError from iter() is replaced by the interpreter's unpacking message; other
        // errors propagate unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(obj.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iterator = nb::steal(it);
    std::vector<nb::object> items;
    for (;;) {
        PyObject *item = PyIter_Next(iterator.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        items.push_back(nb::steal(item));
        // Stops at the first item beyond `n`, so an endless iterator still fails. For n=2 and [1,
        // 2, 3], the third item raises "too many values to unpack (expected 2)".
        if (items.size() > n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
            throw nb::python_error();
        }
    }
    if (items.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n,
                     items.size());
        throw nb::python_error();
    }
    return items;
}

nb::object to_bytes(nb::handle obj) {
    // A bytes subclass goes through bytes(), so the result is always exact bytes.
    if (PyBytes_CheckExact(obj.ptr())) return nb::borrow(obj);  // bytes(b) is b
    return checked(PyObject_CallOneArg((PyObject *) &PyBytes_Type, obj.ptr()));
}
nb::object to_dict(nb::handle obj) {
    // An exact dict is copied shallowly, so the result never aliases the argument; other types go
    // through dict(obj).
    if (PyDict_CheckExact(obj.ptr())) return checked(PyDict_Copy(obj.ptr()));
    return checked(PyObject_CallOneArg((PyObject *) &PyDict_Type, obj.ptr()));
}
// int(obj) semantics: this also parses strings and truncates floats.
nb::object to_int(nb::handle obj) { return checked(PyNumber_Long(obj.ptr())); }
nb::object bytes_fromhex(nb::handle text) {
    // args[0] is the bytes type, which serves as the receiver of `fromhex`.
    PyObject *args[] = {reinterpret_cast<PyObject *>(&PyBytes_Type), text.ptr()};
    return checked(PyObject_VectorcallMethod(ORVEX_STR("fromhex").ptr(), args, 2, nullptr));
}

nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    // An exact dict is read without a method call: missing gives the fallback or None. Other
    // mappings get `mapping.get(key[, fallback])`.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        return fallback.is_valid() ? nb::borrow(fallback) : nb::none();
    }
    PyObject *args[] = {mapping.ptr(), key.ptr(), fallback.ptr()};
    return checked(
        PyObject_VectorcallMethod(ORVEX_STR("get").ptr(), args, fallback.is_valid() ? 3 : 2, nullptr));
}

// Expects an exact bytes object, since the macros read it unchecked.
nb::object hex(nb::handle bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto *data = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytes.ptr()));
    Py_ssize_t size = PyBytes_GET_SIZE(bytes.ptr());
    // Guards `size * 2` against overflow.
    if (size > PY_SSIZE_T_MAX / 2) {
        PyErr_NoMemory();
        throw nb::python_error();
    }
    // A max char of 127 makes a compact ASCII string with one byte per character, written directly
    // below. A byte 0xA7 becomes "a" then "7".
    nb::object text = nb::steal(PyUnicode_New(size * 2, 127));
    if (!text.is_valid()) throw nb::python_error();
    auto *out = static_cast<Py_UCS1 *>(PyUnicode_DATA(text.ptr()));
    for (Py_ssize_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 15];
    }
    return text;
}

// Keys go through PyDict_SetItem, so any hashable handle works; a failure such as an unhashable
// key is thrown.
nb::dict kwargs(std::initializer_list<std::pair<nb::handle, nb::handle>> items) {
    nb::dict d;
    for (const auto &[key, value] : items)
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    return d;
}

nb::dict kwargs(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::dict d;
    for (const auto &[key, value] : items) d[key] = value;
    return d;
}

void log(nb::handle logger, const char *level, const char *message, std::initializer_list<nb::handle> args,
         nb::handle extra) {
    // Calls `logger.<level>(message, *args, extra=extra)`, leaving %-formatting of `args` to
    // logging.
    nb::object method = logger.attr(level);
    nb::list positional;
    positional.append(nb::str(message));
    for (nb::handle a : args) positional.append(a);
    nb::dict kw;
    if (extra.is_valid()) kw[ORVEX_STR("extra")] = extra;
    call(method, nb::tuple(positional), kw);
}

// An exact float or subclass is read directly; other values are converted through
// PyFloat_AsDouble.
void reject_nan(nb::handle value, const char *name) {
    double as_float;
    if (PyFloat_Check(value.ptr())) {
        as_float = PyFloat_AS_DOUBLE(value.ptr());
    } else {
        as_float = PyFloat_AsDouble(value.ptr());
        if (as_float == -1.0 && PyErr_Occurred()) {
            // A BaseException that is not an Exception, such as KeyboardInterrupt, propagates. Any
            // value that cannot be converted is accepted as given; for example, the str "nan"
            // passes, while float("nan") raises ValueError "<name> must not be NaN".
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();  // interrupts
            PyErr_Clear();  // not a number: used as given
            return;
        }
    }
    if (std::isnan(as_float)) raise_new(nb::handle(PyExc_ValueError), std::string(name) + " must not be NaN");
}

}  // namespace orvex::host
