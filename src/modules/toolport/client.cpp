/*
 * Builds a Python class that wraps the core library's protocol client and gets approval gates
 * resolved through the cloud service. `__init__` either adopts a core client passed as the first
 * argument or builds and owns one. `__aenter__` and `__aexit__` open and close only an owned
 * client, and turn an exception group holding a transport failure into the package's
 * TransportError. `call_tool` resolves approvals before the call for tools gated outright. For
 * other tools it calls first, then on failure either retries once after an enforcement denial in
 * observe-first mode, or resolves approvals from the gate error and calls again. Every method
 * reads the instance attributes set in `__init__`, and attributes the wrapper lacks are read from
 * `_inner`.
 */
#include "toolport.hpp"

namespace orvex::toolport {

// ---- the protocol client wrapper -------------------------------------------------------------

static void client_init(const fn::Ctx &ctx, nb::handle self, nb::handle args, nb::handle api_key,
                        nb::handle base_url, nb::handle poll_interval, nb::handle approval_timeout,
                        nb::handle inject_warrant, nb::handle auto_report_schema, nb::handle dry_run,
                        nb::handle kwargs) {
    // The module is where helpers such as the logger, `report_schema` and the extraction functions
    // are looked up, at each call.
    const Module &m = ctx.mod;
    // Both durations are checked before the import or any client construction, so a bad value
    // fails with nothing created.
    require_seconds(poll_interval, "poll_interval");
    require_seconds(approval_timeout, "approval_timeout");
    nb::object core_client;
    try {
        core_client = host::import_from(ORVEX_STR("orvex.toolport"), ORVEX_STR("SecureToolportClient"));
    } catch (nb::python_error &e) {
        // Only an ImportError is replaced with the install hint; any other error from the import
        // propagates unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object err = host::caught();
        // The new ImportError is chained from the caught one, so the original failure stays
        // visible as its cause.
        host::raise_from(fn::call(nb::handle(PyExc_ImportError),
                                  {nb::str("orvex package is required. Install with: pip install orvex")}),
                         err);
    }
    // `dry_run=None` takes the mode from `observe_first_from_env`; any other value is used by its
    // truthiness, so `dry_run=False` forces enforcement.
    nb::object mode = nb::borrow(dry_run);
    if (mode.is_none()) mode = fn::call(m.attr(ORVEX_STR("observe_first_from_env")), {});
    bool observe = host::truthy(mode);
    set(self, ORVEX_STR("_dry_run"), nb::bool_(observe));
    if (observe)
        host::log(m.attr(ORVEX_STR("logger")), "info",
                  "orvex_cloud.toolport: observe-first (dry_run=True); set ORVEX_ENFORCEMENT=enforce to fail "
                  "closed");
    // A core client given as the first positional argument is adopted and marked not owned, so the
    // async context methods leave opening and closing it to the caller; the other args and kwargs
    // go unused in this branch.
    if (PyTuple_GET_SIZE(args.ptr()) > 0 && host::isinstance(PyTuple_GET_ITEM(args.ptr(), 0), core_client)) {
        set(self, ORVEX_STR("_inner"), PyTuple_GET_ITEM(args.ptr(), 0));
        set(self, ORVEX_STR("_owns_inner"), Py_False);
    } else {
        // Hands the wrapper's `inject_warrant` (default True) to the core constructor through
        // kwargs; PyDict_SetDefault returns null only on error.
        if (PyDict_SetDefault(kwargs.ptr(), ORVEX_STR("inject_warrant").ptr(), inject_warrant.ptr()) ==
            nullptr)
            throw nb::python_error();
        set(self, ORVEX_STR("_inner"), host::call(core_client, args, kwargs));
        set(self, ORVEX_STR("_owns_inner"), Py_True);
    }
    set(self, ORVEX_STR("_api_key"), host::setting(api_key, "ORVEX_API_KEY", nb::str("")));
    set(self, ORVEX_STR("_base_url"),
        host::setting(base_url, "ORVEX_CONTROL_PLANE_URL",
                      host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_BASE_URL"))));
    set(self, ORVEX_STR("_dashboard_url"), dashboard_base(m, nb::none()));
    set(self, ORVEX_STR("_poll_interval"), poll_interval);
    set(self, ORVEX_STR("_approval_timeout"), approval_timeout);
    set(self, ORVEX_STR("_auto_report_schema"), auto_report_schema);
}

// ---- a lost tool server ----------------------------------------------------------------------

// Whether `exc` is a failure of the connection itself: an OSError, an HTTP client's transport
// error (httpx and the SDK's fork of it both name it TransportError), or the SDK's in-memory
// streams found broken or closed because the transport under them went away.
static bool is_transport_failure(nb::handle exc) {
    // Any OSError subclass counts, which covers refused, reset and broken connections.
    if (PyObject_IsInstance(exc.ptr(), PyExc_OSError)) return true;
    // Walking the MRO makes subclasses of the named errors match too; matching goes by defining
    // module and short class name, so neither httpx nor anyio has to be imported here.
    nb::handle mro = reinterpret_cast<PyTypeObject *>(Py_TYPE(exc.ptr()))->tp_mro;
    for (nb::handle cls : nb::borrow<nb::tuple>(mro)) {
        nb::object module = host::getattr_or(cls, ORVEX_STR("__module__"), nb::none());
        // Classes whose `__module__` is missing or not a string are skipped.
        if (!PyUnicode_Check(module.ptr())) continue;
        const char *module_name = PyUnicode_AsUTF8(module.ptr());
        if (!module_name) {  // a module name that is no valid text names no transport
            PyErr_Clear();
            continue;
        }
        std::string_view from = module_name;
        std::string_view name = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_name;
        // For static types `tp_name` carries the dotted module path, so only the part after the
        // last dot is compared, e.g. "httpx.TransportError" gives "TransportError".
        if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
        // A prefix match also accepts submodules such as "httpx._exceptions".
        if (from.starts_with("httpx") && name == "TransportError") return true;
        if (from.starts_with("anyio") && (name == "BrokenResourceError" || name == "ClosedResourceError"))
            return true;
    }
    return false;
}

// The first transport failure among the members of an exception group (and their members),
// or an invalid object. Bounded: a group nests at most 16 deep and 1,000 members are looked at.
static nb::object transport_failure_in(nb::handle exc, int depth, int &budget) {
    // `budget` is shared by reference across the whole walk and pays for every node, groups
    // included: a group of three plain errors uses four.
    if (depth > 16 || --budget < 0) return nb::object();
    nb::object members = host::getattr_or(exc, ORVEX_STR("exceptions"), nb::none());
    // An object without a tuple `exceptions` is a leaf and is tested directly.
    if (!PyTuple_Check(members.ptr())) return is_transport_failure(exc) ? nb::borrow(exc) : nb::object();
    for (nb::handle member : nb::borrow<nb::tuple>(members)) {
        // Members that are not exception instances are skipped.
        if (!PyExceptionInstance_Check(member.ptr())) continue;
        nb::object found = transport_failure_in(member, depth + 1, budget);
        // Depth first, so the first match in member order wins.
        if (found.is_valid()) return found;
    }
    return nb::object();
}

// The protocol SDK's task groups report a tool server that went away (killed mid-call, or never
// there) as an exception group around the transport's error, from wherever the session's tasks
// end. The caller gets the package's TransportError instead, chained from the group; anything
// else passes through as it is.
[[noreturn]] static void raise_session_failure(nb::handle err) {
    nb::object members = host::getattr_or(err, ORVEX_STR("exceptions"), nb::none());
    // Only groups that are also Exceptions are translated; a BaseExceptionGroup that is not an
    // Exception, such as one holding a cancellation, passes through untouched.
    if (PyTuple_Check(members.ptr()) && PyObject_IsInstance(err.ptr(), PyExc_Exception)) {
        int budget = 1000;
        nb::object failure = transport_failure_in(err, 0, budget);
        if (failure.is_valid()) {
            // The detail is appended only when non-empty, e.g. "lost the connection to the
            // protocol tool server (ReadError)" when it is empty.
            nb::object detail = logged_error(failure);
            nb::object text = host::add(
                host::add(host::add(nb::str("lost the connection to the protocol tool server ("),
                                    class_name(failure)),
                          host::truthy(detail) ? host::add(nb::str(": "), detail) : nb::object(nb::str(""))),
                nb::str(")"));
            nb::object type =
                host::import_from(ORVEX_STR("orvex_cloud.exceptions"), ORVEX_STR("TransportError"));
            // The code and remediation go in as keywords after the message.
            nb::object exc = fn::call(type,
                                      {text, ORVEX_STR("transport_error"),
                                       nb::str("Check that the tool server is running and reachable; the "
                                               "protocol session was closed.")},
                                      ORVEX_NAMES("code", "remediation"));
            // Chained from the whole group, so its tracebacks stay reachable as `__cause__`.
            host::raise_from(exc, err);
        }
    }
    // Anything that is not a group, or a group without a transport failure, is re-raised as it
    // came.
    host::raise(err);
}

static Task client_aenter(Module m, nb::object self) {
    (void) m;
    // An adopted inner client is not entered here; its caller manages it.
    if (host::truthy(get(self, ORVEX_STR("_owns_inner")))) {
        try {
            nb::object entering = fn::call_method(get(self, ORVEX_STR("_inner")), ORVEX_STR("__aenter__"));
            co_await entering;
        } catch (nb::python_error &e) {
            // Errors that `is_exception` rejects are rethrown unchanged; the rest go through the
            // transport translation.
            if (!is_exception(e)) throw;
            raise_session_failure(host::caught());
        }
    }
    // Schema reporting runs only after the inner session is open, because it calls `list_tools` on
    // it; its failures are logged, not raised.
    if (host::truthy(get(self, ORVEX_STR("_auto_report_schema")))) {
        nb::object reporting = fn::call_method(self, ORVEX_STR("_report_schema_from_inner"));
        co_await reporting;
    }
    // Returning the wrapper means `async with` binds it and not the inner client.
    co_return self;
}

static Task client_aexit(Module m, nb::object self, nb::object args) {
    (void) m;
    if (host::truthy(get(self, ORVEX_STR("_owns_inner")))) {
        try {
            // The exit triple is forwarded unchanged; the inner result is dropped and None
            // returned, so the wrapper never suppresses an exception.
            nb::object exit = get(get(self, ORVEX_STR("_inner")), ORVEX_STR("__aexit__"));
            nb::object exiting = host::call(exit, args, nb::dict());
            co_await exiting;
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            raise_session_failure(host::caught());
        }
    }
    co_return nb::none();
}

static Task report_schema_from_inner(Module m, nb::object self) {
    nb::object logger = m.attr(ORVEX_STR("logger"));
    try {
        nb::object listing = fn::call_method(get(self, ORVEX_STR("_inner")), ORVEX_STR("list_tools"));
        // A result without a `tools` attribute counts as an empty list.
        nb::object tools_result = co_await listing;
        nb::list tools;
        nb::object listed = host::getattr_or(tools_result, ORVEX_STR("tools"), nb::list());
        // Each tool becomes plain data: `model_dump()` when it has one, else its instance
        // `__dict__`, else the object itself.
        host::for_each(listed, [&](nb::handle t) {
            if (has_attr(t, ORVEX_STR("model_dump")))
                tools.append(fn::call_method(t, ORVEX_STR("model_dump")));
            else if (has_attr(t, ORVEX_STR("__dict__")))
                tools.append(t.attr(ORVEX_STR("__dict__")));
            else
                tools.append(t);
        });
        // With no tools, no report is sent; only a debug line is logged.
        if (nb::len(tools) == 0) {
            host::log(logger, "debug", "auto_report_schema: no tools returned from inner client, skipping");
            co_return nb::none();
        }
        nb::object reporting =
            fn::call(m.attr(ORVEX_STR("report_schema")),
                     {tools, get(self, ORVEX_STR("_api_key")), get(self, ORVEX_STR("_base_url"))},
                     ORVEX_NAMES("api_key", "base_url"));
        nb::object result = co_await reporting;
        // The report result is read as a mapping, and a missing `templates_created` logs as 0.
        nb::object created =
            fn::call_method(result, ORVEX_STR("get"), {ORVEX_STR("templates_created"), nb::int_(0)});
        host::log(logger, "info", "auto_report_schema: created %d templates from %d tools",
                  {created, nb::int_(nb::len(tools))});
    } catch (nb::python_error &e) {
        // Any Exception from listing or reporting ends as a warning, so entering the context still
        // succeeds.
        if (!is_exception(e)) throw;
        nb::object text = logged_error(host::caught());
        host::log(logger, "warning", "auto_report_schema: failed to report schema - %s", {text});
    }
    co_return nb::none();
}

// obj.name(*positional, **kwargs) through vectorcall: no bound method, no argument tuple, and
// for the usual keywords of a tool call no keyword-name tuple either.
static nb::object call_method_kw(nb::handle obj, nb::handle name,
                                 std::initializer_list<nb::handle> positional, nb::handle kwargs) {
    // Eight stack slots hold the target, the positionals and the keyword values; a usual tool call
    // needs four (self, name, arguments, warrant_context), while six keywords make nine and move
    // to the heap.
    constexpr size_t kInline = 8;
    const size_t nkw = static_cast<size_t>(PyDict_GET_SIZE(kwargs.ptr()));
    const size_t total = 1 + positional.size() + nkw;
    PyObject *inline_args[kInline];
    std::vector<PyObject *> heap_args;
    PyObject **argv = inline_args;
    if (total > kInline) {
        heap_args.resize(total);
        argv = heap_args.data();
    }
    size_t n = 0;
    // PyObject_VectorcallMethod finds the method on `argv[0]`, which is also passed as self.
    argv[n++] = obj.ptr();
    for (nb::handle p : positional) argv[n++] = p.ptr();
    nb::object kwnames;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // When `warrant_context` is the only keyword, a cached names tuple is reused. The key is
    // compared by identity with the interned string, so an equal but distinct string takes the
    // general path to the same result.
    if (nkw == 1 && PyDict_Next(kwargs.ptr(), &pos, &key, &value) &&
        key == ORVEX_STR("warrant_context").ptr()) {
        kwnames = nb::borrow(ORVEX_NAMES("warrant_context"));
        argv[n++] = value;
    } else if (nkw) {
        // Names are stored in dict order, matching the values appended after the positionals.
        PyObject *names = PyTuple_New(static_cast<Py_ssize_t>(nkw));
        if (!names) throw nb::python_error();
        kwnames = nb::steal(names);
        pos = 0;
        Py_ssize_t i = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            // PyTuple_SET_ITEM steals a reference, so the key is borrowed and released to give the
            // tuple its own.
            PyTuple_SET_ITEM(names, i++, nb::borrow(key).release().ptr());
            argv[n++] = value;  // the dict holds it for the call
        }
    }
    PyObject *result =
        PyObject_VectorcallMethod(name.ptr(), argv, 1 + positional.size(), nkw ? kwnames.ptr() : nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// inner.call_tool(tool_name, arguments, approvals=approvals, **kwargs)
static nb::object inner_call_with_approvals(nb::handle inner, nb::handle tool_name, nb::handle arguments,
                                            nb::handle approvals, nb::handle kwargs) {
    nb::object method = inner.attr(ORVEX_STR("call_tool"));
    // PyDict_Contains returns -1 on error, 1 when present and 0 when absent.
    int dup = PyDict_Contains(kwargs.ptr(), ORVEX_STR("approvals").ptr());
    if (dup < 0) throw nb::python_error();
    if (dup) {
        nb::object qualname = host::getattr_or(method, ORVEX_STR("__qualname__"), nb::str("call_tool"));
        // Reproduces Python's own duplicate-keyword TypeError, named after the method's
        // `__qualname__` when it has one.
        raise_text(PyExc_TypeError, nb::cast<std::string>(host::str(qualname)) +
                                        "() got multiple values for keyword argument 'approvals'");
    }
    nb::dict kw;
    // `approvals` goes in first and kwargs are merged after it; duplicates were rejected above, so
    // this only fixes keyword order.
    kw[ORVEX_STR("approvals")] = approvals;
    if (PyDict_Update(kw.ptr(), kwargs.ptr()) < 0) throw nb::python_error();
    return host::call(method, nb::make_tuple(tool_name, arguments), kw);
}

static Task client_call_tool(Module m, nb::object self, nb::object tool_name, nb::object arguments,
                             nb::object kwargs) {
    // `warrant_context` defaults to False unless the caller supplies it.
    if (PyDict_SetDefault(kwargs.ptr(), ORVEX_STR("warrant_context").ptr(), Py_False) == nullptr)
        throw nb::python_error();
    // For a tool gated outright, approvals are resolved before anything is sent, with no fallback
    // exception, and it is called once.
    nb::object gated = fn::call(m.attr(ORVEX_STR("_is_tool_unconditionally_gated")), {tool_name});
    if (host::truthy(gated)) {
        nb::object resolving = fn::call_method(self, ORVEX_STR("_resolve_approval"), {tool_name, arguments});
        nb::object approvals = co_await resolving;
        nb::object calling = inner_call_with_approvals(get(self, ORVEX_STR("_inner")), tool_name, arguments,
                                                       approvals, kwargs);
        nb::object result = co_await calling;
        co_return result;
    }
    // C++ forbids `co_await` inside a handler, so the failure is kept and examined after the catch
    // block.
    Failure failure;
    try {
        nb::object calling = call_method_kw(get(self, ORVEX_STR("_inner")), ORVEX_STR("call_tool"),
                                            {tool_name, arguments}, kwargs);
        nb::object result = co_await calling;
        co_return result;
    } catch (nb::python_error &e) {
        // Errors that `is_exception` rejects are rethrown at once, with no retry.
        if (!is_exception(e)) throw;
        failure.capture();
    }
    nb::handle exc = failure.exception();
    // In observe-first mode an enforcement denial is logged and the call retried once, instead of
    // failing.
    if (host::truthy(get(self, ORVEX_STR("_dry_run"))) &&
        host::truthy(fn::call(m.attr(ORVEX_STR("_is_enforcement_denial")), {exc}))) {
        host::log(m.attr(ORVEX_STR("logger")), "info",
                  "orvex_cloud.toolport: observe-first allowing '%s' after %s", {tool_name, class_name(exc)});
        // Forced to False for the retry, overriding any value the caller passed.
        if (PyDict_SetItem(kwargs.ptr(), ORVEX_STR("warrant_context").ptr(), Py_False) < 0)
            throw nb::python_error();
        Failure retry_failure;
        try {
            nb::object calling = call_method_kw(get(self, ORVEX_STR("_inner")), ORVEX_STR("call_tool"),
                                                {tool_name, arguments}, kwargs);
            nb::object result = co_await calling;
            co_return result;
        } catch (...) {
            // Whatever the retry raises is rethrown with the denial set as its context, as if
            // raised while handling it.
            retry_failure.capture();
        }
        host::set_context(retry_failure.exception(), exc);  // raised while handling the denial
        retry_failure.rethrow();
    }
    // An error that is neither a handled denial nor an approval gate error is rethrown as it was
    // caught.
    if (!host::truthy(fn::call(m.attr(ORVEX_STR("_is_approval_gate_error")), {exc}))) failure.rethrow();
    // The gate error is passed as `fallback_exc` so the warrant id and request hash can be taken
    // from it.
    nb::object resolving = fn::call_method(self, ORVEX_STR("_resolve_approval"), {tool_name, arguments, exc},
                                           ORVEX_NAMES("fallback_exc"));
    nb::object approvals = co_await resolving;
    nb::object calling =
        inner_call_with_approvals(get(self, ORVEX_STR("_inner")), tool_name, arguments, approvals, kwargs);
    // There is only one retry with the approvals; its errors propagate unchanged.
    nb::object result = co_await calling;
    co_return result;
}

static Task client_resolve_approval(Module m, nb::object self, nb::object tool_name, nb::object arguments,
                                    nb::object fallback_exc) {
    nb::object api_key = get(self, ORVEX_STR("_api_key"));
    // A missing key fails before any metadata is read or any request made.
    if (!host::truthy(api_key))
        raise_approval(
            m, ORVEX_STR("ToolportApprovalError"),
            nb::str("ORVEX_API_KEY is required for cloud approval resolution. Set it in the environment "
                    "or pass api_key= to CloudToolportApprovalClient."),
            tool_name, Py_None, ORVEX_STR("ORVEX_API_KEY is not set"));
    nb::object exc_wid = nb::str(""), exc_tool = nb::str("");
    if (!fallback_exc.is_none()) {
        // Warrant id and tool name come from the gate error when there is one, unpacked into
        // exactly two values.
        std::vector<nb::object> meta =
            host::unpack(fn::call(m.attr(ORVEX_STR("_extract_warrant_meta_from_exc")), {fallback_exc}), 2);
        exc_wid = meta[0];
        exc_tool = meta[1];
    }
    nb::object wid = exc_wid;
    // When the error gives no warrant id, the first item of `_extract_warrant_meta()` is used.
    if (!host::truthy(wid)) {
        nb::object meta = fn::call(m.attr(ORVEX_STR("_extract_warrant_meta")), {});
        wid = meta[nb::int_(0)];
    }
    // A tool name mismatch is only logged; the name given to `call_tool` is used throughout.
    if (host::truthy(exc_tool) && host::not_equal(exc_tool, tool_name))
        host::log(m.attr(ORVEX_STR("logger")), "warning",
                  "approval gate tool mismatch: call_tool=%r exc.tool=%r; using call_tool value",
                  {tool_name, exc_tool});
    // By the keyword mapping below, the five values are approver keys, threshold, holder key,
    // canonical arguments and attestation.
    std::vector<nb::object> context = host::unpack(
        fn::call(m.attr(ORVEX_STR("_extract_approval_context")), {wid, tool_name, arguments}), 5);
    nb::object attestation = context[4];
    // The request hash starts empty; a hex `request_hash` in a mapping attestation takes priority.
    nb::object rh = empty_bytes();
    if (is_mapping(attestation)) {
        nb::object att_hash = host::mapping_get(attestation, ORVEX_STR("request_hash"));
        if (host::truthy(att_hash)) {
            try {
                nb::object stored = attestation[ORVEX_STR("request_hash")];
                rh = host::bytes_fromhex(host::str(stored));
            } catch (nb::python_error &e) {
                // A hash that is not valid hex (ValueError) or not text (TypeError) leaves the
                // hash empty for the fallback below.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
    }
    // The gate error's hash is used only when none was found and an error exists; on the outright
    // gate path the hash can stay empty.
    if (!host::truthy(rh) && !fallback_exc.is_none())
        rh = fn::call(m.attr(ORVEX_STR("_extract_request_hash")), {fallback_exc});
    nb::object resolving =
        fn::call(m.attr(ORVEX_STR("resolve_toolport_approval")),
                 {api_key, wid, tool_name, rh, context[2], context[3], attestation, context[0], context[1],
                  get(self, ORVEX_STR("_base_url")), get(self, ORVEX_STR("_dashboard_url")),
                  get(self, ORVEX_STR("_poll_interval")), get(self, ORVEX_STR("_approval_timeout"))},
                 ORVEX_NAMES("api_key", "warrant_id", "tool", "request_hash", "holder_key",
                             "args_canonical_cbor_b64", "approval_context_attestation", "approver_keys",
                             "threshold", "base_url", "dashboard_url", "poll_interval", "timeout"));
    nb::object result = co_await resolving;
    // Any non-list result, a tuple included, becomes a one-element list; a list is returned as it
    // is.
    if (!PyList_Check(result.ptr())) {
        nb::list wrapped;
        wrapped.append(result);
        co_return wrapped;
    }
    co_return result;
}

// Delegation: only attributes the instance lacks reach here. `_inner` is read from the instance
// dictionary itself, so an instance made without its constructor (copy, unpickling) gets an
// AttributeError instead of looking `_inner` up through this very method without end.
nb::object delegate_getattr(nb::handle self, nb::handle name) {
    auto missing = [&]() -> nb::object {
        // Uses Python's usual AttributeError wording, with the wrapper's class name.
        nb::object text = nb::str("'{}' object has no attribute '{}'").format(class_name(self), name);
        nb::object err = fn::call(nb::handle(PyExc_AttributeError), {text});
        host::raise(err);
    };
    // Non-string names, `_inner` and `__dict__` are never forwarded, which keeps a missing
    // `_inner` from sending the lookup back here.
    if (!PyUnicode_Check(name.ptr()) || host::equals_text(name, ORVEX_STR("_inner")) ||
        host::equals_text(name, ORVEX_STR("__dict__")))
        return missing();
    // PyObject_GenericGetDict returns a new reference, which is then stolen.
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw nb::python_error();
    nb::object ns = nb::steal(dict);
    PyObject *inner = PyDict_GetItemWithError(ns.ptr(), ORVEX_STR("_inner").ptr());
    // A null result with no error set means the key is absent, not a failure.
    if (!inner) {
        if (PyErr_Occurred()) throw nb::python_error();
        return missing();
    }
    // Holds its own reference to the inner client while the attribute is read from it.
    nb::object held = nb::borrow(inner);
    return host::get_attr(held, name);
}

// Every public behaviour is declared here; the defaults are a 3 second poll, a 300 second timeout
// and warrant injection on.
nb::object make_client_class(const Module &m) {
    classes::ClassDef def{
        kClientName,
        "Drop-in for the core library's protocol client that resolves approval gates through "
        "Orvex Cloud: whole-tool gates before the call is sent, other gates after the server "
        "answers -32002, then one retry with the signed approvals."};
    def.methods.push_back(fn::method(
        "__init__", "Wrap an existing core client (args[0]) or create one from args and kwargs.",
        {"self", fn::var_args("args"), fn::opt("api_key"), fn::opt("base_url", nb::str("")),
         fn::opt("poll_interval", 3.0), fn::opt("approval_timeout", 300.0), fn::opt("inject_warrant", true),
         fn::opt("auto_report_schema", false), fn::opt("dry_run"), fn::var_kwargs("kwargs")},
        [](const fn::Ctx &ctx, nb::handle self, nb::handle args, nb::handle api_key, nb::handle base_url,
           nb::handle poll_interval, nb::handle approval_timeout, nb::handle inject_warrant,
           nb::handle auto_report_schema, nb::handle dry_run, nb::handle kwargs) {
            client_init(ctx, self, args, api_key, base_url, poll_interval, approval_timeout, inject_warrant,
                        auto_report_schema, dry_run, kwargs);
        }));
    def.methods.push_back(fn::method(
        "__aenter__", "Open an owned inner client; report schemas when asked.", {"self"},
        [](const fn::Ctx &ctx, nb::handle self) { return client_aenter(ctx.mod, nb::borrow(self)); }));
    def.methods.push_back(
        fn::method("__aexit__", "Close an owned inner client; never suppresses an exception.",
                   {"self", fn::var_args("args")}, [](const fn::Ctx &ctx, nb::handle self, nb::handle args) {
                       return client_aexit(ctx.mod, nb::borrow(self), nb::borrow(args));
                   }));
    def.methods.push_back(fn::method("_report_schema_from_inner",
                                     "Report the inner client's tools to Orvex Cloud; failures are logged.",
                                     {"self"}, [](const fn::Ctx &ctx, nb::handle self) {
                                         return report_schema_from_inner(ctx.mod, nb::borrow(self));
                                     }));
    def.methods.push_back(fn::method(
        "call_tool", "Call a tool, resolving its approval gate through Orvex Cloud when it has one.",
        {"self", "tool_name", "arguments", fn::var_kwargs("kwargs")},
        [](const fn::Ctx &ctx, nb::handle self, nb::handle tool_name, nb::handle arguments,
           nb::handle kwargs) {
            return client_call_tool(ctx.mod, nb::borrow(self), nb::borrow(tool_name), nb::borrow(arguments),
                                    nb::borrow(kwargs));
        }));
    def.methods.push_back(
        fn::method("_resolve_approval", "The signed approvals for one gated call, as a list.",
                   {"self", "tool_name", "arguments", fn::opt("fallback_exc")},
                   [](const fn::Ctx &ctx, nb::handle self, nb::handle tool_name, nb::handle arguments,
                      nb::handle fallback_exc) {
                       return client_resolve_approval(ctx.mod, nb::borrow(self), nb::borrow(tool_name),
                                                      nb::borrow(arguments), nb::borrow(fallback_exc));
                   }));
    def.methods.push_back(fn::method(
        "__getattr__", "Attributes the wrapper lacks are read from the core client.", {"self", "name"},
        [](nb::handle self, nb::handle name) { return delegate_getattr(self, name); }));
    nb::object cls = classes::make_class(m, def);
    // These methods return C++ tasks, so they are marked to be reported as coroutine functions;
    // `__init__` and `__getattr__` stay synchronous.
    for (const char *name :
         {"__aenter__", "__aexit__", "_report_schema_from_inner", "call_tool", "_resolve_approval"})
        fn::mark_coroutine_function(cls.attr(name));
    return cls;
}

}  // namespace orvex::toolport
