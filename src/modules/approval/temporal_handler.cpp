/*
 * Builds the TemporalCloudApprovalHandler class, a callable that resolves a tool call's approval
 * inside a workflow-engine activity without blocking for long. temporal_handle reads the
 * activity's ids and heartbeat details, derives an idempotency key and payload through functions
 * looked up by name on the module, opens an OrvexCloudClient as a context manager, and hands off
 * to temporal_with_client. That step resumes the heartbeat's request or creates a new one,
 * examines the result once, then short-polls through poll::until_decided with ShortPoll's rules. A
 * TemporalAttempt carries the module, SDK names and the current request id that every error
 * message and heartbeat reads. heartbeat_and_decide ends the attempt on a decision; an undecided
 * request ends it with a retryable ApprovalPendingRetry.
 */
#include "approval.hpp"

namespace orvex::approval {

// ---- workflow-engine handler ---------------------------------------------------------------
//
// Inside a workflow-engine activity a reviewer may take hours; the handler short-polls a few
// times, then fails the attempt with a retryable ApplicationError so the engine retries later
// and the worker thread is free meanwhile. Progress lives in the cloud and in the heartbeat
// details (the request id), so a later attempt resumes the same request.

constexpr const char *kTemporalHandlerDoc =
    "Approval handler for tool calls inside Temporal activities.\n\n"
    "Unlike cloud_approval, which long-polls and blocks a thread for minutes, this handler\n"
    "short-polls a few times and then raises a retriable ApplicationError, so that Temporal\n"
    "retries the activity later and the worker thread stays free while a human reviews. Each\n"
    "examined result is recorded with activity.heartbeat() (the approval-request id and its\n"
    "status): a retried attempt reads the id back and resumes the same request instead of\n"
    "creating a new one, and a stable idempotency key per activity and tool guards the creation.\n"
    "Approvers and thresholds come from the warrant (required_approvers, min_approvals).";

// `value or ""`
static nb::object or_empty(nb::handle value) {
    // Returns a new reference to `value` when it is truthy, otherwise the empty string; for
    // example None, 0 or an empty list all become "".
    return nb::borrow(host::truthy(value) ? value : ORVEX_STR(""));
}

// Accepts str and its subclasses only when they hold at least one code point; bytes, None and ""
// are all rejected.
static bool is_nonempty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// The key leaves out the attempt number, so every retry of one activity for one tool yields the
// same key. Example: tool "search" with ids "wf", "run" and "act" hashes "search|wf|run|act" and
// returns "appr_" followed by 64 hex digits.
nb::object temporal_idempotency_key(const Module &m, nb::handle request, nb::handle workflow_id,
                                    nb::handle workflow_run_id, nb::handle activity_id) {
    // A request without a `tool` attribute contributes "" as the first part; any other value is
    // passed through str().
    nb::object tool = host::str(host::getattr_or(request, ORVEX_STR("tool"), ORVEX_STR("")));
    nb::object parts = nb::make_tuple(tool, workflow_id, workflow_run_id, activity_id);
    // "|".join(...): its TypeError for an id that is not text.
    PyObject *joined = PyUnicode_Join(ORVEX_STR("|").ptr(), parts.ptr());
    if (!joined) throw nb::python_error();
    nb::object source = nb::steal(joined);
    nb::object encoded = nb::steal(PyUnicode_AsUTF8String(source.ptr()));  // source.encode("utf-8")
    if (!encoded.is_valid()) throw nb::python_error();
    // hashlib is read from the module's attributes rather than imported here.
    nb::object hasher = fn::call_method(m.attr(ORVEX_STR("hashlib")), ORVEX_STR("sha256"), {encoded});
    return host::add(ORVEX_STR("appr_"), fn::call_method(hasher, ORVEX_STR("hexdigest")));
}

// Accepts heartbeat details as a list or tuple (only the first element is read), a dict, or any
// object with an `approval_request_id` attribute. Example: [{"approval_request_id": "r1",
// "approval_status": "pending"}] yields "r1". Falsy details, a missing key, or an id that is not
// non-empty text all give None.
nb::object temporal_heartbeat_request_id(nb::handle details) {
    if (!host::truthy(details)) return nb::none();
    nb::object payload = nb::borrow(details);
    if (PyList_Check(details.ptr()) || PyTuple_Check(details.ptr())) {
        // Safe to index 0 here: a list or tuple that passed the truthiness check above has at
        // least one element.
        PyObject *first = PySequence_GetItem(details.ptr(), 0);
        if (!first) throw nb::python_error();
        payload = nb::steal(first);
    }
    if (PyDict_Check(payload.ptr())) {
        nb::object rid = fn::call_method(payload, ORVEX_STR("get"), {ORVEX_STR("approval_request_id")});
        if (is_nonempty_text(rid)) return rid;
    }
    // Reached by dicts without a usable key too; a dict has no such attribute, so the lookup gives
    // None and the result is None.
    nb::object rid = host::getattr_or(payload, ORVEX_STR("approval_request_id"), nb::none());
    if (is_nonempty_text(rid)) return rid;
    return nb::none();
}

// Imports the builder from orvex_core on every call. It passes the handler's signing key and
// holder with the request's warrant id, tool and arguments, then expects two items back; the
// second is converted to a dict.
static nb::object temporal_build_attestation(nb::handle self, nb::handle request) {
    nb::object build =
        host::import_from(ORVEX_STR("orvex_core"), ORVEX_STR("py_build_approval_context_attestation"));
    nb::object signing_key = self.attr(ORVEX_STR("_signing_key"));
    nb::object warrant_id = request.attr(ORVEX_STR("warrant_id"));
    nb::object tool = request.attr(ORVEX_STR("tool"));
    nb::object arguments = request.attr(ORVEX_STR("arguments"));
    nb::object holder = self.attr(ORVEX_STR("_holder"));
    nb::object built = fn::call(build, {signing_key, warrant_id, tool, arguments, holder});
    std::vector<nb::object> pair = host::unpack(built, 2);
    return nb::make_tuple(pair[0], host::to_dict(pair[1]));
}

// Missing or empty `responses` yields None. Responses with an empty `signed_approval` are skipped,
// and the first value that decodes and parses is returned.
static nb::object temporal_extract_approval(const Module &m, nb::handle data) {
    nb::object signed_cls = host::import_from(ORVEX_STR("orvex_core"), ORVEX_STR("SignedApproval"));
    nb::object responses = fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("responses"), nb::list()});
    if (!host::truthy(responses)) return nb::none();
    for (nb::handle resp : responses) {
        nb::object raw =
            fn::call_method(resp, ORVEX_STR("get"), {ORVEX_STR("signed_approval"), ORVEX_STR("")});
        if (!host::truthy(raw)) continue;
        // Base64 first here (see "signed approvals" above); each failure is logged with its form.
        constexpr std::pair<SignedForm, const char *> kForms[] = {
            {SignedForm::kBase64, "failed to decode signed_approval as base64: %s"},
            {SignedForm::kHex, "failed to decode signed_approval as hex: %s"}};
        // from_bytes runs inside the try, so a parse failure is also logged under that form's
        // message, and the next form or response is tried.
        for (auto [form, failure] : kForms) {
            try {
                nb::object decoded = decode_signed_approval(m.attr(ORVEX_STR("base64")), raw, form);
                return fn::call_method(signed_cls, ORVEX_STR("from_bytes"), {decoded});
            } catch (nb::python_error &e) {
                // Only Exception subclasses are logged and skipped; anything else, such as
                // KeyboardInterrupt, propagates at once.
                if (!e.matches(PyExc_Exception)) throw;
                nb::object exc = host::caught();
                host::log(m.attr(ORVEX_STR("logger")), "warning", failure, {exc});
            }
        }
    }
    return nb::none();
}

