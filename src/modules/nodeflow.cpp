// orvex_cloud.nodeflow: the graph agent framework's side of Orvex Cloud.
//
// nodeflow_cloud_approval() builds the asynchronous approval handler that the core library's
// graph adapter (orvex.nodeflow) calls at an approval gate: it creates the cloud approval request,
// logs the dashboard link, polls on the caller's event loop until a reviewer decides or the
// deadline passes, and returns the signed approvals (or raises the core library's ApprovalDenied).
// Every run owns one Cloud API client and closes it on every exit, cancellation included.
//
// OrvexMiddleware and OrvexToolNode are drop-in subclasses of the adapter's classes, made once at
// import through the host's class machinery (or stubs raising an installation hint when the
// adapter cannot be imported). They wire a cloud handler from ORVEX_API_KEY where the caller gave
// none and default to observe-first: a denied call is still recorded by the core library, then the
// tool runs anyway. A tool that already ran inside the base's call is never run a second time,
// even when its own error text reads like a denial.
#include <nanobind/nanobind.h>

#include <cmath>
#include <memory>
#include <string>

#include "calls.hpp"
#include "classes.hpp"
#include "coro.hpp"
#include "denials.hpp"
#include "function.hpp"
#include "host.hpp"
#include "module_init.hpp"
#include "poll.hpp"

namespace nb = nanobind;
namespace host = orvex::host;
namespace coro = orvex::coro;
namespace fn = orvex::fn;
namespace classes = orvex::classes;
namespace denials = orvex::denials;
namespace poll = orvex::poll;
using coro::Task;
using host::Module;

