// orvex_cloud.approval: approval handlers that resolve the core library's approval gates through
// Orvex Cloud. A handler creates the cloud approval request, polls it until a reviewer decides or
// the timeout passes, and returns the signed approvals (or raises the core library's
// ApprovalDenied). Every run owns one Cloud API client and closes it on every exit.
#include "approval.hpp"

using namespace orvex::approval;

namespace {

constexpr const char *kModule = "orvex_cloud.approval";
constexpr const char *kNoResponses = "approved request has no approval responses";
constexpr const char *kMalformed = "malformed signed_approval in cloud response: not valid hex or base64";

// What a handler captures when it is created (never re-read from the environment): one tuple
// (api_key, signing_key, base_url, poll_interval, timeout, futures) that the handler holds as
// its closure state and every run's frame as a parameter, so the collector sees every holder.
// Config is a view of it; `futures` is concurrent.futures for the asynchronous fallback.
class Config {
public:
    Config(Module mod, nb::handle state) : mod(std::move(mod)), state_(state) {}
    Module mod;
    nb::handle state() const { return state_; }
    nb::handle api_key() const { return item(0); }
    nb::handle signing_key() const { return item(1); }
    nb::handle base_url() const { return item(2); }
    nb::handle poll_interval() const { return item(3); }
    nb::handle timeout() const { return item(4); }
    nb::handle futures() const { return item(5); }

private:
    nb::handle item(Py_ssize_t i) const { return PyTuple_GET_ITEM(state_.ptr(), i); }
    nb::handle state_;  // borrowed from the handler or the frame using the view
};

// ---- decision and error translation, shared by both handlers --------------------------------

nb::object decide(const Config &c, nb::handle request, nb::handle denied_cls, nb::handle result) {
    nb::object status = result[nb::str("status")];
    if (host::equal(status, nb::str("approved")))
        return c.mod.attr(ORVEX_STR("_extract_signed_approvals"))(result);
    nb::object reason;
    if (host::equal(status, nb::str("denied"))) {
        reason = result.attr(ORVEX_STR("get"))("denied_reason");
        if (!host::truthy(reason)) reason = nb::str("denied in Orvex Cloud");
    } else if (host::equal(status, nb::str("expired"))) {
        reason = nb::str("approval request expired");
    } else {
        reason = host::add(nb::str("unexpected status: "), host::str(status));
    }
    host::raise(denials::make(denied_cls, request, reason));
}

// The error a handler raises for `exc`, caught while creating, polling or deciding.
nb::object translate(const Config &c, nb::handle request, nb::handle denied_cls, nb::handle exc) {
    nb::object timed_out = nb::str("timed out after {}s waiting for cloud approval").format(c.timeout());
    return denials::translate(c.mod, request, denied_cls, exc, timed_out);
}

// ---- blocking handler ----------------------------------------------------------------------

nb::object handle_blocking(const Config &c, nb::handle request) {
    nb::object denied_cls = host::import_from(ORVEX_STR("orvex.approval"), ORVEX_STR("ApprovalDenied"));
    nb::object payload = fn::call(c.mod, ORVEX_STR("build_approval_request_payload"),
                                  {request, c.signing_key()}, ORVEX_NAMES("signing_key"));
    nb::object client =
        fn::call(c.mod, ORVEX_STR("OrvexCloudClient"), {c.api_key(), c.base_url()}, ORVEX_NAMES("base_url"));
    return host::close_after(client, [&] {
        try {
            nb::object body = fn::call_method(payload, ORVEX_STR("to_create_request_kwargs"), {});
            nb::object created = host::call(client.attr(ORVEX_STR("create_request")), nb::tuple(), body);
            nb::object request_id = created[ORVEX_STR("id")];
            nb::object tool = request.attr(ORVEX_STR("tool"));
            host::log(c.mod.attr(ORVEX_STR("logger")), "info", "approval request created in cloud", {},
                      host::kwargs({{ORVEX_STR("request_id"), request_id}, {ORVEX_STR("tool"), tool}}));
            nb::object polled = fn::call(c.mod, ORVEX_STR("_poll_until_resolved"),
                                         {client, request_id, c.poll_interval(), c.timeout()},
                                         ORVEX_NAMES("poll_interval", "timeout"));
            return decide(c, request, denied_cls, polled);
        } catch (nb::python_error &) {
            host::raise(translate(c, request, denied_cls, host::caught()));
        }
    });
}

// ---- polling -------------------------------------------------------------------------------

// The rules of `_poll_until_resolved` for the shared poll loop: any status but exactly "pending"
// ends polling (the handler judges it), the deadline is kept with the module's time.monotonic,
// each pause is logged, and the deadline passing raises ApprovalTimeoutError.
struct PollRules {
    Module mod;
    nb::object request_id, poll_interval, timeout;