// One attempt of the handler: what it has learned so far and the SDK names it uses.
struct TemporalAttempt {
    // `self` and `request` are handles borrowed from the current call and are valid only while
    // temporal_handle runs. request_id starts as "" and is reassigned by temporal_with_client;
    // messages raised before that point read "for " with no id.
    Module mod;
    nb::handle self, request;
    nb::object activity, application_error;
    nb::object request_id = nb::str("");
};

// Constructs ApplicationError(message, type=..., non_retryable=...) and raises it. When `cause` is
// a valid handle the new error is chained from it; the default empty handle skips chaining.
[[noreturn]] static void raise_application_error(const TemporalAttempt &a, nb::handle message,
                                                 const char *type, bool non_retryable,
                                                 nb::handle cause = nb::handle()) {
    nb::object type_text = nb::str(type);
    nb::object exc = fn::call(a.application_error, {message, type_text, non_retryable ? Py_True : Py_False},
                              ORVEX_NAMES("type", "non_retryable"));
    if (cause.is_valid()) host::raise_from(exc, cause);
    host::raise(exc);
}

// `raise ApplicationError(prefix + str(exc), type="ApprovalTransportError", non_retryable=False)
// from exc`
[[noreturn]] static void raise_transport_error(const TemporalAttempt &a, nb::handle prefix, nb::handle exc) {
    raise_application_error(a, host::add(prefix, host::str(exc)), "ApprovalTransportError", false, exc);
}

