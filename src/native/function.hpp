// Native function objects: module functions, closures (handlers) and methods whose C++ body is
// called straight from the host's vectorcall slot.
//
// A function is declared once, as a `Signature`: its parameters (names, kinds, default values).
// The same declaration parses the call's arguments (with the interpreter's own error texts) and
// gives `__text_signature__`, so what `inspect.signature` shows is what the parser accepts.
//
//   fn::def(m, "build", "Build the body.", {"request", fn::kw_only, fn::opt("signing_key")},
//           [](const fn::Ctx &ctx, nb::handle request, nb::handle signing_key) -> nb::object {...});
//
// A body receives every parameter as a borrowed handle, in declaration order, with defaults
// filled in; it may take a leading `const fn::Ctx &` (the module it belongs to, the class that
// defines it, and any state the closure holds, all visible to the garbage collector).
//
// The function type has method-descriptor behaviour (`obj.m()` creates no bound method) and a
// `__dict__`, so it behaves like a Python function for introspection and monkeypatching.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "host.hpp"

namespace orvex::fn {

namespace nb = nanobind;

// ---- declarations ----------------------------------------------------------------------------

enum class Kind : uint8_t { PositionalOnly, PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

// One item of a declaration: a required parameter ("name"), an optional one (`opt`), a
// marker: `kw_only` (the `*` of a def) or `pos_only` (the `/`, after the parameters it closes),
// or a collector: `var_args("args")` (`*args`: a tuple; the parameters after it are keyword-only)
// and `var_kwargs("kwargs")` (`**kwargs`: a new dict, last).
struct Decl {
    enum class What : uint8_t { Param, KwOnlyMarker, PosOnlyMarker, VarArgs, VarKwargs } what = What::Param;
    const char *name = nullptr;
    nb::object default_;  // invalid: required

    Decl(const char *required) : name(required) {}  // NOLINT: the plain name is the usual case
    Decl(const char *optional, nb::object fallback) : name(optional), default_(std::move(fallback)) {}
    explicit Decl(What marker) : what(marker) {}
    Decl(What collector, const char *collector_name) : what(collector), name(collector_name) {}
};

inline Decl var_args(const char *name) { return Decl(Decl::What::VarArgs, name); }
inline Decl var_kwargs(const char *name) { return Decl(Decl::What::VarKwargs, name); }

// An optional parameter; None unless a default is given.
Decl opt(const char *name, nb::object fallback = nb::none());
Decl opt(const char *name, double fallback);
Decl opt(const char *name, bool fallback);

extern const Decl kw_only;
extern const Decl pos_only;

class Signature {
public:
    // `display` names the function in argument errors ("name()" or "Outer.<locals>.name()").
    Signature(std::string display, std::initializer_list<Decl> decls)
        : Signature(std::move(display), std::vector<Decl>(decls)) {}
    Signature(std::string display, const std::vector<Decl> &decls);

    size_t size() const noexcept { return names_.size(); }
    // True when every parameter may be given by position (a call may then skip parsing).
    bool all_positional() const noexcept { return positional_ == names_.size(); }
    const std::string &text() const noexcept { return text_; }
    const std::string &display() const noexcept { return display_; }

    // Maps a vectorcall's arguments onto the parameters: `out` (size() slots) receives
    // borrowed references, defaults included. False with the host's TypeError set on a bad call.
    // The tuple and dict of `*args` / `**kwargs` are made here and held in `collected` (two
    // slots, needed when the signature has collectors), which must outlive the use of `out`.
    bool parse(PyObject *const *args, size_t nargsf, PyObject *kwnames, PyObject **out,
               nb::object *collected = nullptr) const;
    bool has_collectors() const noexcept { return var_args_ >= 0 || var_kwargs_ >= 0; }

private:
    Py_ssize_t index_of(PyObject *keyword) const;
    [[noreturn]] void raise_missing(PyObject **out, bool keyword_only) const;

    std::string display_;
    std::string text_;
    std::vector<nb::object> names_;     // interned
    std::vector<nb::object> defaults_;  // invalid where required
    std::vector<Kind> kinds_;
    size_t positional_ = 0;  // parameters that may be given by position
    size_t positional_only_ = 0;
    size_t required_positional_ = 0;  // leading positional parameters without default
    Py_ssize_t var_args_ = -1;        // slot of *args, if any
    Py_ssize_t var_kwargs_ = -1;      // slot of **kwargs, if any
};
using SignaturePtr = std::shared_ptr<const Signature>;

// ---- what a body sees ------------------------------------------------------------------------

struct Ctx {
    host::Module mod;  // the module the function belongs to
    nb::object cls;    // the class whose namespace defines the method (invalid otherwise)
    nb::object state;  // state a closure holds (invalid when none)