namespace {

constexpr const char *kModule = "orvex_cloud.nodeflow";
constexpr const char *kHandleQualname = "nodeflow_cloud_approval.<locals>._handle";
constexpr const char *kInstallHint =
    "orvex_cloud.nodeflow requires orvex[nodeflow]. Install with: pip install 'orvex[nodeflow]'";
constexpr const char *kObserveFirst =
    "orvex_cloud.nodeflow: observe-first (dry_run=True); set ORVEX_ENFORCEMENT=enforce to fail closed";
constexpr const char *kAllowing = "orvex_cloud.nodeflow: observe-first allowing '%s' after denial";
constexpr const char *kNoHandlerPositional =
    "%s has no approval handler: positional arguments turn off wiring the cloud handler, so a tool call "
    "at an approval gate asks no reviewer (it is denied, or runs unapproved in observe-first mode). Pass "
    "warrant= and signing_key= as keywords, or approval_handler=nodeflow_cloud_approval(...).";
constexpr const char *kNoHandlerNoKey =
    "%s has no approval handler: ORVEX_API_KEY is not set, so a tool call at an approval gate asks no "
    "reviewer (it is denied, or runs unapproved in observe-first mode). Set ORVEX_API_KEY, or pass "
    "approval_handler=nodeflow_cloud_approval(...).";

// The module's own functions that its other functions call (fn::OwnFunctions).
enum Own : size_t { kIdempotencyKey, kAutoHandler, kIsDenial, kObserveOrResult, kObserveOrResultAsync };
// What the module's functions share, made once at load: its own functions and the signatures of
// the closures it makes per call.
struct Shared {
    explicit Shared(std::initializer_list<const char *> own_names) : functions(own_names) {}
    fn::OwnFunctions functions;
    fn::SignaturePtr handle_sig;
};
using Helpers = std::shared_ptr<const Shared>;

// The variable `name` of the module's os.environ, or `fallback` when it is unset or empty.
nb::object env_setting(const Module &m, const char *name, nb::handle fallback) {
    return host::setting(nb::handle(), m.attr(ORVEX_STR("os")).attr(ORVEX_STR("environ")), nb::str(name),
                         fallback);
}

// logger.info(message, *args) through vectorcall, without an argument tuple or keyword dict: the
// host's logging formats the message (never us), and skips it cheaply when INFO is off.
template <typename... Args>
void log_info(const Module &m, nb::handle message, Args... args) {
    nb::object logger = m.attr(ORVEX_STR("logger"));
    PyObject *argv[] = {logger.ptr(), message.ptr(), nb::handle(args).ptr()...};
    PyObject *done = PyObject_VectorcallMethod(
        ORVEX_STR("info").ptr(), argv, (2 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!done) throw nb::python_error();
    Py_DECREF(done);
}

// `super().<name>(*args)` of a method defined in ctx.cls: the attribute that follows ctx.cls in
// type(self).__mro__, called with `self` first when it is a method descriptor (a function), as
// the interpreter would, without making the super object and the bound method each time.
// Anything else takes the super object's own path.
nb::object call_super(const fn::Ctx &ctx, nb::handle self, nb::handle name, nb::handle a, nb::handle b) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    PyObject *mro = type->tp_mro;
    if (mro && PyTuple_Check(mro)) {
        Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
        while (i < n && PyTuple_GET_ITEM(mro, i) != ctx.cls.ptr()) ++i;
        for (++i; i < n; ++i) {
            PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (!dict) break;
            PyObject *found = PyDict_GetItemWithError(dict, name.ptr());
            if (!found) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            if (!PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) break;
            nb::object held = nb::borrow(found);  // the class dict may change while it runs
            PyObject *argv[] = {self.ptr(), a.ptr(), b.ptr()};
            PyObject *result = PyObject_Vectorcall(held.ptr(), argv, 3, nullptr);
            if (!result) throw nb::python_error();
            return nb::steal(result);
        }
    }
    return fn::call_method(ctx.super(self), name, {a, b});
}

bool is_empty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

// ---- handler configuration -------------------------------------------------------------------

// What a handler captures when it is created: one tuple (api_key, signing_key, base_url,
// poll_interval, timeout, dashboard_url, extract_signed_approvals) held as the closure's state
// and by every run's frame, so the collector sees every holder.
class Config {
public:
    Config(Module mod, nb::handle state) : mod(std::move(mod)), state_(state) {}
    Module mod;
    nb::handle api_key() const { return item(0); }
    nb::handle signing_key() const { return item(1); }
    nb::handle base_url() const { return item(2); }
    nb::handle poll_interval() const { return item(3); }
    nb::handle timeout() const { return item(4); }
    nb::handle dashboard_url() const { return item(5); }
    nb::handle extract() const { return item(6); }

private:
    nb::handle item(Py_ssize_t i) const { return PyTuple_GET_ITEM(state_.ptr(), i); }
    nb::handle state_;  // borrowed from the handler or the frame using the view
};

// The timeout in seconds: an explicit number, else ORVEX_APPROVAL_TIMEOUT (900 when unset, empty
// or only blanks). A NaN deadline never passes, so it is refused here rather than polling
// forever. From the variable a negative value (-inf included) is refused too: it could only
// ever create a cloud request that times out at once, so it is a typo, not a wish.
nb::object resolve_timeout(const Module &m, nb::handle timeout) {
    if (!timeout.is_none()) {
        // Numbers only (float, int, objects with __float__ / __index__): never text.
        double value = PyFloat_AsDouble(timeout.ptr());
        if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
        if (std::isnan(value)) host::raise_new(nb::handle(PyExc_ValueError), "timeout must not be NaN");
        return nb::float_(value);
    }
    nb::object text = env_setting(m, "ORVEX_APPROVAL_TIMEOUT", ORVEX_STR("900"));
    if (PyUnicode_Check(text.ptr())) text = fn::call_method(text, ORVEX_STR("strip"));
    if (is_empty_text(text)) text = nb::str("900");  // blank counts as unset too
    PyObject *parsed = PyFloat_FromString(text.ptr());
    if (!parsed) {
        // float()'s own text repeats the value; this one names the variable to fix instead.
        nb::object cause = host::fetch_error();
        if (!PyErr_GivenExceptionMatches(cause.ptr(), PyExc_ValueError)) host::raise(cause);
        nb::object error = fn::call(nb::handle(PyExc_ValueError),
                                    {nb::str("ORVEX_APPROVAL_TIMEOUT must be a number of seconds")});
        host::raise_from(error, cause);
    }
    nb::object value = nb::steal(parsed);
    double seconds = PyFloat_AS_DOUBLE(parsed);
    if (std::isnan(seconds))
        host::raise_new(nb::handle(PyExc_ValueError), "ORVEX_APPROVAL_TIMEOUT must not be NaN");
    if (seconds < 0)
        host::raise_new(nb::handle(PyExc_ValueError), "ORVEX_APPROVAL_TIMEOUT must not be negative");
    return value;
}

nb::object timeout_message(nb::handle timeout) {
    PyObject *shown = PyObject_Repr(timeout.ptr());  // shortest text that reads back: 900.0, 0.5, inf
    if (!shown) throw nb::python_error();
    nb::object number = nb::steal(shown);
    nb::object text = host::add(nb::str("timed out after "), number);
    return host::add(text, nb::str("s waiting for cloud approval. Increase via nodeflow_cloud_approval("
                                   "timeout=...) or ORVEX_APPROVAL_TIMEOUT env var."));
}

// ---- one handler run -------------------------------------------------------------------------

// The keyword arguments of create_request: `**payload.to_create_request_kwargs()`.
nb::object create_kwargs(nb::handle payload) {
    nb::object given = fn::call_method(payload, ORVEX_STR("to_create_request_kwargs"));
    nb::dict kwargs;
    if (PyDict_Check(given.ptr())) {
        if (PyDict_Update(kwargs.ptr(), given.ptr()) < 0) throw nb::python_error();
        return std::move(kwargs);
    }
    if (host::getattr_or(given, ORVEX_STR("keys"), nb::none()).is_none()) {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                     Py_TYPE(given.ptr())->tp_name);
        throw nb::python_error();
    }
    if (PyDict_Merge(kwargs.ptr(), given.ptr(), 1) < 0) throw nb::python_error();
    return std::move(kwargs);
}