// For request id "r1" this gives "approval poll failed for r1: ", to which the cloud error's text
// is appended.
static nb::object poll_failed_prefix(const TemporalAttempt &a) {
    return host::add(host::add(ORVEX_STR("approval poll failed for "), a.request_id), ORVEX_STR(": "));
}

// str(data.get("status", "")).lower()
static nb::object lowered_status(nb::handle data) {
    // A missing status reads as "", so no branch of heartbeat_and_decide matches and polling
    // continues; a non-text status such as None is stringified, giving "none".
    nb::object status = fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("status"), ORVEX_STR("")});
    return fn::call_method(host::str(status), ORVEX_STR("lower"));
}

// Records the examined result in a heartbeat, then: the signed approval when approved, a final
// error when denied, rejected or expired, and nothing (keep polling) otherwise.
static nb::object heartbeat_and_decide(const TemporalAttempt &a, nb::handle data, nb::handle status) {
    // The heartbeat comes before the decision so a retried attempt can read back the request id
    // even when this attempt then raises. A heartbeat that raises any Exception is ignored, and
    // the decision still happens.
    nb::dict details = host::kwargs(
        {{ORVEX_STR("approval_request_id"), a.request_id}, {ORVEX_STR("approval_status"), status}});
    try {
        fn::call_method(a.activity, ORVEX_STR("heartbeat"), {details});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // The approval is extracted through `self`, so an override of _extract_approval applies.
    // Approved without a decodable payload is final: non_retryable is True.
    if (host::equals_text(status, ORVEX_STR("approved"))) {
        nb::object approval = fn::call_method(a.self, ORVEX_STR("_extract_approval"), {data});
        if (approval.is_none())
            raise_application_error(
                a, host::add(ORVEX_STR("approved but missing SignedApproval payload for "), a.request_id),
                "ApprovalMalformedResponse", true);
        return approval;
    }
    // Denied, rejected and expired all end the activity for good. The reason is taken from
    // denied_reason, then reason, then the status itself. Example: {"status": "Denied", "reason":
    // "too risky"} for r1 gives "approval denied for r1: too risky".
    if (host::equals_text(status, ORVEX_STR("denied")) || host::equals_text(status, ORVEX_STR("rejected")) ||
        host::equals_text(status, ORVEX_STR("expired"))) {
        nb::object reason = fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("denied_reason")});
        if (!host::truthy(reason)) reason = fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("reason")});
        if (!host::truthy(reason)) reason = nb::borrow(status);
        nb::object message = host::add(ORVEX_STR("approval "), status);
        message = host::add(host::add(message, ORVEX_STR(" for ")), a.request_id);
        message = host::add(host::add(message, ORVEX_STR(": ")), host::str(reason));
        raise_application_error(a, message, "ApprovalDenied", true);
    }
    // An invalid (empty) object is the undecided signal; temporal_with_client checks it with
    // is_valid().
    return nb::object();
}

