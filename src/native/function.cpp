/*
 * Implements a callable Python type whose body is native code, and helpers that call Python
 * objects through vectorcall. A Signature is built once from an ordered Decl list: it records one
 * slot per parameter with its name, default and kind, and renders the text that
 * `__text_signature__` exposes. `func_vectorcall` hands the caller's array straight to the Body
 * when every argument comes by position and fills every slot. Otherwise `Signature::parse` binds
 * positional and keyword arguments into slots, fills defaults and raises TypeErrors worded like
 * the interpreter's. `make` allocates an instance and attaches a FunctionState that owns the Body
 * and Signature.
 */
#include "function.hpp"

#include <structmember.h>

#include <stdexcept>

#include "types.hpp"

namespace orvex::fn {

// Decl markers: declarations after `kw_only` become keyword-only, and those before `pos_only`
// become positional-only, as `*` and `/` do in a Python signature.
const Decl kw_only{Decl::What::KwOnlyMarker};
const Decl pos_only{Decl::What::PosOnlyMarker};

// Each overload wraps its fallback in a Python object, and a Decl whose default is valid is
// optional.
Decl opt(const char *name, nb::object fallback) { return Decl(name, std::move(fallback)); }
Decl opt(const char *name, double fallback) { return Decl(name, nb::float_(fallback)); }
Decl opt(const char *name, bool fallback) { return Decl(name, nb::bool_(fallback)); }

// ---- signatures ------------------------------------------------------------------------------

namespace {

// Renders a default for the text signature. A failing `repr` propagates as a python_error.
std::string repr_text(nb::handle value) {
    PyObject *r = PyObject_Repr(value.ptr());
    if (!r) throw nb::python_error();
    nb::object text = nb::steal(r);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) throw nb::python_error();
    return std::string(utf8, size);
}

// The interpreter names a function by its qualified name in argument errors since 3.10.
std::string shown_name(const std::string &display) {
#if PY_VERSION_HEX >= 0x030A0000
    return display;
#else
    // Before 3.10 only the part after the last dot is shown, so "Cls.meth" becomes "meth".
    size_t dot = display.rfind('.');
    return dot == std::string::npos ? display : display.substr(dot + 1);
#endif
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
std::string quoted_list(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // For three names, i=1 adds ", " and i=2 adds ", and ". For exactly two, the only
        // separator is " and ".
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Sets the TypeError and then throws, so `parse`'s catch-all keeps this error instead of building
// a new one.
[[noreturn]] void type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw nb::python_error();
}

std::string utf8_of(PyObject *text) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) throw nb::python_error();
    return std::string(utf8, size);
}

}  // namespace

// Walks the declarations in order while tracking the current kind. For example, (a, b=1, kw_only,
// c) gives the text "(a, b=1, *, c)", positional_ 2 and required_positional_ 1.
Signature::Signature(std::string display, const std::vector<Decl> &decls) : display_(shown_name(display)) {
    Kind kind = Kind::PositionalOrKeyword;
    bool saw_default = false;
    text_ = "(";
    bool first = true;
    for (const Decl &d : decls) {
        switch (d.what) {
            case Decl::What::KwOnlyMarker:
                kind = Kind::KeywordOnly;
                text_ += first ? "*" : ", *";
                first = false;
                continue;
            case Decl::What::PosOnlyMarker:
                // Every slot declared so far is re-kinded, and positional_only_ records how many
                // there are.
                for (Kind &k : kinds_) k = Kind::PositionalOnly;
                positional_only_ = kinds_.size();
                text_ += first ? "/" : ", /";
                first = false;
                continue;
            case Decl::What::VarArgs:
            case Decl::What::VarKwargs: {
                bool star = d.what == Decl::What::VarArgs;
                (star ? var_args_ : var_kwargs_) = static_cast<Py_ssize_t>(names_.size());
                // As in Python, parameters after *args can only be passed by keyword.
                if (star) kind = Kind::KeywordOnly;
                names_.push_back(nb::steal(host::intern_or_die(d.name)));
                defaults_.push_back(nb::object());
                kinds_.push_back(star ? Kind::VarPositional : Kind::VarKeyword);
                text_ += first ? "" : ", ";
                first = false;
                text_ += (star ? "*" : "**") + std::string(d.name);
                continue;
            }
            case Decl::What::Param: break;
        }
        // Keyword-only parameters may mix required and optional in any order and are not counted
        // in positional_.
        if (kind != Kind::KeywordOnly) {
            if (d.default_.is_valid())
                saw_default = true;
            else if (saw_default)
                throw std::logic_error(display_ + ": a required parameter follows an optional one");
            ++positional_;
            if (!d.default_.is_valid()) ++required_positional_;
        }
        names_.push_back(nb::steal(host::intern_or_die(d.name)));
        defaults_.push_back(d.default_);
        kinds_.push_back(kind);
        text_ += first ? "" : ", ";
        first = false;
        text_ += d.name;
        if (d.default_.is_valid()) text_ += "=" + repr_text(d.default_);
    }
    text_ += ")";
}