// The error a run raises for `exc`, caught inside its protected block.
nb::object translate(const Config &c, nb::handle request, nb::handle denied_cls, nb::handle exc) {
    return denials::translate(c.mod, request, denied_cls, exc, timeout_message(c.timeout()));
}

// The gate's rules for the shared poll loop: status words compared after str() and
// lower-casing, a grant logged and turned into signed approvals, a denial, an expiry and the
// deadline (on the event loop's clock) raised as the core library's ApprovalDenied; pauses of
// min(poll_interval, time left), unlogged.
struct GatePoll {
    Module mod;
    nb::object state, request, denied_cls, request_id;

    Config config() const { return Config(mod, state); }
    poll::Next next(Py_ssize_t round, const poll::Deadline &deadline) const {
        return poll::paced(*this, round, deadline, config().poll_interval());
    }
    nb::object examine(nb::handle data, Py_ssize_t) const {
        nb::object raw_status = host::mapping_get(data, ORVEX_STR("status"), ORVEX_STR(""));
        nb::object status = fn::call_method(host::str(raw_status), ORVEX_STR("lower"));
        if (host::equals_text(status, ORVEX_STR("approved"))) {
            nb::object tool = request.attr(ORVEX_STR("tool"));
            log_info(mod, ORVEX_STR("approval granted for '%s' (request %s)"), tool, request_id);
            return fn::call(config().extract(), {data});
        }
        if (host::equals_text(status, ORVEX_STR("denied")) ||
            host::equals_text(status, ORVEX_STR("rejected"))) {
            nb::object reason = host::mapping_get(data, ORVEX_STR("denied_reason"));
            if (!host::truthy(reason)) reason = status;
            host::raise(denials::make(denied_cls, request, reason));
        }
        if (host::equals_text(status, ORVEX_STR("expired")))
            host::raise(denials::make(denied_cls, request, nb::str("approval request expired")));
        return nb::object();
    }
    [[noreturn]] void timed_out() const {
        host::raise(denials::make(denied_cls, request, timeout_message(config().timeout())));
    }
    void pending(nb::handle) const {}
    nb::object pause_async(nb::handle seconds) const {
        return fn::call_method(mod.attr(ORVEX_STR("asyncio")), ORVEX_STR("sleep"), {seconds});
    }

    template <typename F>
    void visit_objects(F &&visit) const {
        visit(mod.object());
        visit(state);
        visit(request);
        visit(denied_cls);
        visit(request_id);
    }
};

// Creating and polling the cloud request; the client is closed around it by close_after. Values
// kept across an await are parameters, which the collector sees; the rest is made and dropped
// between two awaits (see coro.hpp).
Task run_gate(Module mod, nb::object state, nb::object request, nb::object denied_cls, nb::object payload,
              nb::object client) {
    Config c(mod, state);
    try {
        nb::object creating;
        {
            nb::object body = create_kwargs(payload);
            creating = host::call(client.attr(ORVEX_STR("create_request")), nb::tuple(), body);
        }
        Task polling;
        {
            nb::object created = co_await creating;
            nb::object request_id = created[ORVEX_STR("id")];
            nb::object approval_url = host::add(c.dashboard_url(), nb::str("/approvals?request="));
            approval_url = host::add(approval_url, host::str(request_id));
            nb::object tool = request.attr(ORVEX_STR("tool"));
            log_info(c.mod, ORVEX_STR("approval gate for '%s' - request %s - %s"), tool, request_id,
                     approval_url);
            nb::object asyncio = c.mod.attr(ORVEX_STR("asyncio"));
            nb::object loop = fn::call_method(asyncio, ORVEX_STR("get_running_loop"));
            poll::Deadline deadline(poll::Clock::loop_time(loop), c.timeout());
            deadline.start();
            GatePoll rules{mod, state, request, denied_cls, request_id};
            polling = poll::until_decided_async(std::move(rules), std::move(deadline), client, request_id);
        }
        nb::object decided = co_await std::move(polling);
        co_return decided;
    } catch (nb::python_error &) {
        host::raise(translate(c, request, denied_cls, host::caught()));
    }
}

nb::object idempotency_key(nb::handle request) {
    nb::object rid = host::getattr_or(request, ORVEX_STR("request_id"), nb::none());
    if (rid.is_none()) return rid;  // the key is left out, never sent empty
    if (host::is_bytes_like(rid)) return fn::call_method(rid, ORVEX_STR("hex"));
    return host::str(rid);
}

