/*
 * Resolves an approval gate through the cloud. resolve_toolport_approval validates timeout and
 * poll_interval, builds an AsyncOrvexCloudClient and runs find_and_poll wrapped by coro::closing
 * with that client. find_and_poll either creates a request from inline approver keys or probes for
 * up to five seconds for one created elsewhere. It then prints the dashboard link and hands
 * ResolutionPoll's rules to the shared poll loop, which runs until a decision or the deadline.
 * Arguments travel as one ResolutionArgs tuple, and values kept across awaits live in coro::Local
 * slots on the frame.
 */
#include "toolport.hpp"

namespace orvex::toolport {

// ---- approval resolution ---------------------------------------------------------------------

nb::object dashboard_base(const Module &m, nb::handle explicit_value) {
    // The base comes from the explicit value, the ORVEX_DASHBOARD_URL setting or the client's
    // default, as host::setting chooses.
    nb::object base =
        host::setting(explicit_value, "ORVEX_DASHBOARD_URL",
                      host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_DASHBOARD_URL")));
    // All trailing slashes are stripped (a base ending in "//" loses both), so appending
    // "/approvals?request=" leaves a single slash.
    return fn::call_method(host::str(base), ORVEX_STR("rstrip"), {ORVEX_STR("/")});
}

// The protocol client's rules for the shared poll loop: status words compared after str() and
// lower-casing; a grant logged and turned into signed approvals; a denial, an expiry and the
// deadline (on the event loop's clock) raised as the typed Toolport approval errors; the
// client's own denial and expiry errors, from a poll or from the extraction, translated.
struct ResolutionPoll {
    Module m;
    nb::object tool, request_id, approval_url, timeout, poll_interval, extract, asyncio, logger;
    nb::object client_errors;

    poll::Next next(Py_ssize_t round, const poll::Deadline &deadline) const {
        // Rounds are spaced by poll_interval and bounded by the shared deadline.
        return poll::paced(*this, round, deadline, poll_interval);
    }
    // An invalid result means "not decided yet": a missing or empty status, "pending" or any
    // unknown word keeps the loop polling.
    nb::object examine(nb::handle data, Py_ssize_t) const {
        try {
            nb::object status_value =
                fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("status"), nb::str("")});
            nb::object status = fn::call_method(host::str(status_value), ORVEX_STR("lower"));
            if (host::equals_text(status, ORVEX_STR("approved"))) {
                host::log(logger, "info", "Toolport approval granted for '%s' (request %s)",
                          {tool, request_id});
                return fn::call(extract, {data});
            }
            // Both "denied" and "rejected" end the wait; with no denied_reason, the status word
            // itself becomes the reason.
            if (host::equals_text(status, ORVEX_STR("denied")) ||
                host::equals_text(status, ORVEX_STR("rejected"))) {
                nb::object reason = fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("denied_reason")});
                if (!host::truthy(reason)) reason = status;
                nb::object text = host::add(host::add(host::add(nb::str("Toolport tool '"), host::str(tool)),
                                                      nb::str("' approval denied: ")),
                                            host::str(reason));
                raise_approval(m, ORVEX_STR("ToolportApprovalDenied"), text, tool, request_id, reason);
            }
            if (host::equals_text(status, ORVEX_STR("expired"))) {
                nb::object text = host::add(
                    host::add(host::add(host::add(nb::str("Toolport approval request expired for tool '"),
                                                  host::str(tool)),
                                        nb::str("' (request ")),
                              host::str(request_id)),
                    nb::str(")"));
                raise_approval(m, ORVEX_STR("ToolportApprovalTimeout"), text, tool, request_id, status);
            }
            return nb::object();
        } catch (nb::python_error &) {
            poll_failed(host::caught());
        }
    }
    // The client reports a denial or an expiry itself: the protocol client's errors instead.
    [[noreturn]] void poll_failed(nb::handle err) const {
        // Only the client's two errors are translated. A denial keeps its text as the reason,
        // while an expiry becomes ToolportApprovalError with reason "expired", not the
        // ToolportApprovalTimeout used for an "expired" status.
        if (!host::isinstance(err, client_errors)) host::raise(err);
        bool denied = host::isinstance(err, m.attr(ORVEX_STR("ApprovalDeniedError")));
        raise_approval(m, denied ? ORVEX_STR("ToolportApprovalDenied") : ORVEX_STR("ToolportApprovalError"),
                       host::str(err), tool, request_id,
                       denied ? host::str(err) : nb::borrow(ORVEX_STR("expired")), err);
    }
    [[noreturn]] void timed_out() const {
        // With timeout 300.0 and tool "fetch", the text reads "Timed out after 300.0s waiting for
        // cloud approval of 'fetch'. ", followed by "Approve at: " and the link when one exists.
        nb::object text =
            host::add(host::add(host::add(host::add(nb::str("Timed out after "), host::str(timeout)),
                                          nb::str("s waiting for cloud approval of '")),
                                host::str(tool)),
                      nb::str("'. "));
        if (host::truthy(approval_url))
            text = host::add(host::add(text, nb::str("Approve at: ")), approval_url);
        raise_approval(m, ORVEX_STR("ToolportApprovalTimeout"), text, tool, request_id,
                       ORVEX_STR("timed out"));
    }
    // A pending round needs no action here; pacing is handled by next.
    void pending(nb::handle) const {}
    nb::object pause_async(nb::handle seconds) const {
        return fn::call_method(asyncio, ORVEX_STR("sleep"), {seconds});
    }

    template <typename F>
    void visit_objects(F &&visit) const {
        // Every object field must be listed here so the collector sees it; a new nb::object member
        // left out would be invisible to it.
        visit(m.object());
        for (const nb::object *o :
             {&tool, &request_id, &approval_url, &timeout, &poll_interval, &extract, &asyncio, &logger,
              &client_errors})
            visit(*o);
    }
};