// The client's limit for each request: its connect, then its whole answer.
constexpr double kRequestTimeout = 10.0;
// The network time of all short polls of an attempt together: what a single request may take.
// A poll that hangs still ends by its own limit, as the specified ApprovalTransportError; slow
// answers no longer add up to a limit per poll.
constexpr double kShortPollBudget = 2 * kRequestTimeout;

// The short poll, as its rules for the shared poll loop: `_fast_poll_attempts` rounds, each
// sleeping `_fast_poll_seconds` first, each result logged, recorded in a heartbeat and decided;
// a poll's OrvexCloudError becomes the retryable ApprovalTransportError. The polls' HTTP
// exchanges share kShortPollBudget (its clock stops while they sleep); a poll that the budget
// cuts short reads as still pending, and the attempt ends with ApprovalPendingRetry as for any
// undecided request.
struct ShortPoll {
    const TemporalAttempt &a;
    nb::handle attempts;  // as given, for the log line
    Py_ssize_t count;
    nb::handle error_cls, logger;

    // Rounds are 0-based: with count 3, rounds 0 to 2 each pause then poll, and round 3 stops.
    // _fast_poll_seconds is read again every round, and the deadline argument is not consulted
    // here.
    poll::Next next(Py_ssize_t round, const poll::Deadline &) const {
        if (round >= count) return poll::Next::stop();
        return poll::Next::pause(a.self.attr(ORVEX_STR("_fast_poll_seconds")));
    }
    // Sleeps through the module's `time` attribute, which blocks the worker thread for each pause.
    void pause(nb::handle seconds) const {
        fn::call_method(a.mod.attr(ORVEX_STR("time")), ORVEX_STR("sleep"), {seconds});
    }
    // Only OrvexCloudError instances become the retryable ApprovalTransportError, chained from the
    // original; any other error is re-raised unchanged.
    [[noreturn]] void poll_failed(nb::handle error) const {
        if (!PyErr_GivenExceptionMatches(error.ptr(), error_cls.ptr())) host::raise(error);
        raise_transport_error(a, poll_failed_prefix(a), error);
    }
    // The log shows a 1-based round against the configured count, e.g. "approval poll 1/3 for r1:
    // pending"; the decision then follows the same rules as the first check.
    nb::object examine(nb::handle data, Py_ssize_t round) const {
        nb::object status = lowered_status(data);
        nb::object number = nb::int_(round + 1);
        host::log(logger, "info", "approval poll %d/%d for %s: %s", {number, attempts, a.request_id, status});
        return heartbeat_and_decide(a, data, status);
    }
    static constexpr bool kPausesStopTheClock = true;
};