Task handle_gate(Module mod, Helpers own, nb::object state, nb::object request) {
    Task run;
    {
        // Held by the run's frame from here on, where the collector sees them.
        Config c(mod, state);
        nb::object denied_cls = host::import_from(ORVEX_STR("orvex.approval"), ORVEX_STR("ApprovalDenied"));
        nb::object key = fn::call_own(c.mod, own->functions, kIdempotencyKey, {request},
                                      [&] { return idempotency_key(request); });
        nb::object payload =
            fn::call(c.mod, ORVEX_STR("build_approval_request_payload"), {request, c.signing_key(), key},
                     ORVEX_NAMES("signing_key", "idempotency_key"));
        nb::object client = fn::call(c.mod, ORVEX_STR("AsyncOrvexCloudClient"), {c.api_key(), c.base_url()},
                                     ORVEX_NAMES("base_url"));
        run = coro::closing(client, run_gate(mod, state, request, denied_cls, payload, client));
    }
    nb::object result = co_await std::move(run);
    co_return result;
}

constexpr const char *kHandleDoc =
    "Approval handler: create the cloud approval request for `request`, log the dashboard link, "
    "wait for the decision and return the signed approval(s), or raise the core library's ApprovalDenied.";

nb::object make_handler(const Module &mod, const Helpers &own, nb::handle api_key, nb::handle signing_key,
                        nb::handle base_url, nb::handle dashboard_url, nb::handle poll_interval,
                        nb::handle timeout, nb::handle default_dashboard) {
    nb::object extract =
        host::import_from(ORVEX_STR("orvex_cloud.approval"), ORVEX_STR("_extract_signed_approvals"));
    nb::object seconds = resolve_timeout(mod, timeout);
    host::reject_nan(poll_interval, "poll_interval");
    nb::object dashboard = nb::borrow(dashboard_url);
    if (!host::truthy(dashboard)) dashboard = env_setting(mod, "ORVEX_DASHBOARD_URL", default_dashboard);
    dashboard = fn::call_method(dashboard, ORVEX_STR("rstrip"), {nb::str("/")});
    nb::object state =
        nb::make_tuple(api_key, signing_key, base_url, poll_interval, seconds, dashboard, extract);
    nb::object handler = fn::closure(mod, own->handle_sig, "_handle", kHandleQualname, kHandleDoc, state,
                                     [own](const fn::Ctx &ctx, nb::handle request) {
                                         return handle_gate(ctx.mod, own, ctx.state, nb::borrow(request));
                                     });
    fn::mark_coroutine_function(handler);
    return handler;
}

nb::object auto_approval_handler(const Module &m, nb::handle overrides) {
    nb::object api_key = host::mapping_get(overrides, ORVEX_STR("api_key"));
    if (!host::truthy(api_key)) api_key = env_setting(m, "ORVEX_API_KEY", ORVEX_STR(""));
    if (!host::truthy(api_key)) return nb::none();
    nb::dict kwargs;
    kwargs[ORVEX_STR("api_key")] = api_key;
    for (auto [key, value] : nb::borrow<nb::dict>(overrides))
        if (!host::equals_text(key, ORVEX_STR("api_key"))) kwargs[key] = value;
    // The key goes to the control plane the environment names (as Quick Connect leaves it), never
    // to the default origin behind the configured one's back.
    if (!PyDict_Contains(overrides.ptr(), ORVEX_STR("base_url").ptr())) {
        nb::object base_url = env_setting(m, "ORVEX_CONTROL_PLANE_URL", ORVEX_STR(""));
        if (host::truthy(base_url)) kwargs[ORVEX_STR("base_url")] = base_url;
    }
    return host::call(m.attr(ORVEX_STR("nodeflow_cloud_approval")), nb::tuple(), kwargs);
}

// ---- observe-first ---------------------------------------------------------------------------

