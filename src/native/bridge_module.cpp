// The bridge module: owns the types of the coroutine bridge, created once per interpreter, and a
// few small native operations that exercise the shared pieces from Python in their own tests.
#include <nanobind/nanobind.h>

#include <string>

#include "classes.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "host.hpp"
#include "records.hpp"

namespace nb = nanobind;
namespace classes = orvex::classes;
namespace coro = orvex::coro;
namespace fn = orvex::fn;
namespace host = orvex::host;
using coro::Task;

namespace {

// Awaits the items one after another, never concurrently, and returns their results in input
// order. PySequence_List accepts any iterable, including a generator. If one await fails, the
// error propagates and later items are never awaited.
Task await_each(nb::object awaitables) {
    coro::Promise &frame = co_await coro::this_frame;
    // Both lists are held as Locals of this frame rather than as plain C++ objects across the
    // awaits.
    coro::Local items(frame, nb::steal(PySequence_List(awaitables.ptr())));
    // A non-iterable argument leaves a TypeError set, which is raised here.
    if (!items.get().is_valid()) throw nb::python_error();
    coro::Local results(frame, nb::steal(PyList_New(0)));
    if (!results.get().is_valid()) throw nb::python_error();
    // The list is our own copy: its size only changes here, never under the loop.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get().ptr()); ++i) {
        // The item is borrowed from the list, which keeps it alive for the whole await.
        nb::object value = co_await nb::borrow(PyList_GET_ITEM(items.get().ptr(), i));
        if (PyList_Append(results.get().ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    co_return results.value;
}

// Awaits first, then calls `then` with the result. agreet uses it to add its prefix after the base
// coroutine finishes.
Task await_then(nb::object awaitable, nb::object then) {
    nb::object result = co_await awaitable;
    co_return fn::call(then, {result});
}

// `then(await awaitable)` under `depth` native operations, each awaiting the next in place.
Task then_after(nb::object awaitable, nb::object then) {
    nb::object result = co_await awaitable;
    co_return fn::call(then, {result});
}

// Builds the chain from the top down. For example, depth 3 gives in_place(2), then in_place(1),
// then then_after. Each level awaits the one below it in place. The inner task is created before
// the try, so only errors from awaiting it reach the handler.
Task in_place(nb::object awaitable, nb::object then, Py_ssize_t depth, nb::object catching) {
    Task inner = depth > 1 ? in_place(awaitable, then, depth - 1, catching) : then_after(awaitable, then);
    nb::object caught_type;
    try {
        nb::object result = co_await std::move(inner);
        co_return result;
    } catch (nb::python_error &e) {
        // When catching is None, every error is rethrown. An error of another type is rethrown
        // too, so an outer level may still match it. With depth 2, catching ValueError and a
        // `then` that raises ValueError, the innermost level returns ("caught", ValueError) and
        // the outer level sees it as an ordinary result.
        if (catching.is_none() || !e.matches(catching)) throw;
        // Only the type is kept; the tuple is built after the handler has exited.
        caught_type = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(host::caught().ptr())));
    }
    co_return nb::make_tuple("caught", caught_type);
}

// Errors that do not match exc_type propagate. A matching one is returned as data in ("caught",
// exc) instead of being raised.
Task await_catching(nb::object awaitable, nb::object exc_type) {
    try {
        nb::object value = co_await awaitable;
        co_return nb::make_tuple("returned", value);
    } catch (nb::python_error &e) {
        if (!e.matches(exc_type)) throw;
        co_return nb::make_tuple("caught", host::caught());
    }
}

// A subclass of `base` whose methods call the base's through ctx.super(): the pattern of the
// drop-in classes built over another library's class.
nb::object make_subclass(const host::Module &mod, nb::handle base, const char *name, const char *qualname) {
    // `base` is the only base class. qualname is set separately so it can differ from the class
    // name.
    classes::ClassDef def{name, "A subclass made by the classes helper.", nb::make_tuple(base)};
    def.qualname = qualname;
    def.methods.push_back(fn::method("greet", "The base's greeting, marked native.", {"self", "who"},
                                     [](const fn::Ctx &ctx, nb::handle self, nb::handle who) {
                                         // The base's method runs through ctx.super(self). If the
                                         // base greets "x" with "hi x", the result is "native:hi
                                         // x".
                                         nb::object base_greeting =
                                             fn::call_method(ctx.super(self), ORVEX_STR("greet"), {who});
                                         return host::add(nb::str("native:"), base_greeting);
                                     }));
    def.methods.push_back(
        fn::method("agreet", "The base's asynchronous greeting, marked native.", {"self", "who"},
                   [](const fn::Ctx &ctx, nb::handle self, nb::handle who) {
                       // Nothing is awaited here. The base's awaitable and the prefix function go
                       // to await_then, and its Task is returned as the method's result.
                       nb::object awaited = fn::call_method(ctx.super(self), ORVEX_STR("agreet"), {who});
                       nb::object prefix =
                           nb::cpp_function([](nb::handle v) { return host::add(nb::str("native:"), v); });
                       return await_then(awaited, prefix);
                   }));
    def.methods.push_back(fn::method(
        "create", "A new instance of the class it is called on.", {"cls"},
        [](nb::handle cls) { return fn::call(cls, {}); }, fn::MethodKind::Class));
    def.methods.push_back(fn::method(
        "twice", "Twice the value.", {"value"}, [](nb::handle value) { return host::add(value, value); },
        fn::MethodKind::Static));
    def.methods.push_back(fn::method("same", "The value given.", {"self", "value"},
                                     [](nb::handle, nb::handle value) { return nb::borrow(value); }));
    // For a dataclass base: its generated __init__ calls this, which runs the base's own first.
    def.methods.push_back(fn::method(
        "__post_init__", "Run the base's __post_init__, then mark the instance.", {"self"},
        [](const fn::Ctx &ctx, nb::handle self) {
            nb::object parent = ctx.super(self);
            // A base without __post_init__ is skipped rather than raising AttributeError.
            nb::object base_post_init = host::getattr_or(parent, ORVEX_STR("__post_init__"), nb::none());
            if (!base_post_init.is_none()) fn::call(base_post_init, {});
            // The mark is set only after the base's hook has run, so a failure there leaves it
            // unset.
            if (PyObject_SetAttrString(self.ptr(), "native_post_init", Py_True) < 0) throw nb::python_error();
            return nb::none();
        }));
    nb::object cls = classes::make_class(mod, def);
    // agreet returns a Task instead of being declared async, so it is marked as a coroutine
    // function after the class exists.
    fn::mark_coroutine_function(nb::getattr(cls, "agreet"));
    return cls;
}

}  // namespace