    poll::Next next(Py_ssize_t round, const poll::Deadline &deadline) const {
        return poll::paced(*this, round, deadline, poll_interval);
    }
    nb::object examine(nb::handle result, Py_ssize_t) const {
        nb::object status = result.attr(ORVEX_STR("get"))("status", "");
        return host::not_equal(status, nb::str("pending")) ? nb::borrow(result) : nb::object();
    }
    [[noreturn]] void timed_out() const {
        host::raise(mod.attr(ORVEX_STR("ApprovalTimeoutError"))(request_id, timeout));
    }
    void pending(nb::handle sleep_time) const {
        host::log(mod.attr(ORVEX_STR("logger")), "debug", "approval still pending, polling again", {},
                  host::kwargs({{ORVEX_STR("request_id"), request_id}, {ORVEX_STR("sleep"), sleep_time}}));
    }
    void pause(nb::handle seconds) const { mod.attr(ORVEX_STR("time")).attr(ORVEX_STR("sleep"))(seconds); }
    nb::object pause_async(nb::handle seconds) const {
        return mod.attr(ORVEX_STR("asyncio")).attr(ORVEX_STR("sleep"))(seconds);
    }
    // A burst of runs polls and decides in turns (coro::Turn).
    static constexpr bool kTakesTurns = true;
    const Module &turns() const { return mod; }