bool contains(nb::handle text, nb::handle needle) {
    int found = PyUnicode_Contains(text.ptr(), needle.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

bool is_denial_tool_message(nb::handle result) {
    nb::object status = host::getattr_or(result, ORVEX_STR("status"), nb::none());
    nb::object content = host::getattr_or(result, ORVEX_STR("content"), ORVEX_STR(""));
    content = host::truthy(content) ? host::str(content) : nb::borrow(ORVEX_STR(""));
    bool is_error = PyUnicode_CheckExact(status.ptr()) ? host::equals_text(status, ORVEX_STR("error"))
                                                       : !host::not_equal(status, ORVEX_STR("error"));
    if (!is_error) return false;
    return contains(content, ORVEX_STR("Authorization denied")) ||
           contains(content, ORVEX_STR("Security configuration error")) ||
           contains(content, ORVEX_STR("Configuration error:"));
}

bool denial(const Module &m, const Helpers &own, nb::handle result) {
    nb::object verdict = fn::call_own(m, own->functions, kIsDenial, {result}, [&]() -> nb::object {
        return nb::bool_(is_denial_tool_message(result));
    });
    return host::truthy(verdict);
}

// The tool's name for the log line: request.tool_call["name"], else "unknown".
nb::object tool_name(nb::handle request) {
    nb::object tool = host::getattr_or(request, ORVEX_STR("tool_call"), nb::none());
    if (!host::truthy(tool) || !PyDict_Check(tool.ptr())) return nb::str("unknown");
    return host::mapping_get(tool, ORVEX_STR("name"), ORVEX_STR("unknown"));
}

// Whether observe-first lets the tool run after `result`; logs the line when it does.
bool run_after_denial(const Module &m, const Helpers &own, nb::handle result, nb::handle request,
                      nb::handle dry_run) {
    if (!host::truthy(dry_run) || !denial(m, own, result)) return false;
    nb::object name = tool_name(request);
    log_info(m, ORVEX_STR(kAllowing), name);
    return true;
}

nb::object observe_or_result(const Module &m, const Helpers &own, nb::handle result, nb::handle request,
                             nb::handle handler, nb::handle dry_run) {
    if (!run_after_denial(m, own, result, request, dry_run)) return nb::borrow(result);
    return fn::call(handler, {request});
}

// inspect.isawaitable: coroutines, futures, tasks, anything with __await__, and generator-based
// coroutines.
bool is_awaitable(const Module &m, nb::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    if (type->tp_as_async && type->tp_as_async->am_await) return true;
    if (!PyGen_Check(value.ptr())) return false;
    (void) m;
    return host::truthy(fn::call(host::import_from("inspect", "isawaitable"), {value}));
}

Task observe_or_result_async(Module m, Helpers own, nb::object result, nb::object request, nb::object handler,
                             nb::object dry_run) {
    if (!run_after_denial(m, own, result, request, dry_run)) co_return result;
    nb::object maybe = fn::call(handler, {request});
    // The framework must get a tool result: a Future or Task is awaited as a coroutine is.
    if (!is_awaitable(m, maybe)) co_return maybe;
    nb::object awaited = co_await maybe;
    co_return awaited;
}

// ---- drop-in classes -------------------------------------------------------------------------

// The handler given to the base class: records that the tool ran, so that a result reading like a
// denial (the tool's own error text) is never taken for one and the tool run a second time. A
// builtin function over a two-item list [handler, ran], which is all it needs to be.
PyObject *run_tool(PyObject *state, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    Py_INCREF(Py_True);
    if (PyList_SetItem(state, 1, Py_True) < 0) return nullptr;
    PyObject *handler = PyList_GET_ITEM(state, 0);
    Py_INCREF(handler);  // held while it runs
    PyObject *result = PyObject_Vectorcall(handler, args, static_cast<size_t>(nargsf), kwnames);
    Py_DECREF(handler);
    return result;
}

PyMethodDef run_tool_def = {
    "_run_tool", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_tool)),
    METH_FASTCALL | METH_KEYWORDS, "Run the tool (and remember that it ran)."};

nb::object tracking_handler(nb::handle handler) {
    PyObject *state = PyList_New(2);
    if (!state) throw nb::python_error();
    nb::object held = nb::steal(state);
    PyList_SET_ITEM(state, 0, nb::borrow(handler).release().ptr());
    PyList_SET_ITEM(state, 1, nb::borrow(Py_False).release().ptr());
    PyObject *tracker = PyCFunction_NewEx(&run_tool_def, state, nullptr);
    if (!tracker) throw nb::python_error();
    return nb::steal(tracker);
}

bool tool_ran(nb::handle tracker) {
    PyObject *state = PyCFunction_GET_SELF(tracker.ptr());
    return state && PyList_GET_ITEM(state, 1) == Py_True;
}

// Steps shared by both constructors: auto-wiring (when `may_wire`), the observe-first switch, the
// log line. `kwargs` is the constructor's own **kwargs dict, changed in place.
void prepare(const Module &m, const Helpers &own, nb::handle self, nb::handle kwargs, bool may_wire,
             const char *class_name) {
    PyObject *given = PyDict_GetItemWithError(kwargs.ptr(), ORVEX_STR("approval_handler").ptr());
    if (!given && PyErr_Occurred()) throw nb::python_error();
    bool has_handler = given && given != Py_None;
    if (may_wire && !has_handler) {
        nb::object handler = fn::call_own(m, own->functions, kAutoHandler, {},
                                          [&] { return auto_approval_handler(m, nb::dict()); });
        if (!handler.is_none()) {
            if (PyDict_SetItem(kwargs.ptr(), ORVEX_STR("approval_handler").ptr(), handler.ptr()) < 0)
                throw nb::python_error();
            has_handler = true;
        }
    }
    // Without a handler a gated call never reaches a reviewer, which is easy to miss: say so once.
    if (!has_handler)
        host::log(m.attr(ORVEX_STR("logger")), "warning", may_wire ? kNoHandlerNoKey : kNoHandlerPositional,
                  {nb::str(class_name)});
    nb::object dry_run = fn::call_method(kwargs, ORVEX_STR("pop"), {ORVEX_STR("dry_run"), Py_None});
    if (dry_run.is_none()) dry_run = fn::call(m, ORVEX_STR("observe_first_from_env"), {});
    bool observe = host::truthy(dry_run);
    if (PyObject_SetAttr(self.ptr(), ORVEX_STR("_dry_run").ptr(), observe ? Py_True : Py_False) < 0)
        throw nb::python_error();
    if (observe) log_info(m, ORVEX_STR(kObserveFirst));
}

