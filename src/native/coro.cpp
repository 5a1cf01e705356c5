#include "coro.hpp"

#include "types.hpp"

#include <structmember.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

namespace orvex::coro {

namespace {

constexpr const char *kBridgeModule = "orvex_cloud._bridge";
// The bridge module's capsule holding its types, and the capsule's name.
constexpr const char *kTypesAttr = "_types";
constexpr const char *kTypesCapsule = "orvex_cloud._bridge._types";

// ---------------------------------------------------------------------------------------------
// NativeCoroutine
// ---------------------------------------------------------------------------------------------

struct CoroutineState {
    Task task;
    Task::Handle current;  // the innermost frame: `task`'s, or an operation it awaits in place
    nb::object delegate;   // iterator of the awaitable the innermost frame waits on
    nb::object name;
    nb::object qualname;
    bool started = false;
    bool running = false;
    bool finished = false;
};

struct CoroutineObject {
    PyObject_HEAD
    CoroutineState *state;  // in `storage` while the object lives; null once it is released
    PyObject *weakreflist;
    alignas(CoroutineState) unsigned char storage[sizeof(CoroutineState)];
};

// Instances are made by make_coroutine / make_function only: one made from Python would have no
// state behind it.
PyObject *refuse_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

enum class Outcome { Yielded, Returned, Raised };

struct Step {
    Outcome kind;
    nb::object value;  // yielded value, return value or exception instance
};

CoroutineState &state_of(PyObject *self) { return *reinterpret_cast<CoroutineObject *>(self)->state; }

// The result of a call into an iterator protocol function that returned `r`.
Step iteration_result(PyObject *r) {
    if (r) return {Outcome::Yielded, nb::steal(r)};
    if (!PyErr_Occurred()) return {Outcome::Returned, nb::none()};
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        nb::object stop = host::fetch_error();
        PyObject *value = PyObject_GetAttrString(stop.ptr(), "value");
        if (!value) return {Outcome::Raised, host::fetch_error()};
        return {Outcome::Returned, nb::steal(value)};
    }
    return {Outcome::Raised, host::fetch_error()};
}

Step send_to(nb::handle iterator, nb::handle value) {
#if PY_VERSION_HEX >= 0x030A0000
    // PyIter_Send returns a generator's or coroutine's result without raising StopIteration.
    PyObject *out = nullptr;
    switch (PyIter_Send(iterator.ptr(), value.ptr(), &out)) {
        case PYGEN_NEXT: return {Outcome::Yielded, nb::steal(out)};
        case PYGEN_RETURN: return {Outcome::Returned, nb::steal(out)};
        default: return {Outcome::Raised, host::fetch_error()};
    }
#else
    if (PyGen_Check(iterator.ptr()) || PyCoro_CheckExact(iterator.ptr()))
        return iteration_result(_PyGen_Send(reinterpret_cast<PyGenObject *>(iterator.ptr()), value.ptr()));
    iternextfunc next = Py_TYPE(iterator.ptr())->tp_iternext;
    if (value.is_none() && next) return iteration_result(next(iterator.ptr()));
    return iteration_result(PyObject_CallMethod(iterator.ptr(), "send", "O", value.ptr()));
#endif
}

// Whether a generator's code is flagged as awaitable (types.coroutine), read as the
// interpreter reads it where the host exposes the code object directly.
bool iterable_coroutine(nb::handle gen) {
#if PY_VERSION_HEX >= 0x030D0000
    nb::object code =
        nb::steal(reinterpret_cast<PyObject *>(PyGen_GetCode(reinterpret_cast<PyGenObject *>(gen.ptr()))));
    return code.is_valid() &&
           (reinterpret_cast<PyCodeObject *>(code.ptr())->co_flags & CO_ITERABLE_COROUTINE);
#elif PY_VERSION_HEX < 0x030C0000
    PyObject *code = reinterpret_cast<PyObject *>(reinterpret_cast<PyGenObject *>(gen.ptr())->gi_code);
    return code && PyCode_Check(code) &&
           (reinterpret_cast<PyCodeObject *>(code)->co_flags & CO_ITERABLE_COROUTINE);
#else
    nb::object code = gen.attr(ORVEX_STR("gi_code"));
    return PyCode_Check(code.ptr()) &&
           (reinterpret_cast<PyCodeObject *>(code.ptr())->co_flags & CO_ITERABLE_COROUTINE);
#endif
}

// The iterator behind `await obj`, with the interpreter's error texts.
nb::object awaitable_iterator(nb::handle obj) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    // A coroutine is driven directly, as the interpreter's `await` does: no wrapper per await.
    if (PyCoro_CheckExact(obj.ptr())) return nb::borrow(obj);
    unaryfunc await_slot = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!await_slot) {
        // Generators decorated with types.coroutine are awaitable as they are.
        if (PyGen_CheckExact(obj.ptr()) && iterable_coroutine(obj)) return nb::borrow(obj);
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        throw nb::python_error();
    }
    PyObject *it = await_slot(obj.ptr());
    if (!it) throw nb::python_error();
    nb::object iterator = nb::steal(it);
    if (PyCoro_CheckExact(it)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw nb::python_error();
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        throw nb::python_error();
    }
    return iterator;
}