// Steps inside the client's context: resume or create, examine, short-poll. An invalid result
// means the request is still pending.
static nb::object temporal_with_client(TemporalAttempt &a, nb::handle client, nb::handle payload,
                                       nb::handle heartbeat_request_id) {
    // Each step below may replace a.request_id, and later messages, heartbeats and polls read the
    // updated value.
    const Module &m = a.mod;
    nb::object error_cls = m.attr(ORVEX_STR("OrvexCloudError"));
    nb::object logger = m.attr(ORVEX_STR("logger"));
    // A falsy heartbeat id, such as None or "", means no resume is attempted.
    a.request_id = host::truthy(heartbeat_request_id) ? nb::borrow(heartbeat_request_id) : nb::str("");
    nb::object data = nb::none();

    // Resume path: a cloud error counts as "gone" when its status_code equals 404 or its text
    // contains "404". Any other cloud error becomes a retryable transport error. A gone request
    // clears the id, so a fresh one is created below.
    if (host::truthy(a.request_id)) {
        bool found = true;
        try {
            data = fn::call_method(client, ORVEX_STR("get_request"), {a.request_id});
        } catch (nb::python_error &e) {
            if (!e.matches(error_cls)) throw;
            nb::object exc = host::caught();
            nb::object status_code = exc.attr(ORVEX_STR("status_code"));
            bool gone = host::equal(status_code, nb::int_(404));
            if (!gone) {
                // Fallback for errors whose status_code is not 404, e.g. a message like "HTTP 404
                // not found"; a failing containment check propagates its own error.
                int contains = PySequence_Contains(host::str(exc).ptr(), ORVEX_STR("404").ptr());
                if (contains < 0) throw nb::python_error();
                gone = contains != 0;
            }
            if (!gone) raise_transport_error(a, poll_failed_prefix(a), exc);
            found = false;
            a.request_id = nb::str("");
            data = nb::none();
        }
        if (found) {
            nb::object tool = a.request.attr(ORVEX_STR("tool"));
            host::log(logger, "info", "resuming approval request %s for %s from heartbeat",
                      {a.request_id, tool});
        }
    }

    // Creation path: the payload's create kwargs are passed as keyword arguments. A cloud error
    // becomes a retryable transport error prefixed "approval request submission failed: ".
    if (!host::truthy(a.request_id)) {
        nb::object body = fn::call_method(payload, ORVEX_STR("to_create_request_kwargs"));
        nb::object created;
        try {
            nb::object create = client.attr(ORVEX_STR("create_request"));
            created = host::call(create, nb::tuple(), body);
        } catch (nb::python_error &e) {
            if (!e.matches(error_cls)) throw;
            nb::object exc = host::caught();
            raise_transport_error(a, ORVEX_STR("approval request submission failed: "), exc);
        }
        // The id is read from "id", falling back to "request_id". A missing or falsy id turns into
        // "" via or_empty, which triggers the non-retryable ApprovalMalformedResponse below.
        nb::object id = fn::call_method(created, ORVEX_STR("get"), {ORVEX_STR("id")});
        if (!host::truthy(id)) id = fn::call_method(created, ORVEX_STR("get"), {ORVEX_STR("request_id")});
        a.request_id = host::str(or_empty(id));
        if (!host::truthy(a.request_id))
            raise_application_error(a, ORVEX_STR("approval response missing id field"),
                                    "ApprovalMalformedResponse", true);
        data = created;
        nb::object tool = a.request.attr(ORVEX_STR("tool"));
        host::log(logger, "info", "approval request %s created for %s", {a.request_id, tool});
        // The worker's log is often the only place a developer looks: name the reviewer page.
        nb::object dashboard = host::setting(
            nb::none(), "ORVEX_DASHBOARD_URL",
            host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_DASHBOARD_URL")));
        nb::object link =
            host::add(host::add(fn::call_method(host::str(dashboard), ORVEX_STR("rstrip"), {ORVEX_STR("/")}),
                                ORVEX_STR("/approvals?request=")),
                      a.request_id);
        host::log(logger, "info", "approval request %s for %s: a reviewer decides at %s",
                  {a.request_id, tool, link});
    }

    // Both the resume and creation paths leave a result here, so an already-decided request
    // returns before any sleep or poll.
    if (!data.is_none()) {
        nb::object decided = heartbeat_and_decide(a, data, lowered_status(data));
        if (decided.is_valid()) return decided;
    }

    // The count goes through __index__, as range() would, so a float raises TypeError and True
    // counts as 1; a value too large for Py_ssize_t raises OverflowError.
    nb::object attempts = a.self.attr(ORVEX_STR("_fast_poll_attempts"));
    // range(attempts): its TypeError for a count that is not an integer.
    nb::object count = nb::steal(PyNumber_Index(attempts.ptr()));
    if (!count.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    ShortPoll rules{a, attempts, n, error_cls, logger};
    // One 20-second budget, on the host's monotonic clock, is shared by the HTTP exchanges of all
    // short polls in this attempt.
    poll::Deadline budget(poll::Clock::host_monotonic(), nb::float_(kShortPollBudget));
    // Returns the decided approval, or an invalid object when every round ends undecided.
    return poll::until_decided(rules, std::move(budget), client, a.request_id);
}

// Imports temporalio on every call, so the handler only fails for a missing SDK when it is
// invoked.
static nb::object temporal_handle(const Module &m, nb::handle self, nb::handle request) {
    TemporalAttempt a{m, self, request};
    a.activity = host::import_from(ORVEX_STR("temporalio"), ORVEX_STR("activity"));
    a.application_error =
        host::import_from(ORVEX_STR("temporalio.exceptions"), ORVEX_STR("ApplicationError"));

    // Outside an activity (or with an engine that lacks a field) the ids stay empty and
    // nothing is resumed.
    nb::object workflow_id = nb::str(""), workflow_run_id = nb::str(""), activity_id = nb::str("");
    nb::object heartbeat_request_id = nb::none();
    // Any Exception from activity.info(), or from reading its fields, leaves every id empty and
    // the heartbeat id None; the request is then created fresh.
    try {
        nb::object info = fn::call_method(a.activity, ORVEX_STR("info"));
        activity_id = or_empty(host::getattr_or(info, ORVEX_STR("activity_id"), ORVEX_STR("")));
        workflow_id = or_empty(host::getattr_or(info, ORVEX_STR("workflow_id"), ORVEX_STR("")));
        workflow_run_id = or_empty(host::getattr_or(info, ORVEX_STR("workflow_run_id"), ORVEX_STR("")));
        nb::object details = host::getattr_or(info, ORVEX_STR("heartbeat_details"), nb::none());
        heartbeat_request_id = fn::call(m, ORVEX_STR("_extract_temporal_heartbeat_request_id"), {details});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }

    // The key and payload are built through module attributes looked up by name, so a replacement
    // set on the module takes effect.
    nb::object key = fn::call(m, ORVEX_STR("_build_temporal_approval_idempotency_key"),
                              {request, workflow_id, workflow_run_id, activity_id},
                              ORVEX_NAMES("workflow_id", "workflow_run_id", "activity_id"));
    nb::object signing_key = self.attr(ORVEX_STR("_signing_key"));
    nb::object payload = fn::call(m, ORVEX_STR("build_approval_request_payload"), {request, signing_key, key},
                                  ORVEX_NAMES("signing_key", "idempotency_key"));

    nb::object api_key = self.attr(ORVEX_STR("_api_key"));
    nb::object base_url = self.attr(ORVEX_STR("_base_url"));
    nb::object timeout = nb::float_(kRequestTimeout);
    // The client is given a 10-second timeout for each request.
    nb::object manager = fn::call(m.attr(ORVEX_STR("OrvexCloudClient")), {api_key, base_url, timeout},
                                  ORVEX_NAMES("base_url", "timeout"));
    // with manager as client: ...
    nb::object exit = manager.attr(ORVEX_STR("__exit__"));
    nb::object client = fn::call_method(manager, ORVEX_STR("__enter__"));
    nb::object result;
    Failure failure;
    try {
        result = temporal_with_client(a, client, payload, heartbeat_request_id);
    } catch (...) {
        failure.capture();
    }
    // On failure, __exit__ receives the exception's type, value and traceback. If __exit__ raises,
    // that error propagates with the original as its context. If it returns a truthy value, the
    // failure is suppressed and control falls through to the pending-retry error.
    if (failure) {
        nb::handle exc = failure.exception();
        nb::object tb = host::getattr_or(exc, ORVEX_STR("__traceback__"), nb::none());
        nb::object suppressed;
        try {
            suppressed = fn::call(exit, {exc.type(), exc, tb});
        } catch (...) {
            nb::object exit_error = host::caught();
            host::set_context(exit_error, exc);
            host::raise(exit_error);
        }
        if (!host::truthy(suppressed)) failure.rethrow();
    } else {
        // A valid result is returned only after a clean exit; an invalid one, meaning undecided,
        // falls through to the pending-retry error.
        fn::call(exit, {Py_None, Py_None, Py_None});
        if (result.is_valid()) return result;
    }
    // For r1 this reads "approval pending for r1; will retry via Temporal"; if a suppressed
    // failure happened before an id existed, the id part is empty.
    nb::object message = host::add(host::add(ORVEX_STR("approval pending for "), a.request_id),
                                   ORVEX_STR("; will retry via Temporal"));
    // Waiting for a person is no failure: an SDK with error categories logs a benign one at DEBUG
    // instead of a WARNING with a traceback for every retry while the reviewer decides.
    nb::object categories = host::getattr_or(host::import_module(ORVEX_STR("temporalio.exceptions")),
                                             ORVEX_STR("ApplicationErrorCategory"), nb::none());
    // With ApplicationErrorCategory available, the error is tagged BENIGN; without it, the plain
    // retryable error below is raised instead.
    if (!categories.is_none()) {
        nb::object benign = categories.attr(ORVEX_STR("BENIGN"));
        nb::object exc =
            fn::call(a.application_error, {message, ORVEX_STR("ApprovalPendingRetry"), Py_False, benign},
                     ORVEX_NAMES("type", "non_retryable", "category"));
        host::raise(exc);
    }
    raise_application_error(a, message, "ApprovalPendingRetry", false);
}

// Each handler instance keeps its configuration in underscore attributes that the methods read at
// call time. The holder is the signing key's public_key, and _holder_bytes is its to_bytes()
// result.
nb::object temporal_handler_class(const Module &mod, nb::handle default_base_url) {
    classes::ClassDef def{"TemporalCloudApprovalHandler", kTemporalHandlerDoc};
    def.methods = {
        fn::method(
            "__init__", "Capture the configuration; the signing key's public key is the holder.",
            {"self", "api_key", "signing_key", fn::kw_only, fn::opt("base_url", nb::borrow(default_base_url)),
             fn::opt("fast_poll_seconds", 2.0), fn::opt("fast_poll_attempts", nb::int_(3))},
            [](nb::handle self, nb::handle api_key, nb::handle signing_key, nb::handle base_url,
               nb::handle fast_poll_seconds, nb::handle fast_poll_attempts) {
                auto set = [&](nb::handle name, nb::handle value) {
                    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
                };
                set(ORVEX_STR("_api_key"), api_key);
                set(ORVEX_STR("_signing_key"), signing_key);
                nb::object holder = signing_key.attr(ORVEX_STR("public_key"));
                set(ORVEX_STR("_holder"), holder);
                nb::object public_key = signing_key.attr(ORVEX_STR("public_key"));
                set(ORVEX_STR("_holder_bytes"), fn::call_method(public_key, ORVEX_STR("to_bytes")));
                set(ORVEX_STR("_base_url"), base_url);
                set(ORVEX_STR("_fast_poll_seconds"), fast_poll_seconds);
                // max(fast_poll_attempts, 1): never less than one poll.
                nb::object one = nb::int_(1);
                // Computes 1 > fast_poll_attempts: for example 0 and -5 both store 1, while 3 is
                // stored as given. A value that cannot be compared with an int raises TypeError.
                int more = PyObject_RichCompareBool(one.ptr(), fast_poll_attempts.ptr(), Py_GT);
                if (more < 0) throw nb::python_error();
                set(ORVEX_STR("_fast_poll_attempts"), more ? nb::handle(one) : fast_poll_attempts);
            }),
        fn::method("__call__",
                   "Resolve `request` within this activity attempt: the signed approval, or an "
                   "ApplicationError (ApprovalPendingRetry while undecided).",
                   {"self", "request"},
                   [](const fn::Ctx &ctx, nb::handle self, nb::handle request) {
                       // The module comes from the call context, so the handler uses the same
                       // module-level names as the rest of the module.
                       return temporal_handle(ctx.mod, self, request);
                   }),
        fn::method(
            "_build_attestation",
            "Canonical arguments (base64) and the approval-context attestation of `request`, "
            "made with this handler's signing key.",
            {"self", "request"},
            [](nb::handle self, nb::handle request) { return temporal_build_attestation(self, request); }),
        fn::method(
            "_extract_approval",
            "The first decodable signed approval of a poll result (base64, then hex), or None.", {"data"},
            [](const fn::Ctx &ctx, nb::handle data) { return temporal_extract_approval(ctx.mod, data); },
            fn::MethodKind::Static),
    };
    // Registered on `mod`; _extract_approval is static, so it can be called on the class as well
    // as on instances.
    return classes::make_class(mod, def);
}

}  // namespace orvex::approval