    template <typename F>
    void visit_objects(F &&visit) const {
        visit(mod.object());
        visit(request_id);
        visit(poll_interval);
        visit(timeout);
    }
};

PollRules poll_rules(const Module &m, nb::handle request_id, nb::handle poll_interval, nb::handle timeout) {
    return {m, nb::borrow(request_id), nb::borrow(poll_interval), nb::borrow(timeout)};
}

poll::Deadline poll_deadline(const Module &m, nb::handle timeout) {
    return poll::Deadline(poll::Clock::module_time(m), timeout);
}

// ---- asynchronous handler ------------------------------------------------------------------

// `client.create_request(**payload.to_create_request_kwargs())`, the awaitable.
nb::object start_creating(nb::handle payload, nb::handle client) {
    nb::object body = fn::call_method(payload, ORVEX_STR("to_create_request_kwargs"), {});
    return host::call(client.attr(ORVEX_STR("create_request")), nb::tuple(), body);
}

// The module's own functions that a run calls (fn::OwnFunctions): while the module attribute is
// still the one it was loaded with, its operation is awaited in place.
enum Own : size_t { kAsyncPoll };
using Helpers = std::shared_ptr<const fn::OwnFunctions>;

// The poll loop after the request was created, as the module's `_async_poll_until_resolved` runs
// it: the operation itself while that is the module's own function, else what it returns.
struct Polling {
    Task own;
    nb::object awaitable;
};

// After the request was created: the log line, then the poll loop.
Polling start_polling(const Config &c, const Helpers &own, nb::handle request, nb::handle client,
                      nb::handle created) {
    nb::object request_id = created[ORVEX_STR("id")];
    nb::object tool = request.attr(ORVEX_STR("tool"));
    host::log(c.mod.attr(ORVEX_STR("logger")), "info", "approval request %s created for %s",
              {request_id, tool});
    fn::OwnFunctions::Function poll = own->get(c.mod, kAsyncPoll);
    if (poll.own)
        return {
            poll::until_decided_async(poll_rules(c.mod, request_id, c.poll_interval(), c.timeout()),
                                      poll_deadline(c.mod, c.timeout()), nb::borrow(client), request_id),
            nb::object()};
    return {
        Task(), fn::call(poll.fn, {client, request_id, c.poll_interval(), c.timeout()},
                         ORVEX_NAMES("poll_interval", "timeout"))};
}

// The run itself; its client is closed around it by coro::closing. What the frame keeps across an
// await is its parameters (the collector sees them; see coro.hpp); the steps' values are made
// and dropped between awaits.
Task run_request(Module mod, Helpers own, nb::object state, nb::object request, nb::object denied_cls,
                 nb::object payload, nb::object client) {
    Config c(mod, state);
    try {
        nb::object creating = start_creating(payload, client);
        Polling polling;
        {
            nb::object created = co_await creating;
            polling = start_polling(c, own, request, client, created);
        }
        nb::object polled;
        if (polling.own)
            polled = co_await std::move(polling.own);
        else
            polled = co_await std::move(polling.awaitable);
        co_return decide(c, request, denied_cls, polled);
    } catch (nb::python_error &) {
        host::raise(translate(c, request, denied_cls, host::caught()));
    }
}

// A run's first step: the request body and the client, then the run itself with the client
// closed around it, to await in place.
Task start_run(const Config &c, const Helpers &own, nb::handle request) {
    nb::object denied_cls = host::import_from(ORVEX_STR("orvex.approval"), ORVEX_STR("ApprovalDenied"));
    nb::object payload = fn::call(c.mod, ORVEX_STR("build_approval_request_payload"),
                                  {request, c.signing_key()}, ORVEX_NAMES("signing_key"));
    nb::object client = fn::call(c.mod, ORVEX_STR("AsyncOrvexCloudClient"), {c.api_key(), c.base_url()},
                                 ORVEX_NAMES("base_url"));
    return coro::closing(client, run_request(c.mod, own, nb::borrow(c.state()), nb::borrow(request),
                                             denied_cls, payload, client));
}

Task core(Module mod, Helpers own, nb::object state, nb::object request) {
    Task run = start_run(Config(mod, state), own, request);
    nb::object result = co_await std::move(run);
    co_return result;
}

nb::object core_coroutine(const Config &c, const Helpers &own, nb::handle request) {
    return coro::make_coroutine(core(c.mod, own, nb::borrow(c.state()), nb::borrow(request)), "_core",
                                "async_cloud_approval.<locals>._core");
}

// The worker's side of a run on its own loop: first hands the calling thread the loop and the
// task (so an interrupt there can cancel the run), then runs the approval.
Task announce_then_run(Module mod, nb::object handoff, nb::object core) {
    {
        nb::object asyncio = mod.attr(ORVEX_STR("asyncio"));
        nb::object loop = fn::call_method(asyncio, ORVEX_STR("get_running_loop"));
        nb::object task = fn::call_method(asyncio, ORVEX_STR("current_task"));
        nb::object pair = nb::make_tuple(loop, task);
        fn::call_method(handoff, ORVEX_STR("put"), {pair});
    }
    nb::object result = co_await core;
    co_return result;
}

// The calling thread was interrupted (Ctrl-C) while the run went on in the worker: cancel the run
// (its cleanup closes the client) and wait for it, so the interrupt propagates promptly.
void cancel_worker_run(nb::handle future, nb::handle handoff) {
    if (host::truthy(fn::call_method(future, ORVEX_STR("cancel")))) return;  // never started
    // The worker announces its loop and task as soon as the run starts; a run that ended before
    // that has nothing to cancel.
    nb::object pair;
    nb::object empty = host::import_from("queue", "Empty");
    nb::object wait = nb::float_(0.05);
    while (!pair.is_valid() && !host::truthy(fn::call_method(future, ORVEX_STR("done")))) {
        try {
            pair = fn::call_method(handoff, ORVEX_STR("get"), {Py_True, wait});
        } catch (nb::python_error &e) {
            if (!e.matches(empty)) throw;
        }
    }
    if (pair.is_valid()) {
        std::vector<nb::object> loop_task = host::unpack(pair, 2);
        try {
            nb::object cancel = loop_task[1].attr(ORVEX_STR("cancel"));
            fn::call_method(loop_task[0], ORVEX_STR("call_soon_threadsafe"), {cancel});
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_RuntimeError)) throw;  // the loop already closed: the run is over
        }
    }
    try {
        fn::call_method(future, ORVEX_STR("result"));
    } catch (nb::python_error &e) {
        // The run's own ending (its CancelledError, an error of its cleanup) gives way to the
        // interrupt being handled; a second interrupt while waiting goes out at once.
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
    }
}