void finish(CoroutineState &s) {
    s.finished = true;
    s.delegate = nb::object();
    s.current = {};
    s.task.reset();
}

// The error that leaves a coroutine for `exc` raised in it: a StopIteration would end the
// awaiting task silently, so it becomes RuntimeError, chained to it.
nb::object escaping(nb::object exc) {
    if (!PyErr_GivenExceptionMatches(exc.ptr(), PyExc_StopIteration)) return exc;
    PyObject *err = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
    if (!err) return host::fetch_error();
    nb::object chained = nb::steal(err);
    PyException_SetCause(chained.ptr(), nb::borrow(exc).release().ptr());
    PyException_SetContext(chained.ptr(), exc.release().ptr());
    return chained;
}

bool is_generator_exit(nb::handle exc) {
    return exc.is_valid() && PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit);
}

// Runs the coroutine until it yields, returns or raises. Exactly one of `sent` / `thrown`
// is meaningful (`thrown` wins when valid).
Step advance(CoroutineState &s, nb::object sent, nb::object thrown) {
    // A chain of coroutines awaiting one another recurses on the C stack, one level per
    // coroutine: counted as the interpreter counts a coroutine frame. Past the limit the
    // coroutine ends with RecursionError without running its handlers, as a Python one does.
    if (Py_EnterRecursiveCall("")) {
        s.started = true;
        finish(s);
        return {Outcome::Raised, host::fetch_error()};
    }
    struct Running {
        CoroutineState &s;
        explicit Running(CoroutineState &s) : s(s) { s.running = true; }
        ~Running() {
            s.running = false;
            Py_LeaveRecursiveCall();
        }
    } running(s);

    for (;;) {
        if (s.delegate.is_valid()) {
            nb::object delegate = s.delegate;
            std::optional<Step> step;
            if (thrown.is_valid()) {
                if (is_generator_exit(thrown)) {
                    // As `yield from`: close the inner iterator, then raise in the frame.
                    s.delegate = nb::object();
                    PyObject *close = PyObject_GetAttrString(delegate.ptr(), "close");
                    if (close) {
                        nb::object close_fn = nb::steal(close);
                        nb::object r = nb::steal(PyObject_CallNoArgs(close_fn.ptr()));
                        if (!r.is_valid()) thrown = host::fetch_error();
                    } else {
                        PyErr_Clear();
                    }
                } else {
                    PyObject *throw_fn = PyObject_GetAttrString(delegate.ptr(), "throw");
                    if (throw_fn) {
                        nb::object fn = nb::steal(throw_fn);
                        step = iteration_result(PyObject_CallOneArg(fn.ptr(), thrown.ptr()));
                    } else {
                        PyErr_Clear();
                        s.delegate = nb::object();
                    }
                }
            } else {
                step = send_to(delegate, sent.is_valid() ? nb::handle(sent) : nb::none());
            }
            if (step) {
                if (step->kind == Outcome::Yielded) return std::move(*step);
                s.delegate = nb::object();
                if (step->kind == Outcome::Returned) {
                    sent = std::move(step->value);
                    thrown = nb::object();
                } else {
                    thrown = std::move(step->value);
                    sent = nb::object();
                }
            }
        }

        // Resume the innermost frame with the value or error; frames awaiting one another in
        // place then run in turn, until one waits on a Python awaitable or the outermost ends.
        Task::Handle frame = s.current;
        Promise *p = &frame.promise();
        p->sent = std::move(sent);
        p->thrown = std::move(thrown);
        sent = thrown = nb::object();
        s.started = true;
        for (;;) {
            frame.resume();
            if (frame.done()) {
                Promise *outer = p->outer;
                if (!outer) {
                    s.finished = true;
                    s.current = {};
                    Step done = p->error.is_valid()
                                    ? Step{Outcome::Raised, std::move(p->error)}
                                    : Step{
                                          Outcome::Returned,
                                          p->result.is_valid() ? std::move(p->result) : nb::none()};
                    s.task.reset();  // release the frame's references now, not at deallocation
                    return done;
                }
                // Back to the frame that awaited it, with its result or error; its own frame is
                // released now, as a finished coroutine's is.
                nb::object error = std::move(p->error), result = std::move(p->result);
                frame = Task::Handle::from_promise(*outer);
                s.current = frame;
                outer->inner.reset();
                p = outer;
                if (error.is_valid())
                    p->thrown = escaping(std::move(error));
                else
                    p->sent = result.is_valid() ? std::move(result) : nb::none();
                continue;
            }
            if (!p->awaiting.is_valid() && p->inner) {
                // Awaits a native operation in place: its first resume starts it.
                Promise &inner = p->inner.handle().promise();
                inner.outer = p;
                frame = p->inner.handle();
                s.current = frame;
                p = &inner;
                continue;
            }
            break;
        }

        nb::object awaitable = std::move(p->awaiting);
        p->awaiting = nb::object();
        if (!awaitable.is_valid()) {
            // `co_await` on an operation already awaited (a moved-from Task): a bug of the caller.
            thrown = host::fetch_error();
            if (!thrown.is_valid()) {
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
                thrown = host::fetch_error();
            }
            continue;
        }
        try {
            s.delegate = awaitable_iterator(awaitable);
            sent = nb::none();
        } catch (nb::python_error &) {
            // Raised at the co_await site, as the interpreter does for a bad await.
            thrown = host::caught();
        }
    }
}