nb::object dry_run_of(nb::handle self) { return host::get_attr(self, ORVEX_STR("_dry_run")); }

// wrap_tool_call after the base returned `result`.
nb::object after_base(const Module &m, const Helpers &own, nb::handle self, nb::handle result,
                      nb::handle request, nb::handle handler, nb::handle tracker) {
    fn::OwnFunctions::Function observe = own->functions.get(m, kObserveOrResult);
    if (observe.own && tool_ran(tracker)) return nb::borrow(result);  // nothing more to read
    nb::object dry_run = dry_run_of(self);
    if (observe.own) return observe_or_result(m, own, result, request, handler, dry_run);
    if (tool_ran(tracker) && host::truthy(dry_run) && denial(m, own, result)) return nb::borrow(result);
    return fn::call(observe.fn, {result, request, handler, dry_run});
}

// Runs when awaited, as an `async def` method: nothing, the base's call included, happens before.
Task awrap_tool_call(fn::Ctx ctx, Helpers own, nb::object self, nb::object request, nb::object handler) {
    const Module &m = ctx.mod;
    coro::Promise &frame = co_await coro::this_frame;
    coro::Local tracker(frame, tracking_handler(handler)), result(frame);
    {
        nb::object base_call = call_super(ctx, self, ORVEX_STR("awrap_tool_call"), request, tracker.get());
        result = co_await base_call;
    }
    nb::object next;  // what is awaited next, if anything
    {
        fn::OwnFunctions::Function observe = own->functions.get(m, kObserveOrResultAsync);
        // The tool ran: its result stands, with nothing more to read.
        if (observe.own && tool_ran(tracker.get())) co_return std::move(result.value);
        nb::object dry_run = dry_run_of(self);
        if (observe.own) {
            if (!run_after_denial(m, own, result.get(), request, dry_run)) co_return std::move(result.value);
            next = fn::call(handler, {request});
            if (!is_awaitable(m, next)) co_return next;
        } else {
            if (tool_ran(tracker.get()) && host::truthy(dry_run) && denial(m, own, result.get()))
                co_return std::move(result.value);
            next = fn::call(observe.fn, {result.get(), request, handler, dry_run});
        }
    }
    nb::object awaited = co_await next;
    co_return awaited;
}

// The stub a factory returns when the adapter cannot be imported: its constructor raises the
// installation hint, chained from the import failure kept on the class.
nb::object missing_class(const Module &m, const char *name, const char *qualname, nb::handle import_error,
                         const char *exported) {
    classes::ClassDef def{name, "Stands in for the core adapter's class, which could not be imported."};
    def.qualname = qualname;
    nb::dict ns;
    ns[ORVEX_STR("_import_error")] = import_error;
    def.namespace_ = ns;
    def.methods.push_back(fn::method(
        "__init__", "Raise the installation hint.", {"self", fn::var_args("_a"), fn::var_kwargs("_kw")},
        [](const fn::Ctx &ctx, nb::handle, nb::handle, nb::handle) -> nb::object {
            nb::object cause = host::get_attr(ctx.cls, ORVEX_STR("_import_error"));
            nb::object hint = fn::call(nb::handle(PyExc_ImportError), {nb::str(kInstallHint)});
            host::raise_from(hint, cause);
        }));
    nb::object cls = classes::make_class(m, def);
    cls.attr(ORVEX_STR("__name__")) = nb::str(exported);
    cls.attr(ORVEX_STR("__qualname__")) = nb::str(exported);
    return cls;
}