// Runs a fresh `_core` on a one-worker pool with its own event loop, blocking until it is done.
nb::object run_in_worker_thread(const Config &c, const Helpers &own, nb::handle request) {
    nb::object pool = host::call(c.futures().attr(ORVEX_STR("ThreadPoolExecutor")), nb::tuple(),
                                 host::kwargs({{ORVEX_STR("max_workers"), nb::int_(1)}}));
    nb::object executor = pool.attr(ORVEX_STR("__enter__"))();
    nb::object result;
    Failure failure;
    try {
        nb::object handoff =
            fn::call_method(host::import_module(ORVEX_STR("queue")), ORVEX_STR("SimpleQueue"));
        // Read into an object first: a lookup failing inside the call's argument packing would abort.
        nb::object run = c.mod.attr(ORVEX_STR("asyncio")).attr(ORVEX_STR("run"));
        nb::object work =
            coro::make_coroutine(announce_then_run(c.mod, handoff, core_coroutine(c, own, request)), "_core",
                                 "async_cloud_approval.<locals>._core");
        nb::object future = fn::call_method(executor, ORVEX_STR("submit"), {run, work});
        try {
            result = fn::call_method(future, ORVEX_STR("result"));
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_Exception)) throw;
            // KeyboardInterrupt (or another BaseException) in this thread: stop the run first.
            Failure interrupted;
            interrupted.capture();
            cancel_worker_run(future, handoff);
            interrupted.rethrow();
        }
    } catch (...) {
        failure.capture();
    }
    if (failure) {
        nb::handle exc = failure.exception();
        nb::object tb = host::getattr_or(exc, ORVEX_STR("__traceback__"), nb::none());
        pool.attr(ORVEX_STR("__exit__"))(exc.type(), exc, tb);
        failure.rethrow();
    }
    pool.attr(ORVEX_STR("__exit__"))(nb::none(), nb::none(), nb::none());
    return result;
}

Task handle_async(Module mod, Helpers own, nb::object state, nb::object request) {
    Config c(mod, state);
    bool loop_running = true;
    try {
        c.mod.attr(ORVEX_STR("asyncio")).attr(ORVEX_STR("get_running_loop"))();
    } catch (nb::python_error &e) {
        // Only a missing event loop sends the run to a worker thread; a RuntimeError raised by
        // the run itself must propagate, or a second cloud request would be created.
        if (!e.matches(PyExc_RuntimeError)) throw;
        loop_running = false;
    }
    if (!loop_running) co_return run_in_worker_thread(c, own, request);
    // Building the request body and the client, and the client's first request, are the costly
    // part of a run: a burst of runs on one loop takes them in turns across loop iterations
    // rather than all in one (see coro::Turn for the figures).
    for (coro::Turn turn;;) {
        nb::object wait = turn.wait(mod);
        if (wait.is_none()) break;
        co_await wait;
    }
    Task run = start_run(c, own, request);
    nb::object result = co_await std::move(run);
    co_return result;
}

// ---- signed approvals ----------------------------------------------------------------------
//
// A signed approval arrives as hex text or as base64 text; `decode_signed_approval` reads either
// form. The order the readers try them in differs on purpose and is kept: the cloud-response
// reader takes text made only of hex digits as hex and otherwise checks base64 strictly; the
// Temporal handler tries lenient base64 first, then hex.

}  // namespace

nb::object orvex::approval::decode_signed_approval(nb::handle base64, nb::handle raw, SignedForm form) {
    switch (form) {
        case SignedForm::kHex: return host::bytes_fromhex(raw);
        case SignedForm::kBase64: return fn::call_method(base64, ORVEX_STR("b64decode"), {raw});
        case SignedForm::kStrictBase64:
            return fn::call_method(base64, ORVEX_STR("b64decode"), {raw, Py_True}, ORVEX_NAMES("validate"));
    }
    throw std::logic_error("unknown signed-approval form");
}