// Turns a step into the iterator-protocol result: the yielded value, or NULL with
// StopIteration(value) or the raised exception pending.
PyObject *deliver(Step step) {
    switch (step.kind) {
        case Outcome::Yielded: return step.value.release().ptr();
        case Outcome::Returned: {
            PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, step.value.ptr());
            if (!stop) return nullptr;
            nb::object exc = nb::steal(stop);
            host::restore_error(exc);
            return nullptr;
        }
        case Outcome::Raised: host::restore_error(escaping(std::move(step.value))); return nullptr;
    }
    return nullptr;
}

template <typename F>
PyObject *guarded(F &&f) noexcept {
    try {
        return f();
    } catch (...) {
        host::set_error_from_current_exception();
        return nullptr;
    }
}

bool check_not_running(CoroutineState &s) {
    if (s.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

// The checks send, __next__ and am_send share; false with the error set.
bool may_send(CoroutineState &s, PyObject *value) {
    if (!check_not_running(s)) return false;
    if (s.finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    if (!s.started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return false;
    }
    return true;
}

PyObject *coro_send_impl(PyObject *self, PyObject *value) {
    return guarded([&]() -> PyObject * {
        CoroutineState &s = state_of(self);
        if (!may_send(s, value)) return nullptr;
        return deliver(advance(s, nb::borrow(value), nb::object()));
    });
}

PyObject *coro_send(PyObject *self, PyObject *value) { return coro_send_impl(self, value); }

PyObject *coro_iternext(PyObject *self) { return coro_send_impl(self, Py_None); }

#if PY_VERSION_HEX >= 0x030A0000
// am_send: lets an awaiting task or coroutine take our result without a StopIteration object.
PySendResult coro_am_send(PyObject *self, PyObject *value, PyObject **out) {
    *out = nullptr;
    try {
        CoroutineState &s = state_of(self);
        if (!may_send(s, value)) return PYGEN_ERROR;
        Step step = advance(s, nb::borrow(value), nb::object());
        if (step.kind == Outcome::Yielded) {
            *out = step.value.release().ptr();
            return PYGEN_NEXT;
        }
        if (step.kind == Outcome::Returned) {
            *out = step.value.release().ptr();
            return PYGEN_RETURN;
        }
        deliver(std::move(step));  // sets the error, with the StopIteration rule
        return PYGEN_ERROR;
    } catch (...) {
        host::set_error_from_current_exception();
        return PYGEN_ERROR;
    }
}
#endif

// The exception instance for throw(type[, value[, traceback]]), as generators accept it.
nb::object exception_for_throw(PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        throw nb::python_error();
    }
    nb::handle typ = args[0];
    nb::handle val = nargs > 1 ? nb::handle(args[1]) : nb::none();
    nb::handle tb = nargs > 2 ? nb::handle(args[2]) : nb::none();
    if (!tb.is_none() && !PyTraceBack_Check(tb.ptr())) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        throw nb::python_error();
    }
    nb::object exc;
    if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw nb::python_error();
        }
        exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ.ptr())) {
        // Normalised as the interpreter does: a value whose class is a subclass is used as it is.
        int is_subclass = 0;
        if (PyExceptionInstance_Check(val.ptr())) {
            is_subclass = PyObject_IsSubclass((PyObject *) Py_TYPE(val.ptr()), typ.ptr());
            if (is_subclass < 0) throw nb::python_error();
        }
        if (is_subclass) {
            exc = nb::borrow(val);
        } else {
            PyObject *made = val.is_none()              ? PyObject_CallNoArgs(typ.ptr())
                             : PyTuple_Check(val.ptr()) ? PyObject_Call(typ.ptr(), val.ptr(), nullptr)
                                                        : PyObject_CallOneArg(typ.ptr(), val.ptr());
            if (!made) throw nb::python_error();
            exc = nb::steal(made);
            if (!PyExceptionInstance_Check(made)) {
                PyErr_Format(PyExc_TypeError,
                             "calling %R should have returned an instance of BaseException, not %s",
                             typ.ptr(), Py_TYPE(made)->tp_name);
                throw nb::python_error();
            }
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
    return exc;
}

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject * {
        CoroutineState &s = state_of(self);
        nb::object exc = exception_for_throw(args, nargs);
        if (!check_not_running(s)) return nullptr;
        if (s.finished || !s.started) {
            // Nothing ran (or nothing is left to run): the exception comes straight back.
            finish(s);
            host::restore_error(exc);
            return nullptr;
        }
        return deliver(advance(s, nb::object(), exc));
    });
}