// `from orvex.nodeflow import <name>`, or the ImportError it raised (any other error propagates).
nb::object import_core(const char *name, nb::object &import_error) {
    try {
        return host::import_from("orvex.nodeflow", name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        import_error = host::caught();
        return nb::object();
    }
}

nb::object make_middleware_class(const Module &m, const Helpers &own) {
    nb::object import_error;
    nb::object core = import_core("OrvexMiddleware", import_error);
    if (!core.is_valid())
        return missing_class(m, "_MissingOrvexMiddleware",
                             "_make_cloud_middleware_class.<locals>._MissingOrvexMiddleware", import_error,
                             "OrvexMiddleware");

    classes::ClassDef def{
        "_CloudOrvexMiddleware",
        "The core middleware with cloud approvals wired from ORVEX_API_KEY and observe-first "
        "enforcement by default (dry_run; ORVEX_ENFORCEMENT=enforce fails closed).",
        nb::make_tuple(core)};
    def.qualname = "_make_cloud_middleware_class.<locals>._CloudOrvexMiddleware";
    def.module = kModule;
    def.methods.push_back(fn::method(
        "__init__",
        "Wire the cloud approval handler and the observe-first switch, then run the core constructor.",
        {"self", fn::var_args("args"), fn::var_kwargs("kwargs")},
        [own](const fn::Ctx &ctx, nb::handle self, nb::handle args, nb::handle kwargs) {
            prepare(ctx.mod, own, self, kwargs, PyTuple_GET_SIZE(args.ptr()) == 0, "OrvexMiddleware");
            nb::object init = host::get_attr(ctx.super(self), ORVEX_STR("__init__"));
            host::call(init, args, kwargs);
            return nb::none();
        }));
    def.methods.push_back(fn::method(
        "wrap_tool_call", "Enforce the warrant on one tool call; observe-first runs a denied tool anyway.",
        {"self", "request", "handler"},
        [own](const fn::Ctx &ctx, nb::handle self, nb::handle request, nb::handle handler) {
            nb::object tracker = tracking_handler(handler);
            nb::object result = call_super(ctx, self, ORVEX_STR("wrap_tool_call"), request, tracker);
            return after_base(ctx.mod, own, self, result, request, handler, tracker);
        }));
    def.methods.push_back(fn::method(
        "awrap_tool_call", "Asynchronous wrap_tool_call.", {"self", "request", "handler"},
        [own](const fn::Ctx &ctx, nb::handle self, nb::handle request, nb::handle handler) {
            return awrap_tool_call(ctx, own, nb::borrow(self), nb::borrow(request), nb::borrow(handler));
        }));
    nb::object cls = classes::make_class(m, def);
    fn::mark_coroutine_function(host::get_attr(cls, ORVEX_STR("awrap_tool_call")));
    cls.attr(ORVEX_STR("__name__")) = nb::str("OrvexMiddleware");
    cls.attr(ORVEX_STR("__qualname__")) = nb::str("OrvexMiddleware");
    return cls;
}

nb::object make_tool_node_class(const Module &m, const Helpers &own) {
    nb::object import_error;
    nb::object core = import_core("OrvexToolNode", import_error);
    if (!core.is_valid())
        return missing_class(m, "_MissingOrvexToolNode",
                             "_make_cloud_tool_node_class.<locals>._MissingOrvexToolNode", import_error,
                             "OrvexToolNode");

    classes::ClassDef def{
        "_CloudOrvexToolNode",
        "The core tool node with cloud approvals wired from ORVEX_API_KEY and the observe-first "
        "switch set before the core constructor runs.",
        nb::make_tuple(core)};
    def.qualname = "_make_cloud_tool_node_class.<locals>._CloudOrvexToolNode";
    def.module = kModule;
    def.methods.push_back(fn::method(
        "__init__",
        "Wire the cloud approval handler and the observe-first switch, then run the core constructor.",
        {"self", "tools", fn::var_kwargs("kwargs")},
        [own](const fn::Ctx &ctx, nb::handle self, nb::handle tools, nb::handle kwargs) {
            prepare(ctx.mod, own, self, kwargs, true, "OrvexToolNode");
            nb::object init = host::get_attr(ctx.super(self), ORVEX_STR("__init__"));
            host::call(init, nb::make_tuple(tools), kwargs);
            return nb::none();
        }));
    nb::object cls = classes::make_class(m, def);
    cls.attr(ORVEX_STR("__name__")) = nb::str("OrvexToolNode");
    cls.attr(ORVEX_STR("__qualname__")) = nb::str("OrvexToolNode");
    return cls;
}

}  // namespace