namespace {

// Whether `re.match("^[0-9a-fA-F]+$", raw)` matches text `raw`: hex digits, then at most the one
// newline that `$` lets through at the end.
bool matches_hex_pattern(nb::handle raw) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(raw.ptr()) < 0) throw nb::python_error();
#endif
    Py_ssize_t n = PyUnicode_GET_LENGTH(raw.ptr());
    int kind = PyUnicode_KIND(raw.ptr());
    const void *data = PyUnicode_DATA(raw.ptr());
    if (n > 0 && PyUnicode_READ(kind, data, n - 1) == '\n') --n;
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

nb::object extract_signed_approvals(const Module &m, nb::handle result) {
    nb::object responses = fn::call_method(result, ORVEX_STR("get"), {ORVEX_STR("responses"), nb::list()});
    if (!host::truthy(responses)) host::raise_new(m.attr(ORVEX_STR("OrvexCloudError")), kNoResponses);

    nb::object base64 = host::import_module(ORVEX_STR("base64"));
    nb::object response_cls =
        host::import_from(ORVEX_STR("orvex.cp_approval"), ORVEX_STR("ControlPlaneApprovalResponseV1"));
    nb::object from_response =
        host::import_from(ORVEX_STR("orvex.cp_approval"), ORVEX_STR("signed_approvals_from_response"));
    // Text is checked natively (as the pattern would); anything else goes to the pattern, which
    // raises what it raises for it.
    nb::object hex_pattern;

    nb::list signed_b64;
    for (nb::handle r : responses) {
        nb::object raw = host::mapping_get(r, ORVEX_STR("signed_approval"));
        if (!host::truthy(raw)) continue;
        bool hex_like;
        if (PyUnicode_Check(raw.ptr())) {
            hex_like = matches_hex_pattern(raw);
        } else {
            if (!hex_pattern.is_valid())
                hex_pattern = fn::call_method(host::import_module(ORVEX_STR("re")), ORVEX_STR("compile"),
                                              {ORVEX_STR("^[0-9a-fA-F]+$")});
            hex_like = host::truthy(fn::call_method(hex_pattern, ORVEX_STR("match"), {raw}));
        }
        if (hex_like && nb::len(raw) % 2 == 0) {
            try {
                nb::object encoded = fn::call_method(base64, ORVEX_STR("b64encode"),
                                                     {decode_signed_approval(base64, raw, SignedForm::kHex)});
                signed_b64.append(fn::call_method(encoded, ORVEX_STR("decode"), {}));
                continue;
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
        try {
            decode_signed_approval(base64, raw, SignedForm::kStrictBase64);
            signed_b64.append(raw);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object cause = host::caught();
            host::raise_from(m.attr(ORVEX_STR("OrvexCloudError"))(kMalformed), cause);
        }
    }

    nb::handle signed_or_none = nb::len(signed_b64) ? nb::handle(signed_b64) : nb::none();
    nb::object response = fn::call(response_cls, {ORVEX_STR("approved"), signed_or_none},
                                   ORVEX_NAMES("status", "signed_approvals_b64"));
    nb::object approvals = fn::call(from_response, {response});
    if (!host::truthy(approvals)) host::raise_new(m.attr(ORVEX_STR("OrvexCloudError")), kNoResponses);
    if (nb::len(approvals) == 1) return approvals[nb::int_(0)];
    return approvals;
}

// ---- factories -----------------------------------------------------------------------------

// The handler's closure state (see Config).
nb::object config_state(nb::handle api_key, nb::handle signing_key, nb::handle base_url,
                        nb::handle poll_interval, nb::handle timeout, nb::handle futures) {
    host::reject_nan(poll_interval, "poll_interval");
    host::reject_nan(timeout, "timeout");
    return nb::make_tuple(api_key, signing_key, base_url, poll_interval, timeout, futures);
}

constexpr const char *kHandleDoc =
    "Approval handler: create the cloud approval request for `request`, wait for the decision "
    "and return the signed approval(s), or raise the core library's ApprovalDenied.";

}  // namespace

NB_MODULE(approval, m) {
    m.doc() =
        "Cloud approval handlers for the core library: cloud_approval() (blocking) and "
        "async_cloud_approval() (asyncio) create an approval request in Orvex Cloud, wait for a "
        "reviewer's decision and return signed approvals.";
    for (const char *name : {"base64", "hashlib", "logging", "time"})
        m.attr(name) = host::import_module(name);
    // asyncio is imported when first read (by the asynchronous handler, or whoever reads
    // `approval.asyncio`) rather than at load, where it would cost every importer of the module
    // some ten milliseconds; once read it is an attribute like the other host modules.
    fn::def(
        m, "__getattr__", "Attributes imported on first use: asyncio.", {"name"},
        [](const fn::Ctx &ctx, nb::handle name) -> nb::object {
            if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "asyncio") == 0) {
                nb::object asyncio = host::import_module(ORVEX_STR("asyncio"));
                if (PyObject_SetAttr(ctx.mod.ptr().ptr(), name.ptr(), asyncio.ptr()) < 0)
                    throw nb::python_error();
                return asyncio;
            }
            nb::object text = nb::str("module '{}' has no attribute '{}'").format(nb::str(kModule), name);
            host::raise(fn::call(nb::handle(PyExc_AttributeError), {text}));
        });
    fn::def(m, "__dir__", "The module's names, asyncio included before it is imported.", {},
            [](const fn::Ctx &ctx) -> nb::object {
                nb::object names = nb::steal(PyDict_Keys(PyModule_GetDict(ctx.mod.ptr().ptr())));
                if (!names.is_valid()) throw nb::python_error();
                if (!PySequence_Contains(names.ptr(), ORVEX_STR("asyncio").ptr()))
                    nb::borrow<nb::list>(names).append(ORVEX_STR("asyncio"));
                return names;
            });
    for (const char *name : {"AsyncOrvexCloudClient", "OrvexCloudClient"})
        m.attr(name) = host::import_from("orvex_cloud.client", name);
    for (const char *name :
         {"ApprovalDeniedError", "ApprovalExpiredError", "ApprovalTimeoutError", "OrvexCloudError"})
        m.attr(name) = host::import_from("orvex_cloud.exceptions", name);
    m.attr(ORVEX_STR("build_approval_request_payload")) =
        host::import_from("orvex_cloud.petition", "build_approval_request_payload");
    m.attr(ORVEX_STR("logger")) = m.attr(ORVEX_STR("logging")).attr(ORVEX_STR("getLogger"))(kModule);
    nb::object default_base_url = host::import_from("orvex_cloud.client", "DEFAULT_BASE_URL");

    std::initializer_list<fn::Decl> factory_params = {
        "api_key",
        fn::kw_only,
        fn::opt("signing_key"),
        fn::opt("base_url", default_base_url),
        fn::opt("poll_interval", 2.0),
        fn::opt("timeout", 300.0)};
    auto blocking_sig = std::make_shared<const fn::Signature>("cloud_approval.<locals>._handle",
                                                              std::initializer_list<fn::Decl>{"request"});
    auto own_functions = std::make_shared<fn::OwnFunctions>(
        std::initializer_list<const char *>{"_async_poll_until_resolved"});  // in the order of `Own`
    Helpers own = own_functions;
    auto async_sig = std::make_shared<const fn::Signature>("async_cloud_approval.<locals>._handle",
                                                           std::initializer_list<fn::Decl>{"request"});
    fn::def(m, "cloud_approval",
            "Blocking approval handler backed by Orvex Cloud.\n\n"
            "Each call creates the approval request, polls it every `poll_interval` seconds for at\n"
            "most `timeout` seconds and returns the signed approval(s); denial, expiry and timeout\n"
            "raise the core library's ApprovalDenied.",
            factory_params,
            [blocking_sig](const fn::Ctx &ctx, nb::handle api_key, nb::handle signing_key,
                           nb::handle base_url, nb::handle poll_interval, nb::handle timeout) {
                nb::object state =
                    config_state(api_key, signing_key, base_url, poll_interval, timeout, nb::none());
                return fn::closure(ctx.mod, blocking_sig, "_handle", "cloud_approval.<locals>._handle",
                                   kHandleDoc, state, [](const fn::Ctx &own, nb::handle request) {
                                       return handle_blocking(Config(own.mod, own.state), request);
                                   });
            });
    fn::def(m, "async_cloud_approval",
            "Asynchronous approval handler backed by Orvex Cloud.\n\n"
            "Runs on the caller's event loop; without a running loop it runs the request on a\n"
            "worker thread with its own loop and blocks until it is done.",
            factory_params,
            [async_sig, own](const fn::Ctx &ctx, nb::handle api_key, nb::handle signing_key,
                             nb::handle base_url, nb::handle poll_interval, nb::handle timeout) {
                nb::object futures = host::import_module("concurrent.futures");
                nb::object state =
                    config_state(api_key, signing_key, base_url, poll_interval, timeout, futures);
                nb::object handler =
                    fn::closure(ctx.mod, async_sig, "_handle", "async_cloud_approval.<locals>._handle",
                                kHandleDoc, state, [own](const fn::Ctx &run, nb::handle request) {
                                    return handle_async(run.mod, own, run.state, nb::borrow(request));
                                });
                fn::mark_coroutine_function(handler);
                return handler;
            });
    fn::def(m, "_poll_until_resolved",
            "Poll the approval request until its status is no longer \"pending\"; raise "
            "ApprovalTimeoutError at the deadline.",
            {"client", "request_id", "poll_interval", "timeout"},
            [](const fn::Ctx &ctx, nb::handle client, nb::handle request_id, nb::handle poll_interval,
               nb::handle timeout) {
                return poll::until_decided(poll_rules(ctx.mod, request_id, poll_interval, timeout),
                                           poll_deadline(ctx.mod, timeout), client, request_id);
            });
    fn::def_async(m, "_async_poll_until_resolved",
                  "Asynchronous _poll_until_resolved for AsyncOrvexCloudClient, sleeping with asyncio.sleep.",
                  {"client", "request_id", "poll_interval", "timeout"},
                  [](const fn::Ctx &ctx, nb::handle client, nb::handle request_id, nb::handle poll_interval,
                     nb::handle timeout) {
                      return poll::until_decided_async(
                          poll_rules(ctx.mod, request_id, poll_interval, timeout),
                          poll_deadline(ctx.mod, timeout), nb::borrow(client), nb::borrow(request_id));
                  });
    host::Module mod(m);
    own_functions->remember(mod);
    m.attr(ORVEX_STR("TemporalCloudApprovalHandler")) = temporal_handler_class(mod, default_base_url);
    fn::def(m, "temporal_cloud_approval",
            "Approval handler for Temporal activities (TemporalCloudApprovalHandler): short polls, then a\n"
            "retryable ApplicationError while the request is pending; resumes from heartbeats.",
            {"api_key", "signing_key", fn::kw_only, fn::opt("base_url", default_base_url),
             fn::opt("fast_poll_seconds", 2.0), fn::opt("fast_poll_attempts", nb::int_(3))},
            [](const fn::Ctx &ctx, nb::handle api_key, nb::handle signing_key, nb::handle base_url,
               nb::handle fast_poll_seconds, nb::handle fast_poll_attempts) {
                nb::object cls = ctx.mod.attr(ORVEX_STR("TemporalCloudApprovalHandler"));
                return fn::call(cls, {api_key, signing_key, base_url, fast_poll_seconds, fast_poll_attempts},
                                ORVEX_NAMES("base_url", "fast_poll_seconds", "fast_poll_attempts"));
            });
    fn::def(
        m, "_build_temporal_approval_idempotency_key",
        "\"appr_\" and the SHA-256 hex digest of \"<tool>|<workflow_id>|<workflow_run_id>|<activity_id>\": "
        "the same for every attempt of one activity.",
        {"request", fn::kw_only, fn::opt("workflow_id", nb::str("")), fn::opt("workflow_run_id", nb::str("")),
         fn::opt("activity_id", nb::str(""))},
        [](const fn::Ctx &ctx, nb::handle request, nb::handle workflow_id, nb::handle workflow_run_id,
           nb::handle activity_id) {
            return temporal_idempotency_key(ctx.mod, request, workflow_id, workflow_run_id, activity_id);
        });
    fn::def(m, "_extract_temporal_heartbeat_request_id",
            "The approval-request id recorded in heartbeat details (the value itself or the first item "
            "of a sequence), or None.",
            {"details"}, [](nb::handle details) { return temporal_heartbeat_request_id(details); });
    fn::def(m, "_extract_signed_approvals",
            "The core library's signed approvals of an approved poll result: one object when there is "
            "one, else the sequence.",
            {"result"},
            [](const fn::Ctx &ctx, nb::handle result) { return extract_signed_approvals(ctx.mod, result); });
}