PyObject *coro_close(PyObject *self, PyObject *) {
    return guarded([&]() -> PyObject * {
        CoroutineState &s = state_of(self);
        if (!check_not_running(s)) return nullptr;
        if (s.finished || !s.started) {
            finish(s);
            return nb::none().release().ptr();
        }
        nb::object exit = nb::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
        if (!exit.is_valid()) return nullptr;
        Step step = advance(s, nb::object(), exit);
        if (step.kind == Outcome::Yielded) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        }
        if (step.kind == Outcome::Raised &&
            !PyErr_GivenExceptionMatches(step.value.ptr(), PyExc_GeneratorExit) &&
            !PyErr_GivenExceptionMatches(step.value.ptr(), PyExc_StopIteration)) {
            host::restore_error(step.value);
            return nullptr;
        }
        return nb::none().release().ptr();
    });
}

PyObject *coro_await(PyObject *self) { return nb::borrow(self).release().ptr(); }

void coro_finalize(PyObject *self) {
    CoroutineState *s = reinterpret_cast<CoroutineObject *>(self)->state;
    if (!s || s->finished) return;
    nb::object saved = host::fetch_error();
    if (!s->started) {
        // Same warning as for an `async def` coroutine that nobody awaited.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", s->qualname.ptr()) <
            0)
            PyErr_WriteUnraisable(self);
        finish(*s);
    } else {
        nb::object r = nb::steal(coro_close(self, nullptr));
        if (!r.is_valid()) PyErr_WriteUnraisable(self);
    }
    if (saved.is_valid()) host::restore_error(saved);
}