// What the frame keeps across an await is its parameters (the arguments are read from `params`
// as borrowed handles) and coro::Locals, all seen by the collector; other values are made and
// dropped between two awaits (see coro.hpp).
static Task find_and_poll(Module m, nb::object params, nb::object client, nb::object extract) {
    // These are borrowed handles into params, which the frame keeps as a parameter for the whole
    // run.
    const ResolutionArgs args(params);
    nb::handle tool = args.tool, request_hash = args.request_hash, approver_keys = args.approver_keys,
               dashboard_url = args.dashboard_url, poll_interval = args.poll_interval, timeout = args.timeout;
    coro::Promise &frame = co_await coro::this_frame;
    coro::Local asyncio(frame, m.attr(ORVEX_STR("asyncio")));
    coro::Local logger(frame, m.attr(ORVEX_STR("logger")));
    coro::Local loop(frame, fn::call_method(asyncio, ORVEX_STR("get_running_loop")));
    // The deadline is fixed before creating or probing, so the time spent on those steps counts
    // against the timeout.
    coro::Local deadline(frame, host::add(fn::call_method(loop, ORVEX_STR("time")), timeout));
    coro::Local request_id(frame, none());

    // An empty or None approver list takes the probe branch, not creation.
    if (host::truthy(approver_keys)) {
        host::log(logger, "debug", "Creating approval request from warrant inline rules for '%s'", {tool});
        nb::object created;
        try {
            nb::object creating = fn::call_method(
                client, ORVEX_STR("create_request"),
                {args.warrant_id, tool, request_hash, args.holder_key, args.args_b64, args.attestation,
                 approver_keys, args.threshold, args.metadata},
                ORVEX_NAMES("warrant_id", "tool", "request_hash", "holder_key", "args_canonical_cbor_b64",
                            "approval_context_attestation", "approver_keys", "threshold", "metadata"));
            created = co_await creating;
        } catch (nb::python_error &e) {
            nb::object err = host::caught();
            // Only OrvexCloudError becomes ToolportApprovalError, with a None request id; other
            // errors propagate unchanged.
            if (!host::isinstance(err, m.attr(ORVEX_STR("OrvexCloudError")))) host::raise(err);
            nb::object text =
                host::add(nb::str("Failed to create Toolport approval request: "), host::str(err));
            raise_approval(m, ORVEX_STR("ToolportApprovalError"), text, tool, Py_None, host::str(err), err);
        }
        // The create response must support ["id"]; that id is the one polled from here on.
        request_id = created[ORVEX_STR("id")];
    } else {
        // The probe window is a fixed five seconds, separate from timeout, but it still uses up
        // time from the overall deadline.
        coro::Local probe_deadline(frame,
                                   host::add(fn::call_method(loop, ORVEX_STR("time")), nb::float_(5.0)));
        // Empty request-hash bytes become "", which is sent as the filter.
        coro::Local hash_hex(frame, host::truthy(request_hash)
                                        ? fn::call_method(request_hash, ORVEX_STR("hex"))
                                        : nb::object(nb::str("")));
        coro::Local call_within(
            frame, host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("acall_within")));
        while (host::less(fn::call_method(loop, ORVEX_STR("time")), probe_deadline) &&
               request_id.get().is_none()) {
            try {
                nb::object listing;
                {
                    // Each look ends by the probe's deadline, however slowly the server answers.
                    nb::object left = host::sub(probe_deadline, fn::call_method(loop, ORVEX_STR("time")));
                    listing = fn::call(
                        call_within.get(),
                        {left, client.attr(ORVEX_STR("list_requests")), args.warrant_id, tool, hash_hex},
                        ORVEX_NAMES("warrant_id", "tool", "request_hash"));
                }
                nb::object resp = co_await listing;
                // Either a "requests" or an "items" list is accepted, and only the first entry's
                // id is used.
                nb::object items = fn::call_method(resp, ORVEX_STR("get"), {ORVEX_STR("requests")});
                if (!host::truthy(items))
                    items = fn::call_method(resp, ORVEX_STR("get"), {ORVEX_STR("items")});
                if (host::truthy(items)) {
                    nb::object first = items[nb::int_(0)];
                    request_id = first[ORVEX_STR("id")];
                }
            } catch (nb::python_error &e) {
                // A failed look is logged and the probe continues until its window ends.
                if (!is_exception(e)) throw;
                nb::object text = logged_error(host::caught());
                host::log(logger, "debug", "Probe for externally-created request failed: %s", {text});
            }
            if (request_id.get().is_none()) {
                nb::object pause;
                {
                    // A second between looks, none past the probe's deadline.
                    nb::object left = host::sub(probe_deadline, fn::call_method(loop, ORVEX_STR("time")));
                    // Example: with 0.4 s left the probe sleeps 0.4 s; with 3 s left it sleeps 1
                    // s; with none left it stops.
                    if (host::less_equal(left, nb::int_(0))) break;
                    nb::object wait = host::less(left, nb::float_(1.0)) ? left : nb::object(nb::float_(1.0));
                    pause = fn::call_method(asyncio, ORVEX_STR("sleep"), {wait});
                }
                co_await pause;
            }
        }
        if (request_id.get().is_none()) {
            nb::object text = host::add(
                host::add(nb::str("Approval gate fired for '"), host::str(tool)),
                nb::str(
                    "' but no inline approver_keys are available and no externally-created approval request "
                    "was found. Ensure the warrant embeds RequiredApprovers (key=15) and MinApprovals "
                    "(key=16)."));
            raise_approval(m, ORVEX_STR("ToolportApprovalError"), text, tool, Py_None,
                           ORVEX_STR("no approval request found"));
        }
    }

    coro::Local approval_url(
        frame, host::add(host::add(dashboard_base(m, dashboard_url), nb::str("/approvals?request=")),
                         host::str(request_id)));
    host::log(logger, "info", "Toolport approval gate: waiting for '%s' - request %s - %s",
              {tool, request_id, approval_url});
    {
        nb::object banner =
            host::add(host::add(nb::str("\n*** APPROVE HERE: "), approval_url), nb::str(" ***\n"));
        nb::object print = host::import_module(ORVEX_STR("builtins")).attr(ORVEX_STR("print"));
        // flush=True makes the link appear at once, even when stdout is buffered.
        fn::call(print, {banner, Py_True}, ORVEX_NAMES("flush"));
    }

    Task polling;
    {
        // Built inside a block so that this value and any temporaries are dropped before the await
        // below.
        ResolutionPoll rules{
            .m = m,
            .tool = nb::borrow(tool),
            .request_id = request_id.value,
            .approval_url = approval_url.value,
            .timeout = nb::borrow(timeout),
            .poll_interval = nb::borrow(poll_interval),
            .extract = extract,
            .asyncio = asyncio.value,
            .logger = logger.value,
            .client_errors = nb::make_tuple(m.attr(ORVEX_STR("ApprovalDeniedError")),
                                            m.attr(ORVEX_STR("ApprovalExpiredError")))};
        // Uses the loop's clock, the same clock the deadline was computed with.
        poll::Deadline until = poll::Deadline::at(poll::Clock::loop_time(loop), deadline);
        polling = poll::until_decided_async(std::move(rules), std::move(until), client, request_id.value);
    }
    nb::object decided = co_await std::move(polling);
    co_return decided;
}

Task resolve_toolport_approval(Module m, nb::object params) {
    const ResolutionArgs args(params);
    // Validation runs before any client is created, so a bad timeout or poll_interval raises
    // without opening one.
    require_seconds(args.timeout, "timeout");
    require_seconds(args.poll_interval, "poll_interval");
    host::reject_nan(args.timeout, "timeout");
    host::reject_nan(args.poll_interval, "poll_interval");
    Task run;
    {
        // Held by the run's frame from here on, where the collector sees them.
        nb::object extract =
            host::import_from(ORVEX_STR("orvex_cloud.approval"), ORVEX_STR("_extract_signed_approvals"));
        nb::object client = fn::call(m.attr(ORVEX_STR("AsyncOrvexCloudClient")),
                                     {args.api_key, args.base_url}, ORVEX_NAMES("base_url"));
        // The same client instance serves the create, list and poll calls, and is the one handed
        // to coro::closing.
        run = coro::closing(client, find_and_poll(m, params, client, extract));
    }
    nb::object result = co_await std::move(run);
    co_return result;
}

}  // namespace orvex::toolport