NB_MODULE(_bridge, m) {
    m.doc() =
        "Shared native machinery of orvex_cloud: the coroutine and function types that native "
        "modules hand to Python, and small operations that exercise them in tests.";
    // The coroutine types are registered before any function that returns a Task is defined.
    coro::register_types(m);

    fn::def_async(m, "_await_each", "Await each awaitable in turn; return their results.", {"awaitables"},
                  [](nb::handle awaitables) { return await_each(nb::borrow(awaitables)); });
    fn::def_async(m, "_await_with_cleanup", "Await `awaitable`; on every exit await `cleanup.close()` first.",
                  {"awaitable", "cleanup"}, [](nb::handle awaitable, nb::handle cleanup) {
                      // The awaitable is wrapped in a native Task so close_after can run it and
                      // await cleanup.close() on every exit.
                      Task run = [](nb::object a) -> Task { co_return co_await a; }(nb::borrow(awaitable));
                      return coro::close_after(nb::borrow(cleanup), std::move(run), "_await_with_cleanup",
                                               "_await_with_cleanup");
                  });
    fn::def_async(
        m, "_await_in_place",
        "Return `then(await awaitable)`, run `depth` native operations deep, each awaiting the "
        "next in place; a level that sees an error of type `catching` returns ('caught', its type).",
        {"awaitable", "then", fn::opt("depth", nb::int_(1)), fn::opt("catching")},
        [](nb::handle awaitable, nb::handle then, nb::handle depth, nb::handle catching) {
            // A non-integer depth fails in the conversion. The range check caps native nesting at
            // 100 levels.
            Py_ssize_t levels = PyLong_AsSsize_t(depth.ptr());
            if (levels == -1 && PyErr_Occurred()) throw nb::python_error();
            if (levels < 0 || levels > 100)
                host::raise_new(nb::handle(PyExc_ValueError), "depth must be from 0 to 100");
            // Depth 0 skips in_place entirely, so `catching` has no effect and every error
            // propagates.
            if (levels == 0) return then_after(nb::borrow(awaitable), nb::borrow(then));
            return in_place(nb::borrow(awaitable), nb::borrow(then), levels, nb::borrow(catching));
        });
    fn::def_async(m, "_await_catching",
                  "Await `awaitable`; return ('returned', value) or ('caught', exc) for `exc_type`.",
                  {"awaitable", "exc_type"}, [](nb::handle awaitable, nb::handle exc_type) {
                      return await_catching(nb::borrow(awaitable), nb::borrow(exc_type));
                  });
    fn::def(m, "_close_after", "Call `run()`; on every exit call `resource.close()` first.",
            {"resource", "run"}, [](nb::handle resource, nb::handle run) {
                // The synchronous counterpart of _await_with_cleanup: resource.close() runs on
                // every exit from run().
                return host::close_after(resource, [&] { return fn::call(run, {}); });
            });
    fn::def(
        m, "_signature_probe", "Return the arguments as bound: (a, b, c, d).",
        {"a", "b", fn::pos_only, "c", fn::opt("d", 2.5), fn::kw_only, "e", fn::opt("f")},
        [](nb::handle a, nb::handle b, nb::handle c, nb::handle d, nb::handle e, nb::handle f) -> nb::object {
            // PyTuple_Pack returns a new reference, or NULL on failure, which is raised. steal
            // then takes ownership of it.
            PyObject *bound = PyTuple_Pack(6, a.ptr(), b.ptr(), c.ptr(), d.ptr(), e.ptr(), f.ptr());
            if (!bound) throw nb::python_error();
            return nb::steal(bound);
        });
    fn::def(m, "_collect_probe", "Return the arguments as bound: (a, b, args, c, d, kwargs).",
            {"a", fn::pos_only, "b", fn::var_args("args"), "c", fn::opt("d", nb::int_(1)),
             fn::var_kwargs("kwargs")},
            [](nb::handle a, nb::handle b, nb::handle args, nb::handle c, nb::handle d, nb::handle kwargs) {
                return nb::make_tuple(a, b, args, c, d, kwargs);
            });
    fn::def(m, "_setting", "The settings rule: explicit value, else environment variable, else fallback.",
            {"explicit", "env_name", "fallback"},
            [](nb::handle explicit_value, nb::handle env_name, nb::handle fallback) {
                // A non-string env_name fails in the cast before any lookup.
                return host::setting(explicit_value, nb::cast<std::string>(env_name).c_str(), fallback);
            });
    fn::def(m, "_environ_get", "environ.get(name[, default]) as native modules read their os.environ.",
            {"environ", "name", fn::var_args("default")},
            [](nb::handle environ, nb::handle name, nb::handle rest) -> nb::object {
                // `rest` holds the optional default. The error counts the two fixed arguments as
                // well, so passing two defaults reports "got 4".
                Py_ssize_t given = PyTuple_GET_SIZE(rest.ptr());
                if (given > 1) {
                    PyErr_Format(PyExc_TypeError, "_environ_get expected at most 3 arguments, got %zd",
                                 given + 2);
                    throw nb::python_error();
                }
                // With no default given, an empty handle is passed instead of None.
                return host::environ_get(environ, name,
                                         given ? nb::handle(PyTuple_GET_ITEM(rest.ptr(), 0)) : nb::handle());
            });
    fn::def(m, "_warn", "warnings.warn(message, category, stacklevel) from native code.",
            {"category", "message", fn::opt("stacklevel", nb::int_(1))},
            [](nb::handle category, nb::handle message, nb::handle stacklevel) -> nb::object {
                // message must convert to a string and stacklevel to an int; otherwise the cast
                // fails before warning.
                host::warn(category, nb::cast<std::string>(message).c_str(), nb::cast<int>(stacklevel));
                return nb::none();
            });
    fn::def(m, "_subclass", "A subclass of `base` with native methods that call the base's through super().",
            {"base", "name", fn::opt("qualname")},
            [](const fn::Ctx &ctx, nb::handle base, nb::handle name, nb::handle qualname) {
                std::string n = nb::cast<std::string>(name);
                // Without a qualname, the name is used for both.
                std::string q = qualname.is_none() ? n : nb::cast<std::string>(qualname);
                return make_subclass(ctx.mod, base, n.c_str(), q.c_str());
            });
    fn::def(
        m, "_record",
        "Build a record class whose first field is required, the rest default to None, and "
        "whose last field is left out of the representation.",
        {"name", "field_names", fn::opt("frozen", false), fn::opt("bases")},
        [](const fn::Ctx &ctx, nb::handle name, nb::handle field_names, nb::handle frozen, nb::handle bases) {
            std::vector<orvex::records::Field> fields;
            std::vector<std::string> names;
            // All names are copied before any field takes c_str(), so the vector never grows while
            // those pointers are in use.
            for (nb::handle f : field_names) names.push_back(nb::cast<std::string>(f));
            nb::object any = host::import_module("typing").attr("Any");
            // With names ["a", "b", "c"], a has no default and is required, b and c default to
            // None, and c has its flag false, which leaves it out of the representation.
            for (size_t i = 0; i < names.size(); ++i)
                fields.push_back(
                    {names[i].c_str(), any, i == 0 ? nb::object() : nb::object(nb::none()),
                     i + 1 < names.size()});
            auto values = fn::method("values", "Field values in order.", {"self"}, [](nb::handle self) {
                nb::object dataclasses = host::import_module("dataclasses");
                nb::list out;
                // dataclasses.fields returns the record's fields in declaration order, so the
                // values come out in the same order.
                for (nb::handle f : dataclasses.attr("fields")(self))
                    out.append(nb::getattr(self, f.attr("name")));
                return out;
            });
            // The name string must outlive make_record, because c_str() points into it.
            std::string record_name = nb::cast<std::string>(name);
            return orvex::records::make_record(
                ctx.mod, record_name.c_str(), "A record made by the records helper.", fields, {values},
                host::truthy(frozen), nb::handle(), bases.is_none() ? nb::handle() : bases);
        });
}