int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    CoroutineState *s = reinterpret_cast<CoroutineObject *>(self)->state;
    Py_VISIT(Py_TYPE(self));
    if (s) {
        Py_VISIT(s->delegate.ptr());
        Py_VISIT(s->name.ptr());
        Py_VISIT(s->qualname.ptr());
        if (s->task) {
            if (int r = s->task.handle().promise().traverse(visit, arg)) return r;
        }
    }
    return 0;
}

// Reached only for garbage whose finaliser did not end the frame (a coroutine that ignored
// GeneratorExit): the frame is dropped as the interpreter clears an abandoned frame's locals.
int coro_clear(PyObject *self) {
    CoroutineState *s = reinterpret_cast<CoroutineObject *>(self)->state;
    if (s) {
        s->delegate = nb::object();
        if (!s->running) finish(*s);
    }
    return 0;
}

void coro_dealloc(PyObject *self) {
    auto *obj = reinterpret_cast<CoroutineObject *>(self);
    // As the interpreter's coroutines: weak references die before the cleanup runs, and the
    // object is tracked while it runs, so a cleanup that resurrects it leaves a valid object.
    PyObject_GC_UnTrack(self);
    if (obj->weakreflist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    if (CoroutineState *s = std::exchange(obj->state, nullptr)) s->~CoroutineState();
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *coro_repr(PyObject *self) {
    CoroutineState &s = state_of(self);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", s.qualname.ptr(), self);
}

PyObject *get_name(PyObject *self, void *) { return nb::borrow(state_of(self).name).release().ptr(); }
PyObject *get_qualname(PyObject *self, void *) { return nb::borrow(state_of(self).qualname).release().ptr(); }
int set_text(PyObject *value, nb::object &slot, const char *what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    slot = nb::borrow(value);
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) {
    return set_text(value, state_of(self).name, "__name__");
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(value, state_of(self).qualname, "__qualname__");
}
PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(state_of(self).running); }
PyObject *get_await(PyObject *self, void *) {
    CoroutineState &s = state_of(self);
    return (s.delegate.is_valid() ? nb::borrow(s.delegate) : nb::none()).release().ptr();
}
PyObject *get_none(PyObject *, void *) { return nb::none().release().ptr(); }
PyObject *get_suspended(PyObject *self, void *) {
    CoroutineState &s = state_of(self);
    return PyBool_FromLong(s.started && !s.finished && !s.running);
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction) coro_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction) (void (*)(void)) coro_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
     "value or raise StopIteration."},
    {"close", (PyCFunction) coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot coro_slots[] = {
    {Py_tp_new, (void *) refuse_new},
    {Py_tp_dealloc, (void *) coro_dealloc},
    {Py_tp_finalize, (void *) coro_finalize},
    {Py_tp_traverse, (void *) coro_traverse},
    {Py_tp_clear, (void *) coro_clear},
    {Py_tp_repr, (void *) coro_repr},
    {Py_tp_iter, (void *) PyObject_SelfIter},
    {Py_tp_iternext, (void *) coro_iternext},
    {Py_am_await, (void *) coro_await},
#if PY_VERSION_HEX >= 0x030A0000
    {Py_am_send, (void *) coro_am_send},
#endif
    {Py_tp_methods, (void *) coro_methods},
    {Py_tp_getset, (void *) coro_getset},
    {Py_tp_members, (void *) coro_members},
    {Py_tp_doc, (void *) "A coroutine whose body is native code."},
    {0, nullptr}};

PyType_Spec coro_spec = {
    "orvex_cloud._bridge.NativeCoroutine", sizeof(CoroutineObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE, coro_slots};

// The types every module allocates its instances from. They are found through a capsule, not
// the module's attributes: those can be rebound from Python, and instances are laid out for
// these types alone.
struct BridgeTypes {
    nb::object coroutine;
    nb::object function;
};

// Looked up once; the capsule is kept, so the types live as long as the interpreter.
const BridgeTypes &bridge_types() {
    static const BridgeTypes *types = [] {
        nb::object capsule = host::import_module(kBridgeModule).attr(kTypesAttr);
        void *pointer = PyCapsule_GetPointer(capsule.ptr(), kTypesCapsule);
        if (!pointer) throw nb::python_error();
        capsule.release();
        return static_cast<const BridgeTypes *>(pointer);
    }();
    return *types;
}

}  // namespace

}  // namespace orvex::coro