// An error the core library's adapter raises at import passes through unchanged (module_init.hpp).
ORVEX_MODULE(nodeflow, m) {
    m.doc() =
        "Orvex Cloud for the graph agent framework: nodeflow_cloud_approval() (an asynchronous approval "
        "handler for the core adapter) and the drop-in OrvexMiddleware / OrvexToolNode, which wire cloud "
        "approvals from ORVEX_API_KEY and enforce observe-first unless ORVEX_ENFORCEMENT=enforce.";
    for (const char *name : {"asyncio", "logging", "os"}) m.attr(name) = host::import_module(name);
    m.attr(ORVEX_STR("build_approval_request_payload")) =
        host::import_from("orvex_cloud.petition", "build_approval_request_payload");
    m.attr(ORVEX_STR("AsyncOrvexCloudClient")) =
        host::import_from("orvex_cloud.client", "AsyncOrvexCloudClient");
    m.attr(ORVEX_STR("observe_first_from_env")) =
        host::import_from("orvex_cloud.enforcement", "observe_first_from_env");
    for (const char *name : {"ApprovalDeniedError", "ApprovalExpiredError", "ApprovalTimeoutError"})
        m.attr(name) = host::import_from("orvex_cloud.exceptions", name);
    m.attr(ORVEX_STR("logger")) = m.attr(ORVEX_STR("logging")).attr(ORVEX_STR("getLogger"))(kModule);
    nb::object default_base_url = host::import_from("orvex_cloud.client", "DEFAULT_BASE_URL");
    nb::object default_dashboard = host::import_from("orvex_cloud.client", "DEFAULT_DASHBOARD_URL");

    auto shared = std::make_shared<Shared>(std::initializer_list<const char *>{
        "_get_idempotency_key", "_auto_approval_handler", "_is_denial_tool_message", "_observe_or_result",
        "_observe_or_result_async"});
    shared->handle_sig =
        std::make_shared<const fn::Signature>(kHandleQualname, std::initializer_list<fn::Decl>{"request"});
    Helpers own = shared;

    fn::def(
        m, "nodeflow_cloud_approval",
        "Asynchronous approval handler backed by Orvex Cloud, for the core adapter's `approval_handler`.\n\n"
        "Each call creates the approval request, logs the dashboard link, polls every `poll_interval`\n"
        "seconds until a reviewer decides or `timeout` (else ORVEX_APPROVAL_TIMEOUT, else 900 s) passes,\n"
        "and returns the signed approval(s); denial, expiry and timeout raise the core library's\n"
        "ApprovalDenied.",
        {"api_key", fn::kw_only, fn::opt("signing_key"), fn::opt("base_url", default_base_url),
         fn::opt("dashboard_url", nb::str("")), fn::opt("poll_interval", 3.0), fn::opt("timeout")},
        [own, default_dashboard](const fn::Ctx &ctx, nb::handle api_key, nb::handle signing_key,
                                 nb::handle base_url, nb::handle dashboard_url, nb::handle poll_interval,
                                 nb::handle timeout) {
            return make_handler(ctx.mod, own, api_key, signing_key, base_url, dashboard_url, poll_interval,
                                timeout, default_dashboard);
        });
    fn::def(m, "_get_idempotency_key",
            "The idempotency key of an approval request: its request_id as text (bytes as lower-case hex), "
            "or None.",
            {"request"}, [](nb::handle request) { return idempotency_key(request); });
    fn::def(m, "_auto_approval_handler",
            "A cloud approval handler when an API key is available (override `api_key`, else ORVEX_API_KEY), "
            "else None; other overrides go to nodeflow_cloud_approval.",
            {fn::var_kwargs("overrides")}, [](const fn::Ctx &ctx, nb::handle overrides) {
                return auto_approval_handler(ctx.mod, overrides);
            });
    fn::def(m, "_is_denial_tool_message",
            "Whether a tool result is the framework's authorization or configuration denial message.",
            {"result"}, [](nb::handle result) { return is_denial_tool_message(result); });
    fn::def(m, "_observe_or_result",
            "`result`, or, in observe-first mode after a denial, the tool's own result (handler(request)).",
            {"result", "request", "handler", "dry_run"},
            [own](const fn::Ctx &ctx, nb::handle result, nb::handle request, nb::handle handler,
                  nb::handle dry_run) {
                return observe_or_result(ctx.mod, own, result, request, handler, dry_run);
            });
    fn::def_async(m, "_observe_or_result_async",
                  "Asynchronous _observe_or_result: an awaitable the handler returns is awaited.",
                  {"result", "request", "handler", "dry_run"},
                  [own](const fn::Ctx &ctx, nb::handle result, nb::handle request, nb::handle handler,
                        nb::handle dry_run) {
                      return observe_or_result_async(ctx.mod, own, nb::borrow(result), nb::borrow(request),
                                                     nb::borrow(handler), nb::borrow(dry_run));
                  });
    fn::def(m, "_make_cloud_middleware_class",
            "OrvexMiddleware: the cloud subclass of the core middleware, or a stub raising the installation "
            "hint.",
            {}, [own](const fn::Ctx &ctx) { return make_middleware_class(ctx.mod, own); });
    fn::def(
        m, "_make_cloud_tool_node_class",
        "OrvexToolNode: the cloud subclass of the core tool node, or a stub raising the installation hint.",
        {}, [own](const fn::Ctx &ctx) { return make_tool_node_class(ctx.mod, own); });
    shared->functions.remember(Module(m));

    Module mod(m);
    m.attr(ORVEX_STR("OrvexMiddleware")) = make_middleware_class(mod, own);
    m.attr(ORVEX_STR("OrvexToolNode")) = make_tool_node_class(mod, own);
}