    // super(cls, self_or_cls): bound to the defining class, never type(self), as the
    // zero-argument super() of a method defined in `cls`.
    nb::object super(nb::handle self_or_cls) const;
};

// The type-erased body of a function object.
class Body {
public:
    explicit Body(Ctx ctx) : ctx(std::move(ctx)) {}
    // The function's own __name__ and __qualname__ as made (an asynchronous function names the
    // coroutines it returns with them).
    nb::object name, qualname;
    virtual ~Body() = default;
    // `args`: exactly the signature's size, borrowed, never NULL. New reference or NULL.
    virtual PyObject *call(PyObject *const *args) noexcept = 0;
    Ctx ctx;
};

namespace detail {

template <typename T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> {
    static constexpr size_t arity = sizeof...(A);
    using first = std::tuple_element_t<0, std::tuple<A..., void>>;
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
    static constexpr size_t arity = sizeof...(A);
    using first = std::tuple_element_t<0, std::tuple<A..., void>>;
    using args = std::tuple<A...>;
};

// What a body returns, as a new reference: an object as it is, a C++ value cast to Python.
// (A native coroutine's frame, coro::Task, has its own overload in coro.hpp, found by argument
// lookup: it becomes a coroutine named after the function.)
template <typename R>
PyObject *to_result(const Body &, R &&r) {
    if constexpr (std::is_base_of_v<nb::handle, std::decay_t<R>>)
        return nb::object(std::forward<R>(r)).release().ptr();
    else
        return nb::cast(std::forward<R>(r)).release().ptr();
}

// A parameter as the body declares it: a borrowed handle, or a new reference.
template <typename T>
auto as_parameter(PyObject *p) {
    if constexpr (std::is_same_v<std::decay_t<T>, nb::object>)
        return nb::borrow(p);
    else
        return nb::handle(p);
}

template <typename F>
constexpr bool takes_ctx = std::is_same_v<std::decay_t<typename callable_traits<F>::first>, Ctx>;

template <typename F>
constexpr size_t parameter_count = callable_traits<F>::arity - (takes_ctx<F> ? 1 : 0);

template <typename F>
class LambdaBody final : public Body {
public:
    LambdaBody(Ctx ctx, F f) : Body(std::move(ctx)), f_(std::move(f)) {}
    PyObject *call(PyObject *const *args) noexcept override {
        return invoke(args, std::make_index_sequence<parameter_count<F>>());
    }

private:
    template <size_t... I>
    PyObject *invoke(PyObject *const *args, std::index_sequence<I...>) noexcept {
        (void) args;
        using Args = typename callable_traits<F>::args;
        constexpr size_t skip = takes_ctx<F> ? 1 : 0;
        try {
            if constexpr (takes_ctx<F>) {
                if constexpr (std::is_void_v<decltype(f_(
                                  ctx, as_parameter<std::tuple_element_t<I + skip, Args>>(args[I])...))>) {
                    f_(ctx, as_parameter<std::tuple_element_t<I + skip, Args>>(args[I])...);
                    Py_RETURN_NONE;
                } else {
                    return to_result(*this,
                                     f_(ctx, as_parameter<std::tuple_element_t<I + skip, Args>>(args[I])...));
                }
            } else {
                if constexpr (std::is_void_v<decltype(f_(
                                  as_parameter<std::tuple_element_t<I + skip, Args>>(args[I])...))>) {
                    f_(as_parameter<std::tuple_element_t<I + skip, Args>>(args[I])...);
                    Py_RETURN_NONE;
                } else {
                    return to_result(*this,
                                     f_(as_parameter<std::tuple_element_t<I + skip, Args>>(args[I])...));
                }
            }
        } catch (...) {
            host::set_error_from_current_exception();
            return nullptr;
        }
    }
    F f_;
};

}  // namespace detail

// ---- making function objects -----------------------------------------------------------------

struct Names {
    const char *name;
    const char *qualname;  // defaults to name
    const char *module;    // defaults to the module of `ctx`
    const char *doc = nullptr;
};

// A function object running `body` with `sig`. The body's arity must match the signature.
nb::object make(std::unique_ptr<Body> body, SignaturePtr sig, const Names &names);

template <typename F>
nb::object make(Ctx ctx, SignaturePtr sig, const Names &names, F &&f) {
    using Fn = std::decay_t<F>;
    if (detail::parameter_count<Fn> != sig->size())
        throw std::logic_error(std::string(names.name) + ": body and signature differ in arity");
    return make(std::make_unique<detail::LambdaBody<Fn>>(std::move(ctx), std::forward<F>(f)), std::move(sig),
                names);
}

// Marks `fn` so that asyncio.iscoroutinefunction (and inspect.iscoroutinefunction, where the
// host can mark callables) recognise it.
void mark_coroutine_function(nb::handle fn);

// Module function `name`: `m.<name> = <function>`.
template <typename F>
void def(nb::module_ &m, const char *name, const char *doc, std::initializer_list<Decl> decls, F &&f) {
    auto sig = std::make_shared<const Signature>(name, decls);
    m.attr(name) = make(Ctx{host::Module(m), {}, {}}, std::move(sig), Names{name, name, nullptr, doc},
                        std::forward<F>(f));
}

// def() for an asynchronous function: its body returns a coro::Task (or a coroutine object),
// and the function is marked as a coroutine function.
template <typename F>
void def_async(nb::module_ &m, const char *name, const char *doc, std::initializer_list<Decl> decls, F &&f) {
    def(m, name, doc, decls, std::forward<F>(f));
    mark_coroutine_function(m.attr(name));
}

// A closure made at call time (a handler): its own name, qualified name and state.
template <typename F>
nb::object closure(const host::Module &mod, SignaturePtr sig, const char *name, const char *qualname,
                   const char *doc, nb::object state, F &&f) {
    return make(Ctx{mod, {}, std::move(state)}, std::move(sig), Names{name, qualname, nullptr, doc},
                std::forward<F>(f));
}

// The body behind a function object of the bridge type, or nullptr for anything else.
Body *body_of(nb::handle fn) noexcept;

// ---- calling ---------------------------------------------------------------------------------

// `fn(*args, **dict(zip(kwnames, trailing args)))` through vectorcall: `args` holds the
// positional arguments followed by the keyword values named by `kwnames` (a tuple of interned
// names, see ORVEX_NAMES). A native function is entered at its body without the host's call
// dispatch.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle kwnames = nb::handle());

// Calls the module's attribute `name` (read at every call, so monkeypatching works).
inline nb::object call(const host::Module &m, nb::handle name, std::initializer_list<nb::handle> args,
                       nb::handle kwnames = nb::handle()) {
    return call(m.attr(name), args, kwnames);
}

// The module's own functions that its other functions call, by name. A caller reads the module
// attribute at every call, as Python code would (so monkeypatching works); while it still holds
// the module's own function, the caller runs that function's C++ body directly, without the
// call machinery. Remembered once every function is defined, as weak references (the module
// owns its functions): a function replaced and freed is never taken for the original.
class OwnFunctions {
public:
    explicit OwnFunctions(std::initializer_list<const char *> names);
    // Call once the module's functions are defined.
    void remember(const host::Module &m);