namespace orvex::types {
nanobind::handle coroutine() { return coro::bridge_types().coroutine; }
nanobind::handle function() { return coro::bridge_types().function; }
}  // namespace orvex::types

namespace orvex::coro {

void register_types(nb::module_ &m) {
    PyObject *coro_type = PyType_FromSpec(&coro_spec);
    if (!coro_type) throw nb::python_error();
    m.attr(ORVEX_STR("NativeCoroutine")) = nb::steal(coro_type);
    PyObject *func_type = PyType_FromSpec(fn::function_spec());
    if (!func_type) throw nb::python_error();
    m.attr(ORVEX_STR("NativeFunction")) = nb::steal(func_type);
    auto types = std::make_unique<BridgeTypes>(BridgeTypes{nb::borrow(coro_type), nb::borrow(func_type)});
    PyObject *capsule = PyCapsule_New(types.get(), kTypesCapsule, [](PyObject *capsule) {
        delete static_cast<BridgeTypes *>(PyCapsule_GetPointer(capsule, kTypesCapsule));
    });
    if (!capsule) throw nb::python_error();
    types.release();
    m.attr(kTypesAttr) = nb::steal(capsule);
    // Registered as well as structurally matched, so isinstance stays cheap and explicit.
    nb::object coroutine_type = m.attr("NativeCoroutine");
    host::import_module("collections.abc").attr("Coroutine").attr("register")(coroutine_type);
}

nb::object make_coroutine(Task task, const char *name, const char *qualname) {
    return make_coroutine(std::move(task), nb::str(name), nb::str(qualname));
}

nb::object make_coroutine(Task task, nb::handle name, nb::handle qualname) {
    auto *tp = reinterpret_cast<PyTypeObject *>(types::coroutine().ptr());
    auto *obj = reinterpret_cast<CoroutineObject *>(tp->tp_alloc(tp, 0));
    if (!obj) throw nb::python_error();
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(obj));
    obj->weakreflist = nullptr;
    Task::Handle root = task.handle();
    obj->state = new (obj->storage)
        CoroutineState{std::move(task), root, nb::object(), nb::borrow(name), nb::borrow(qualname)};
    return result;
}

// The run's result or error is kept in Locals while the close is awaited: the collector sees
// them (an error's traceback reaches frames, a result may reach anything).
Task closing(nb::object client, Task run) {
    Promise &frame = co_await this_frame;
    Local result(frame), error(frame);
    try {
        result = co_await std::move(run);
    } catch (...) {
        error = host::caught();
    }
    host::Failure close_failure;
    try {
        nb::object close = fn::call_method(client, ORVEX_STR("close"), {});
        co_await close;
    } catch (...) {
        close_failure.capture();
    }
    host::Failure failure;
    if (error.get().is_valid()) failure.set(std::move(error.value));
    co_return host::conclude(failure, close_failure, std::move(result.value));
}

nb::object close_after(nb::object client, Task run, const char *name, const char *qualname) {
    return make_coroutine(closing(std::move(client), std::move(run)), name, qualname);
}