// Returns the slot of the parameter named `keyword`, or -1. The identity pass is cheap because
// both sides are usually interned strings.
Py_ssize_t Signature::index_of(PyObject *keyword) const {
    // The collectors' own names are no parameters a keyword can bind to.
    auto bindable = [this](size_t i) {
        return kinds_[i] != Kind::VarPositional && kinds_[i] != Kind::VarKeyword;
    };
    for (size_t i = 0; i < names_.size(); ++i)
        if (names_[i].ptr() == keyword && bindable(i)) return static_cast<Py_ssize_t>(i);
    // Names built at run time (**kwargs of a caller) are equal without being the same object.
    for (size_t i = 0; i < names_.size(); ++i) {
        if (!bindable(i)) continue;
        int eq = PyObject_RichCompareBool(names_[i].ptr(), keyword, Py_EQ);
        // An error raised by a name's `__eq__` propagates.
        if (eq < 0) throw nb::python_error();
        if (eq) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// Lists every unfilled slot of one group. Positional-only and positional-or-keyword slots both
// count as "positional" because only KeywordOnly is tested.
void Signature::raise_missing(PyObject **out, bool keyword_only) const {
    std::vector<std::string> missing;
    for (size_t i = 0; i < names_.size(); ++i)
        if (!out[i] && (kinds_[i] == Kind::KeywordOnly) == keyword_only)
            missing.push_back(utf8_of(names_[i].ptr()));
    type_error(display_ + "() missing " + std::to_string(missing.size()) + " required " +
               (keyword_only ? "keyword-only" : "positional") + " argument" +
               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
}

// On success, `out` holds borrowed pointers for all size() slots, taken from `args`, `defaults_`
// or `collected`. The caller must therefore keep `collected` alive while `out` is used. On failure
// it returns false with a Python error set.
bool Signature::parse(PyObject *const *args, size_t nargsf, PyObject *kwnames, PyObject **out,
                      nb::object *collected) const {
    try {
        const size_t nargs_given = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
        const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
        if (has_collectors() && !collected) throw std::logic_error(display_ + ": no room for *args/**kwargs");
        // Positional arguments past the named ones go to *args when there is one.
        const size_t nargs = var_args_ >= 0 && nargs_given > positional_ ? positional_ : nargs_given;
        if (var_args_ >= 0) {
            // The tuple is created even when empty, so *args is always a tuple.
            PyObject *rest = PyTuple_New(static_cast<Py_ssize_t>(nargs_given - nargs));
            if (!rest) throw nb::python_error();
            collected[0] = nb::steal(rest);
            for (size_t i = nargs; i < nargs_given; ++i)
                PyTuple_SET_ITEM(rest, static_cast<Py_ssize_t>(i - nargs),
                                 nb::borrow(args[i]).release().ptr());
        }
        if (var_kwargs_ >= 0) collected[1] = nb::dict();
        // Only reachable without *args, since otherwise nargs is clamped. Example message: "f()
        // takes from 1 to 2 positional arguments but 3 were given".
        if (nargs > positional_) {
            size_t kwonly_given = 0;
            for (size_t k = 0; k < nkw; ++k) {
                Py_ssize_t j = index_of(PyTuple_GET_ITEM(kwnames, k));
                // Keyword-only arguments are counted only to match the interpreter's wording.
                if (j >= 0 && kinds_[j] == Kind::KeywordOnly) ++kwonly_given;
            }
            std::string takes =
                positional_ == required_positional_
                    ? std::to_string(positional_)
                    : "from " + std::to_string(required_positional_) + " to " + std::to_string(positional_);
            std::string given = std::to_string(nargs);
            if (kwonly_given)
                given += std::string(" positional argument") + (nargs == 1 ? "" : "s") + " (and " +
                         std::to_string(kwonly_given) + " keyword-only argument" +
                         (kwonly_given == 1 ? "" : "s") + ")";
            type_error(display_ + "() takes " + takes + " positional argument" +
                       (positional_ == 1 && positional_ == required_positional_ ? "" : "s") + " but " +
                       given + (nargs == 1 && !kwonly_given ? " was" : " were") + " given");
        }
        const size_t n = names_.size();
        // Slots past the positional arguments start as null, which marks them unfilled for the
        // keyword and default passes.
        for (size_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
        if (var_args_ >= 0) out[var_args_] = collected[0].ptr();
        if (var_kwargs_ >= 0) out[var_kwargs_] = collected[1].ptr();
        std::vector<std::string> positional_only_by_keyword;
        for (size_t k = 0; k < nkw; ++k) {
            PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t j = index_of(keyword);
            // With **kwargs, unknown names and names of positional-only parameters go into the
            // dict, as Python allows for `f(a, /, **kw)` called with `a=`.
            if (var_kwargs_ >= 0 && (j < 0 || kinds_[j] == Kind::PositionalOnly)) {
                // Keyword values follow the positional ones in `args`, so keyword k is at index
                // nargs_given + k.
                if (PyDict_SetItem(collected[1].ptr(), keyword, args[nargs_given + k]) < 0)
                    throw nb::python_error();
                continue;
            }
            // Without **kwargs, such names are gathered and reported together after the loop. An
            // unexpected or duplicate keyword met earlier raises first.
            if (j >= 0 && kinds_[j] == Kind::PositionalOnly) {
                positional_only_by_keyword.push_back(utf8_of(keyword));
                continue;
            }
            if (j < 0)
                type_error(display_ + "() got an unexpected keyword argument '" + utf8_of(keyword) + "'");
            // The slot was already filled, either by position or by an earlier keyword.
            if (out[j])
                type_error(display_ + "() got multiple values for argument '" + utf8_of(keyword) + "'");
            out[j] = args[nargs_given + k];
        }
        if (!positional_only_by_keyword.empty()) {
            std::string names;
            for (size_t i = 0; i < positional_only_by_keyword.size(); ++i)
                names += (i ? ", '" : "'") + positional_only_by_keyword[i] + "'";
            type_error(display_ +
                       "() got some positional-only arguments passed as keyword arguments: " + names);
        }
        // Missing positional arguments are reported before missing keyword-only ones, as the
        // interpreter does.
        bool missing_positional = false, missing_keyword = false;
        for (size_t i = 0; i < n; ++i) {
            if (out[i]) continue;
            if (defaults_[i].is_valid())
                out[i] = defaults_[i].ptr();
            else if (kinds_[i] == Kind::KeywordOnly)
                missing_keyword = true;
            else
                missing_positional = true;
        }
        if (missing_positional) raise_missing(out, false);
        if (missing_keyword) raise_missing(out, true);
        return true;
    } catch (...) {
        host::set_error_from_current_exception();
        return false;
    }
}

// Equivalent to `super(cls, self_or_cls)`, built with the Ctx's class.
nb::object Ctx::super(nb::handle self_or_cls) const {
    PyObject *made =
        PyObject_CallFunctionObjArgs((PyObject *) &PySuper_Type, cls.ptr(), self_or_cls.ptr(), nullptr);
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

// ---- the function type -----------------------------------------------------------------------

namespace {

// Lives apart from the object so that `func_clear` can drop the Body early, while `func_dealloc`
// deletes the whole state.
struct FunctionState {
    std::unique_ptr<Body> body;
    SignaturePtr sig;
    bool coroutine = false;  // see mark_coroutine_function
};

// The vectorcall, dict and weak-reference fields are exposed to the type machinery through the
// offsets in `func_members`.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionState *state;
    PyObject *dict;
    PyObject *weakreflist;
};

// Signatures with up to eight slots parse into a stack array.
constexpr size_t kInlineArgs = 8;

PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionState *st = reinterpret_cast<FunctionObject *>(self)->state;
    if (!st || !st->body) {
        // Cleared by the garbage collector while some finalizer could still reach it.
        PyErr_Format(PyExc_TypeError, "native function %R has been cleared", self);
        return nullptr;
    }
    const Signature &sig = *st->sig;
    // An empty keyword tuple is treated as none, so the fast path can still apply.
    if (kwnames && PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
    // Every parameter given by position: the body takes the caller's arguments as they are.
    if (!kwnames && sig.all_positional() && static_cast<size_t>(PyVectorcall_NARGS(nargsf)) == sig.size())
        return st->body->call(args);
    PyObject *inline_args[kInlineArgs];
    std::unique_ptr<PyObject *[]> heap_args;
    PyObject **out = inline_args;
    if (sig.size() > kInlineArgs) {
        // A nothrow allocation lets a failure become a MemoryError instead of a C++ exception
        // escaping this C callback.
        heap_args.reset(new (std::nothrow) PyObject *[sig.size()]);
        if (!heap_args) return PyErr_NoMemory();
        out = heap_args.get();
    }
    // Kept on this frame because `out` borrows the *args tuple and **kwargs dict, which must live
    // through the body call.
    nb::object collected[2];
    if (!sig.parse(args, nargsf, kwnames, out, collected)) return nullptr;
    return st->body->call(out);
}

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Looked up on the class, where obj is null or None, the function itself is returned. On an
    // instance, a bound method is returned.
    if (!obj || obj == Py_None) return nb::borrow(self).release().ptr();
    return PyMethod_New(self, obj);
}

PyObject *func_repr(PyObject *self) {
    try {
        // Falls back to "?" when there is no `__qualname__`.
        nb::object qualname = host::getattr_or(self, ORVEX_STR("__qualname__"), nb::str("?"));
        return PyUnicode_FromFormat("<function %U at %p>", host::str(qualname).ptr(), self);
    } catch (...) {
        host::set_error_from_current_exception();
        return nullptr;
    }
}

// Visits the heap type, the dict and the references held by the Body's Ctx. Once `func_clear` has
// dropped the Body, these are no longer reported.
int func_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *obj = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(obj->dict);
    if (obj->state && obj->state->body) {
        const Ctx &ctx = obj->state->body->ctx;
        Py_VISIT(ctx.mod.ptr().ptr());
        Py_VISIT(ctx.cls.ptr());
        Py_VISIT(ctx.state.ptr());
    }
    return 0;
}

int func_clear(PyObject *self) {
    auto *obj = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(obj->dict);
    // The Body is moved out before it is destroyed, so state->body is already null while its
    // destructor runs. A re-entrant call then sees a cleared function.
    if (obj->state) std::unique_ptr<Body>(std::move(obj->state->body)).reset();
    return 0;
}

void func_dealloc(PyObject *self) {
    // Untracks first, so the collector never sees a half-destroyed object. Weak references are
    // cleared before the fields go.
    PyObject_GC_UnTrack(self);
    auto *obj = reinterpret_cast<FunctionObject *>(self);
    if (obj->weakreflist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(obj->dict);
    delete std::exchange(obj->state, nullptr);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    // Instances of a heap type hold a reference to their type, which is released after the memory
    // is freed.
    Py_DECREF(type);
}

// Instances only come from `make`.
PyObject *refuse_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

// The marker a coroutine function carries for the host module `module` (asyncio's, or
// inspect's from 3.12 on), when `name` is the attribute that module reads; a new reference or
// nullptr, with no error set either way. inspect keeps its marker as `_is_coroutine_mark` from
// 3.13 on and as `_is_coroutine_marker` in 3.12.
PyObject *coroutine_marker(PyObject *name) {
    const char *module, *marker, *older = nullptr;
    if (PyUnicode_CompareWithASCIIString(name, "_is_coroutine") == 0) {
        module = "asyncio.coroutines";
        marker = "_is_coroutine";
    } else if (PyUnicode_CompareWithASCIIString(name, "_is_coroutine_marker") == 0) {
        module = "inspect";
        marker = "_is_coroutine_mark";
        older = "_is_coroutine_marker";
    } else {
        return nullptr;
    }
    // A failed import or a missing attribute both end with a null result and no error set. The
    // newer inspect name is tried before the older one.
    PyObject *host = PyImport_ImportModule(module);
    PyObject *found = host ? PyObject_GetAttrString(host, marker) : nullptr;
    if (!found && host && older) {
        PyErr_Clear();
        found = PyObject_GetAttrString(host, older);
    }
    Py_XDECREF(host);
    if (!found) PyErr_Clear();
    return found;
}

// Attributes as for any object with a __dict__; a coroutine function's markers, when not set
// otherwise, come from the host modules that read them, looked up only then: a module marks its
// coroutine functions at import, and importing asyncio for that would cost its every importer
// some ten milliseconds. Whoever asks for asyncio's marker has asyncio loaded already.
PyObject *func_getattro(PyObject *self, PyObject *name) {
    PyObject *found = PyObject_GenericGetAttr(self, name);
    // Only an AttributeError falls through to the marker lookup. Other errors and successful
    // lookups return as they are.
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    FunctionState *st = reinterpret_cast<FunctionObject *>(self)->state;
    // The AttributeError stays set.
    if (!st || !st->coroutine || !PyUnicode_Check(name)) return nullptr;
    // The original AttributeError is saved because `coroutine_marker` clears errors, and it is
    // restored when no marker is found.
    nb::object missing = host::fetch_error();
    found = coroutine_marker(name);
    if (!found) host::restore_error(missing);
    return found;
}

PyGetSetDef func_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef func_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// tp_call goes through PyVectorcall_Call, so callers that don't use vectorcall also reach
// `func_vectorcall`.
PyType_Slot func_slots[] = {
    {Py_tp_new, (void *) refuse_new},
    {Py_tp_dealloc, (void *) func_dealloc},
    {Py_tp_traverse, (void *) func_traverse},
    {Py_tp_clear, (void *) func_clear},
    {Py_tp_call, (void *) PyVectorcall_Call},
    {Py_tp_descr_get, (void *) func_descr_get},
    {Py_tp_repr, (void *) func_repr},
    {Py_tp_getattro, (void *) func_getattro},
    {Py_tp_getset, (void *) func_getset},
    {Py_tp_members, (void *) func_members},
    {Py_tp_doc, (void *) "A function whose body is native code."},
    {0, nullptr}};

// Method-descriptor behaviour: `obj.method()` calls the function with `obj` first, without a
// bound method in between, as for a Python function.
PyType_Spec func_spec = {
    "orvex_cloud._bridge.NativeFunction", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    func_slots};

}  // namespace

PyType_Spec *function_spec() noexcept { return &func_spec; }

// dict, weakreflist and state are set before any step that can throw. If one does, `result` runs
// `func_dealloc`, which then reads initialised fields.
nb::object make(std::unique_ptr<Body> body, SignaturePtr sig, const Names &names) {
    auto *tp = reinterpret_cast<PyTypeObject *>(types::function().ptr());
    auto *obj = reinterpret_cast<FunctionObject *>(tp->tp_alloc(tp, 0));
    if (!obj) throw nb::python_error();
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(obj));
    obj->dict = nullptr;
    obj->weakreflist = nullptr;
    obj->state = new FunctionState{std::move(body), std::move(sig)};
    obj->vectorcall = func_vectorcall;
    // The module name is `names.module` when given, otherwise the `__name__` of the module in the
    // Body's Ctx.
    nb::object module = names.module ? nb::object(nb::str(names.module))
                                     : obj->state->body->ctx.mod.attr(ORVEX_STR("__name__"));
    Body &body_ref = *obj->state->body;
    // The name and qualname are kept on the Body and also set as attributes. Without a qualname,
    // the plain name serves.
    body_ref.name = nb::str(names.name);
    body_ref.qualname = nb::str(names.qualname ? names.qualname : names.name);
    result.attr(ORVEX_STR("__name__")) = body_ref.name;
    result.attr(ORVEX_STR("__qualname__")) = body_ref.qualname;
    result.attr(ORVEX_STR("__module__")) = module;
    result.attr(ORVEX_STR("__doc__")) = names.doc ? nb::object(nb::str(names.doc)) : nb::none();
    const std::string &text = obj->state->sig->text();
    // `__text_signature__` carries the Signature's rendered text, e.g. "(a, b=1, *, c)".
    result.attr(ORVEX_STR("__text_signature__")) = nb::str(text.data(), text.size());
    return result;
}

// Matches the exact type, not subclasses. Returns null for other objects and for functions whose
// Body was cleared.
Body *body_of(nb::handle fn) noexcept {
    if (!fn.is_valid() || Py_TYPE(fn.ptr()) != reinterpret_cast<PyTypeObject *>(types::function().ptr()))
        return nullptr;
    FunctionState *st = reinterpret_cast<FunctionObject *>(fn.ptr())->state;
    return st ? st->body.get() : nullptr;
}

// For this type only the flag is set, and `func_getattro` then supplies the markers on demand. Any
// other object gets asyncio's `_is_coroutine` attribute and `inspect.markcoroutinefunction`, each
// where it exists.
void mark_coroutine_function(nb::handle fn) {
    if (Py_TYPE(fn.ptr()) == reinterpret_cast<PyTypeObject *>(types::function().ptr())) {
        if (FunctionState *st = reinterpret_cast<FunctionObject *>(fn.ptr())->state) {
            st->coroutine = true;  // its markers are read through func_getattro
            return;
        }
    }
    nb::object coroutines = host::import_module("asyncio.coroutines");
    nb::object marker = host::getattr_or(coroutines, ORVEX_STR("_is_coroutine"), nb::none());
    if (!marker.is_none()) fn.attr(ORVEX_STR("_is_coroutine")) = marker;
    nb::object inspect = host::import_module("inspect");
    nb::object mark = host::getattr_or(inspect, ORVEX_STR("markcoroutinefunction"), nb::none());
    if (!mark.is_none()) mark(fn);
}

// ---- calling ---------------------------------------------------------------------------------

namespace {

// Calls with up to twelve arguments, counting `first`, use the inline array.
constexpr size_t kInlineCall = 12;

// Arguments laid out with one free slot in front, so a bound method can be called without
// copying them (PY_VECTORCALL_ARGUMENTS_OFFSET).
struct CallArgs {
    PyObject *inline_[kInlineCall + 1];
    std::unique_ptr<PyObject *[]> heap;
    PyObject **slots;
    size_t nargs;
    size_t nkw;

    // `kwnames` names the last nkw entries of `args`. With args {a, b, c} and kwnames ("x",),
    // nargs is 2 and c is the value of x. When `first` is valid it takes slot 1, ahead of `args`.
    CallArgs(nb::handle first, std::initializer_list<nb::handle> args, nb::handle kwnames) {
        nkw = kwnames.is_valid() ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
        size_t total = args.size() + (first.is_valid() ? 1 : 0);
        if (nkw > args.size()) throw std::logic_error("more keyword names than arguments");
        slots = inline_;
        // Slot 0 is never written. The offset flag lets the callee use it, for example to prepend
        // a bound method's self.
        if (total + 1 > kInlineCall + 1) {
            heap.reset(new PyObject *[total + 1]);
            slots = heap.get();
        }
        size_t i = 1;
        if (first.is_valid()) slots[i++] = first.ptr();
        for (nb::handle a : args) slots[i++] = a.ptr();
        nargs = total - nkw;
    }
    PyObject *const *args() const { return slots + 1; }
    size_t nargsf() const { return nargs | PY_VECTORCALL_ARGUMENTS_OFFSET; }
};

nb::object checked(PyObject *r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

// Instances of the native type are called through `func_vectorcall` directly, skipping the generic
// dispatch.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle kwnames) {
    CallArgs a(nb::handle(), args, kwnames);
    PyObject *kw = a.nkw ? kwnames.ptr() : nullptr;
    if (Py_TYPE(fn.ptr()) == reinterpret_cast<PyTypeObject *>(types::function().ptr()))
        return checked(func_vectorcall(fn.ptr(), a.args(), a.nargsf(), kw));
    return checked(PyObject_Vectorcall(fn.ptr(), a.args(), a.nargsf(), kw));
}

// The names are interned once. `refs_` stays empty until `remember`.
OwnFunctions::OwnFunctions(std::initializer_list<const char *> names) {
    for (const char *name : names) names_.push_back(nb::steal(host::intern_or_die(name)));
    refs_.resize(names_.size());
}

// Keeps a weak reference to each function the module currently holds under these names.
void OwnFunctions::remember(const host::Module &m) {
    for (size_t i = 0; i < names_.size(); ++i) {
        nb::object fn = m.attr(names_[i]);
        PyObject *ref = PyWeakref_NewRef(fn.ptr(), nullptr);
        if (!ref) throw nb::python_error();
        refs_[i] = nb::steal(ref);
    }
}

// Returns the module's current attribute, and whether it is still the function `remember` saw.
// This is false when nothing was remembered or the attribute has since been replaced.
OwnFunctions::Function OwnFunctions::get(const host::Module &m, size_t which) const {
    nb::object fn = m.attr(names_.at(which));
    const nb::object &ref = refs_[which];
    if (!ref.is_valid()) return {fn, false};
    // A dead reference yields nothing (or None), never a function.
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *target = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &target) < 0) throw nb::python_error();
    Py_XDECREF(target);  // only compared, while `fn` keeps it alive
    return {fn, target == fn.ptr()};
#else
    return {fn, PyWeakref_GET_OBJECT(ref.ptr()) == fn.ptr()};
#endif
}

// `obj` occupies `args()[0]`, and PyObject_VectorcallMethod takes it as self. `nargs` counts it
// among the positional arguments.
nb::object call_method(nb::handle obj, nb::handle name, std::initializer_list<nb::handle> args,
                       nb::handle kwnames) {
    CallArgs a(obj, args, kwnames);
    PyObject *kw = a.nkw ? kwnames.ptr() : nullptr;
    return checked(PyObject_VectorcallMethod(name.ptr(), const_cast<PyObject **>(a.args()), a.nargsf(), kw));
}

}  // namespace orvex::fn