    struct Function {
        nb::object fn;  // the module attribute now
        bool own;       // still the function the module was loaded with
    };
    Function get(const host::Module &m, size_t which) const;

private:
    std::vector<nb::object> names_;  // interned
    std::vector<nb::object> refs_;   // weak references
};

// Calls the module's function `which` with `args`, or runs `direct` (its C++ body) while the
// attribute is still the module's own function.
template <typename Direct>
nb::object call_own(const host::Module &m, const OwnFunctions &own, size_t which,
                    std::initializer_list<nb::handle> args, Direct &&direct,
                    nb::handle kwnames = nb::handle()) {
    OwnFunctions::Function f = own.get(m, which);
    if (f.own) return direct();
    return call(f.fn, args, kwnames);
}

// obj.name(*args, ...): no bound method is created for a Python method.
nb::object call_method(nb::handle obj, nb::handle name, std::initializer_list<nb::handle> args = {},
                       nb::handle kwnames = nb::handle());

// ---- methods ---------------------------------------------------------------------------------

enum class MethodKind : uint8_t { Instance, Class, Static, Property };

// A method of a class or record, made once the class name is known (see classes.hpp).
struct MethodDef {
    const char *name;
    const char *doc;
    MethodKind kind;
    // Makes the function object with the qualified name "<Class>.<name>".
    std::function<nb::object(const Ctx &ctx, const std::string &qualname)> make;
};

// A method whose body takes the instance (or the class, for a class method) first, declared
// with it: method("values", doc, {"self"}, [](nb::handle self) {...}).
template <typename F>
MethodDef method(const char *name, const char *doc, std::initializer_list<Decl> decls, F &&f,
                 MethodKind kind = MethodKind::Instance) {
    std::vector<Decl> params(decls);
    return MethodDef{
        name, doc, kind,
        [name, doc, params, f = std::forward<F>(f)](const Ctx &ctx, const std::string &qualname) {
            auto sig = std::make_shared<const Signature>(qualname, params);
            return make(ctx, std::move(sig), Names{name, qualname.c_str(), nullptr, doc}, f);
        }};
}

}  // namespace orvex::fn

// A tuple of interned names made once per process, for keyword calls through vectorcall.
#define ORVEX_NAMES(...)                                                       \
    ([]() -> ::nanobind::handle {                                              \
        static PyObject *names = ::orvex::host::interned_tuple({__VA_ARGS__}); \
        return names;                                                          \
    }())