int Promise::traverse(visitproc visit, void *arg) const {
    Py_VISIT(awaiting.ptr());
    Py_VISIT(sent.ptr());
    Py_VISIT(thrown.ptr());
    Py_VISIT(result.ptr());
    Py_VISIT(error.ptr());
    for (size_t i = 0; i < parameter_count; ++i) Py_VISIT(parameters[i]->ptr());
    for (const nb::object *p : more_parameters) Py_VISIT(p->ptr());
    for (const Local *l = locals; l; l = l->next_) Py_VISIT(l->value.ptr());
    for (const Task *t : tasks) {
        if (*t) {
            if (int r = t->handle().promise().traverse(visit, arg)) return r;
        }
    }
    if (inner) return inner.handle().promise().traverse(visit, arg);
    return 0;
}

// ---- fair share of a loop iteration ------------------------------------------------------------

namespace {

double seconds_now() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// A loop's share state, a list: [slice start, slice open, waiters (deque of futures), admitted
// in this slice, quota (how many waiters the next slice wakes), woken tasks sent back to the
// front of the line in this slice].
enum ShareSlot : Py_ssize_t { kSliceStart, kSliceOpen, kWaiters, kAdmitted, kQuota, kSentBack, kSlots };

// (The state is checked to be a list of kSlots items when it is taken: share_of.)
double slot_double(nb::handle state, ShareSlot slot) {
    double value = PyFloat_AsDouble(PyList_GET_ITEM(state.ptr(), slot));
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}
long long slot_int(nb::handle state, ShareSlot slot) {
    long long value = PyLong_AsLongLong(PyList_GET_ITEM(state.ptr(), slot));
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

void set_slot(nb::handle state, ShareSlot slot, PyObject *value) {
    if (!value || PyList_SetItem(state.ptr(), slot, value) < 0) throw nb::python_error();  // steals `value`
}
void set_double(nb::handle state, ShareSlot slot, double v) { set_slot(state, slot, PyFloat_FromDouble(v)); }
void set_int(nb::handle state, ShareSlot slot, long long v) { set_slot(state, slot, PyLong_FromLongLong(v)); }
void set_bool(nb::handle state, ShareSlot slot, bool v) {
    set_slot(state, slot, nb::bool_(v).release().ptr());
}

nb::object share_of(const host::Module &mod, nb::handle loop) {
    nb::object shares = host::getattr_or(mod.object(), ORVEX_STR("_loop_shares"), nb::none());
    if (shares.is_none()) {
        shares = host::import_from(ORVEX_STR("weakref"), ORVEX_STR("WeakKeyDictionary"))();
        mod.object().attr(ORVEX_STR("_loop_shares")) = shares;
    }
    nb::object state = host::mapping_get(shares, loop, nb::none());
    // Anything but the state this code made (the attribute is reachable from Python) is replaced.
    if (!PyList_CheckExact(state.ptr()) || PyList_GET_SIZE(state.ptr()) != kSlots) {
        state = nb::steal(PyList_New(kSlots));
        if (!state.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < kSlots; ++i) PyList_SET_ITEM(state.ptr(), i, nb::none().release().ptr());
        set_double(state, kSliceStart, 0.0);
        set_bool(state, kSliceOpen, false);
        set_slot(state, kWaiters,
                 host::import_from(ORVEX_STR("collections"), ORVEX_STR("deque"))().release().ptr());
        set_int(state, kAdmitted, 0);
        set_int(state, kQuota, 1);
        set_int(state, kSentBack, 0);
        shares[loop] = state;
    }
    return state;
}

void schedule_close(const host::Module &mod, nb::handle loop, nb::handle state);

// Runs after the work of one iteration: sizes the next slice from what fitted in this one, and
// wakes that many waiters, in the order they came. While waiters remain, the next iteration gets
// a slice (and a closing callback) of its own even if no task asks for one.
void close_slice(const host::Module &mod, nb::handle state) {
    if (PyList_GET_SIZE(state.ptr()) != kSlots) return;  // emptied from Python: nothing to close
    double now = seconds_now();
    double elapsed = now - slot_double(state, kSliceStart);
    long long admitted = slot_int(state, kAdmitted);
    long long quota = slot_int(state, kQuota);
    if (admitted > 0) {
        double fits = elapsed > 0 ? admitted * Turn::kSliceSeconds / elapsed : 2.0 * admitted + 1;
        quota = std::clamp<long long>(static_cast<long long>(fits), 1, 2 * admitted + 1);
        set_int(state, kQuota, quota);
    }
    set_int(state, kAdmitted, 0);
    nb::object waiters = nb::borrow(PyList_GET_ITEM(state.ptr(), kWaiters));
    for (long long woken = 0; woken < quota && nb::len(waiters) > 0;) {
        nb::object future = waiters.attr(ORVEX_STR("popleft"))();
        if (host::truthy(future.attr(ORVEX_STR("done"))())) continue;  // its task was cancelled
        future.attr(ORVEX_STR("set_result"))(nb::none());
        ++woken;
    }
    if (nb::len(waiters) > 0) {
        set_double(state, kSliceStart, now);
        set_bool(state, kSliceOpen, true);
        schedule_close(mod, host::import_from(ORVEX_STR("asyncio"), ORVEX_STR("get_running_loop"))(), state);
    } else {
        set_bool(state, kSliceOpen, false);
    }
}

// The state goes into the callback's closure state, where the collector sees it (it reaches the
// loop through its waiting futures, and the loop the callback).
void schedule_close(const host::Module &mod, nb::handle loop, nb::handle state) {
    static const fn::SignaturePtr signature =
        std::make_shared<const fn::Signature>("_close_slice", std::vector<fn::Decl>{});
    nb::object callback = fn::closure(mod, signature, "_close_slice", "_close_slice",
                                      "Closes the loop's slice of shared native work.", nb::borrow(state),
                                      [](const fn::Ctx &own) {
                                          close_slice(own.mod, own.state);
                                          return nb::none();
                                      });
    loop.attr(ORVEX_STR("call_soon"))(callback);
}

}  // namespace

nb::object Turn::wait(const host::Module &mod) {
    // Outside a running loop (a coroutine driven by hand) there is no iteration to share.
    nb::object loop = host::import_from(ORVEX_STR("asyncio"), ORVEX_STR("_get_running_loop"))();
    if (loop.is_none()) return nb::none();
    nb::object state = share_of(mod, loop);
    double now = seconds_now();
    // A slice left open for a second belongs to an iteration that never finished (the loop
    // stopped before its callback ran): start afresh.
    if (PyList_GET_ITEM(state.ptr(), kSliceOpen) != Py_True || now - slot_double(state, kSliceStart) > 1.0) {
        set_double(state, kSliceStart, now);
        set_bool(state, kSliceOpen, true);
        schedule_close(mod, loop, state);
    }
    nb::object waiters = nb::borrow(PyList_GET_ITEM(state.ptr(), kWaiters));
    bool in_time = now - slot_double(state, kSliceStart) < kSliceSeconds;
    long long admitted = slot_int(state, kAdmitted);
    // A woken task goes on while the slice lasts (and the first of a slice in any case, so that
    // every slice makes progress); a new one only when nobody is waiting.
    if (woken_ ? (in_time || admitted == 0) : (in_time && nb::len(waiters) == 0)) {
        woken_ = false;
        set_int(state, kAdmitted, admitted + 1);
        return nb::none();
    }
    nb::object future = loop.attr(ORVEX_STR("create_future"))();
    if (woken_) {
        // Woken when the slice was already used up (the tasks woken together cost more than the
        // last slice's): back to the front of the line, in the order they were woken.
        long long sent_back = slot_int(state, kSentBack);
        waiters.attr(ORVEX_STR("insert"))(nb::int_(sent_back), future);
        set_int(state, kSentBack, sent_back + 1);
    } else {
        waiters.attr(ORVEX_STR("append"))(future);
        woken_ = true;
    }
    return future;
}

}  // namespace orvex::coro
