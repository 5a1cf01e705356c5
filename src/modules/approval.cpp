// orvex_cloud.approval: approval handlers that resolve the core library's approval gates through
// Orvex Cloud. A handler creates the cloud approval request, polls it until a reviewer decides or
// the timeout passes, and returns the signed approvals (or raises the core library's
// ApprovalDenied). Every run owns one Cloud API client and closes it on every exit.
#include <nanobind/nanobind.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "calls.hpp"
#include "classes.hpp"
#include "coro.hpp"
#include "denials.hpp"
#include "function.hpp"
#include "host.hpp"

namespace nb = nanobind;
namespace host = orvex::host;
namespace coro = orvex::coro;
namespace fn = orvex::fn;
namespace classes = orvex::classes;
namespace denials = orvex::denials;
using coro::Task;
using host::Failure;
using host::Module;

namespace {

// Module name, also used as the logger's name when the module is initialised.
constexpr const char *kModule = "orvex_cloud.approval";
// Raised as OrvexCloudError in two cases: when an approved result has no responses, and when
// turning the collected entries into approvals yields nothing.
constexpr const char *kNoResponses = "approved request has no approval responses";
// Raised as OrvexCloudError, chained from the base64 error, for the first entry that is neither
// usable hex nor strict base64.
constexpr const char *kMalformed = "malformed signed_approval in cloud response: not valid hex or base64";

// What a handler captures when it is created (never re-read from the environment): one tuple
// (api_key, signing_key, base_url, poll_interval, timeout, futures) that the handler holds as
// its closure state and every run's frame as a parameter, so the collector sees every holder.
// Config is a view of it; `futures` is concurrent.futures for the asynchronous fallback.
class Config {
public:
    // The view keeps only a borrowed handle, so whoever builds a Config must keep the tuple alive
    // for as long as the view is used.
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
    // Unchecked tuple access: it relies on the six-item tuple built by config_state. In the
    // blocking handler index 5 is None, so futures() is meaningful only for the asynchronous
    // handler.
    nb::handle item(Py_ssize_t i) const { return PyTuple_GET_ITEM(state_.ptr(), i); }
    nb::handle state_;  // borrowed from the handler or the frame using the view
};

// ---- decision and error translation, shared by both handlers --------------------------------

nb::object decide(const Config &c, nb::handle request, nb::handle denied_cls, nb::handle result) {
    // Indexing rather than get(): a result without "status" raises KeyError. Both callers catch it
    // and pass it through translate like any other error. An approved status returns the signed
    // approvals through the module's _extract_signed_approvals; every other status picks a reason
    // and raises ApprovalDenied.
    nb::object status = result[nb::str("status")];
    if (host::equal(status, nb::str("approved")))
        return c.mod.attr(ORVEX_STR("_extract_signed_approvals"))(result);
    nb::object reason;
    if (host::equal(status, nb::str("denied"))) {
        reason = result.attr(ORVEX_STR("get"))("denied_reason");
        // A falsy denied_reason (None or "") is replaced by the fixed text, so the denial always
        // carries a reason.
        if (!host::truthy(reason)) reason = nb::str("denied in Orvex Cloud");
    } else if (host::equal(status, nb::str("expired"))) {
        reason = nb::str("approval request expired");
    } else {
        // Any other status, including the "" that a result without a status has, is named in the
        // reason. For example, "cancelled" gives "unexpected status: cancelled".
        reason = host::add(nb::str("unexpected status: "), host::str(status));
    }
    host::raise(denials::make(denied_cls, request, reason));
}

// The error a handler raises for `exc`, caught while creating, polling or deciding.
nb::object translate(const Config &c, nb::handle request, nb::handle denied_cls, nb::handle exc) {
    // Formats the configured timeout into the message; a timeout of 300.0 gives "timed out after
    // 300.0s waiting for cloud approval". denials::translate receives this together with the
    // caught exception.
    nb::object timed_out = nb::str("timed out after {}s waiting for cloud approval").format(c.timeout());
    return denials::translate(c.mod, request, denied_cls, exc, timed_out);
}

// ---- blocking handler ----------------------------------------------------------------------

nb::object handle_blocking(const Config &c, nb::handle request) {
    // Imported on every run rather than at module load.
    nb::object denied_cls = host::import_from(ORVEX_STR("orvex.approval"), ORVEX_STR("ApprovalDenied"));
    // Built before the client exists, so an error here raises directly and there is no client to
    // close.
    nb::object payload = fn::call(c.mod, ORVEX_STR("build_approval_request_payload"),
                                  {request, c.signing_key()}, ORVEX_NAMES("signing_key"));
    // One client per run, created from the captured api_key and base_url.
    nb::object client =
        fn::call(c.mod, ORVEX_STR("OrvexCloudClient"), {c.api_key(), c.base_url()}, ORVEX_NAMES("base_url"));
    // Both the lambda's return value and anything it raises pass through close_after, which closes
    // the client on the way out.
    return host::close_after(client, [&] {
        // Creating, logging, polling and deciding all sit in this try. That includes the
        // ApprovalDenied that decide raises, which therefore also goes through translate.
        try {
            nb::object body = fn::call_method(payload, ORVEX_STR("to_create_request_kwargs"), {});
            // Empty positional tuple plus the payload's dict: create_request receives the payload
            // only as keyword arguments.
            nb::object created = host::call(client.attr(ORVEX_STR("create_request")), nb::tuple(), body);
            // A created response without "id" raises KeyError here, which is then translated like
            // other errors.
            nb::object request_id = created[ORVEX_STR("id")];
            nb::object tool = request.attr(ORVEX_STR("tool"));
            // Structured log: the request id and the tool go in as keyword arguments, not as
            // %-style arguments.
            host::log(c.mod.attr(ORVEX_STR("logger")), "info", "approval request created in cloud", {},
                      host::kwargs({{ORVEX_STR("request_id"), request_id}, {ORVEX_STR("tool"), tool}}));
            // The poll loop is reached through the module attribute _poll_until_resolved, with
            // poll_interval and timeout passed by keyword. It returns only a non-pending result or
            // raises ApprovalTimeoutError.
            nb::object polled = fn::call(c.mod, ORVEX_STR("_poll_until_resolved"),
                                         {client, request_id, c.poll_interval(), c.timeout()},
                                         ORVEX_NAMES("poll_interval", "timeout"));
            return decide(c, request, denied_cls, polled);
        } catch (nb::python_error &) {
            host::raise(translate(c, request, denied_cls, host::caught()));
        }
    });
}

// ---- asynchronous handler ------------------------------------------------------------------

// `client.create_request(**payload.to_create_request_kwargs())`, the awaitable.
nb::object start_creating(nb::handle payload, nb::handle client) {
    // Only builds the awaitable; nothing is sent until the caller awaits it.
    nb::object body = fn::call_method(payload, ORVEX_STR("to_create_request_kwargs"), {});
    // Same keyword-only call as the blocking handler's create_request.
    return host::call(client.attr(ORVEX_STR("create_request")), nb::tuple(), body);
}

// After the request was created: the log line, then the poll loop, the awaitable.
nb::object start_polling(const Config &c, nb::handle request, nb::handle client, nb::handle created) {
    // A created response without "id" raises KeyError. In run_request this happens inside the try
    // and is translated.
    nb::object request_id = created[ORVEX_STR("id")];
    nb::object tool = request.attr(ORVEX_STR("tool"));
    // Unlike the blocking handler, this log passes the id and tool as %s arguments.
    host::log(c.mod.attr(ORVEX_STR("logger")), "info", "approval request %s created for %s",
              {request_id, tool});
    // Returns the _async_poll_until_resolved coroutine without awaiting it; run_request awaits it
    // after the `created` scope has closed.
    return fn::call(c.mod, ORVEX_STR("_async_poll_until_resolved"),
                    {client, request_id, c.poll_interval(), c.timeout()},
                    ORVEX_NAMES("poll_interval", "timeout"));
}

// The run itself; its client is closed around it by close_after. What the frame keeps across an
// await is its parameters (the collector sees them; see coro.hpp); the steps' values are made
// and dropped between awaits.
Task run_request(Module mod, nb::object state, nb::object request, nb::object denied_cls, nb::object payload,
                 nb::object client) {
    // The view borrows `state`, which this frame holds as a parameter, so the tuple outlives every
    // await below.
    Config c(mod, state);
    try {
        // `polling` is declared outside the braces and `created` inside, so only the poll
        // coroutine is still held when the second await happens.
        nb::object creating = start_creating(payload, client);
        nb::object polling;
        {
            nb::object created = co_await creating;
            polling = start_polling(c, request, client, created);
        }
        nb::object polled = co_await polling;
        // decide either returns the approvals or raises ApprovalDenied. Both that raise and any
        // await failure go to the catch below.
        co_return decide(c, request, denied_cls, polled);
    } catch (nb::python_error &) {
        // Same translation as the blocking handler, so both handlers raise the same error for the
        // same failure.
        host::raise(translate(c, request, denied_cls, host::caught()));
    }
}

// Order of a run: wait for its turn, then build the payload and client, then hand both to
// run_request wrapped by close_after.
Task core(Module mod, nb::object state, nb::object request) {
    // Building the request body and the client is the costly part of a run: a burst of runs
    // takes it in turns across loop iterations rather than all in one.
    for (coro::Turn turn;;) {
        // Each Turn yields awaitables until it returns None, which means this run may proceed.
        nb::object wait = turn.wait(mod);
        if (wait.is_none()) break;
        co_await wait;
    }
    // `closing` lives outside the block so that `c`, `denied_cls`, `payload` and `client` are
    // dropped before the await. From then on they are held only as run_request's parameters.
    nb::object closing;
    {
        // Held by the run's frame from here on, where the collector sees them.
        Config c(mod, state);
        // Imported per run, after the turn has been granted, as part of the costly setup.
        nb::object denied_cls = host::import_from(ORVEX_STR("orvex.approval"), ORVEX_STR("ApprovalDenied"));
        nb::object payload = fn::call(c.mod, ORVEX_STR("build_approval_request_payload"),
                                      {request, c.signing_key()}, ORVEX_NAMES("signing_key"));
        nb::object client = fn::call(c.mod, ORVEX_STR("AsyncOrvexCloudClient"), {c.api_key(), c.base_url()},
                                     ORVEX_NAMES("base_url"));
        // The last two strings are the same name and qualified name given to make_coroutine in
        // core_coroutine.
        closing = coro::close_after(client, run_request(mod, state, request, denied_cls, payload, client),
                                    "_core", "async_cloud_approval.<locals>._core");
    }
    // The run's approvals, or its translated error, come out of this await.
    nb::object result = co_await closing;
    co_return result;
}

// Takes new references to the state tuple and the request, because core keeps them as by-value
// parameters across its awaits. Every call makes a new, unstarted run.
nb::object core_coroutine(const Config &c, nb::handle request) {
    // The name and qualified name match those used in close_after and in run_in_worker_thread.
    return coro::make_coroutine(core(c.mod, nb::borrow(c.state()), nb::borrow(request)), "_core",
                                "async_cloud_approval.<locals>._core");
}

// The worker's side of a run on its own loop: first hands the calling thread the loop and the
// task (so an interrupt there can cancel the run), then runs the approval.
Task announce_then_run(Module mod, nb::object handoff, nb::object core) {
    {
        // Runs inside asyncio.run on the worker thread, so the loop and task found here belong to
        // the worker, not to the caller.
        nb::object asyncio = mod.attr(ORVEX_STR("asyncio"));
        nb::object loop = fn::call_method(asyncio, ORVEX_STR("get_running_loop"));
        nb::object task = fn::call_method(asyncio, ORVEX_STR("current_task"));
        nb::object pair = nb::make_tuple(loop, task);
        // The only item ever put on the handoff queue. It is put before the approval starts, so
        // once core begins, cancel_worker_run can always find the loop and task.
        fn::call_method(handoff, ORVEX_STR("put"), {pair});
    }
    // A task.cancel() scheduled from the calling thread arrives as CancelledError at this await.
    nb::object result = co_await core;
    co_return result;
}

// The calling thread was interrupted (Ctrl-C) while the run went on in the worker: cancel the run
// (its cleanup closes the client) and wait for it, so the interrupt propagates promptly.
void cancel_worker_run(nb::handle future, nb::handle handoff) {
    // Future.cancel() returns True only for work that had not started, so no loop exists and
    // nothing else needs doing.
    if (host::truthy(fn::call_method(future, ORVEX_STR("cancel")))) return;  // never started
    // The worker announces its loop and task as soon as the run starts; a run that ended before
    // that has nothing to cancel.
    nb::object pair;
    // queue.Empty is what a timed get raises when nothing arrived in time.
    nb::object empty = host::import_from("queue", "Empty");
    // Each wait lasts at most 0.05 s, so done() is rechecked about twenty times a second.
    nb::object wait = nb::float_(0.05);
    // The loop stops as soon as the pair has been received or the worker's future has finished,
    // whichever comes first.
    while (!pair.is_valid() && !host::truthy(fn::call_method(future, ORVEX_STR("done")))) {
        try {
            // get(block=True, timeout=0.05), passed positionally.
            pair = fn::call_method(handoff, ORVEX_STR("get"), {Py_True, wait});
        } catch (nb::python_error &e) {
            // Only the timeout is absorbed; anything else, such as a second interrupt during the
            // wait, propagates.
            if (!e.matches(empty)) throw;
        }
    }
    if (pair.is_valid()) {
        // The pair put by announce_then_run: index 0 is the worker's loop, index 1 its task.
        std::vector<nb::object> loop_task = host::unpack(pair, 2);
        try {
            nb::object cancel = loop_task[1].attr(ORVEX_STR("cancel"));
            // The worker loop runs task.cancel on its own thread through call_soon_threadsafe,
            // because asyncio tasks may only be touched from their loop's thread.
            fn::call_method(loop_task[0], ORVEX_STR("call_soon_threadsafe"), {cancel});
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_RuntimeError)) throw;  // the loop already closed: the run is over
        }
    }
    // Blocks until the worker's asyncio.run has returned. The result is discarded, because the
    // caller re-raises the interrupt.
    try {
        fn::call_method(future, ORVEX_STR("result"));
    } catch (nb::python_error &e) {
        // The run's own ending (its CancelledError, an error of its cleanup) gives way to the
        // interrupt being handled; a second interrupt while waiting goes out at once.
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
    }
}

// Runs a fresh `_core` on a one-worker pool with its own event loop, blocking until it is done.
nb::object run_in_worker_thread(const Config &c, nb::handle request) {
    // One worker only: each call runs exactly one `_core`. The pool's __enter__ and __exit__ are
    // called by hand, as a `with` block would call them.
    nb::object pool = host::call(c.futures().attr(ORVEX_STR("ThreadPoolExecutor")), nb::tuple(),
                                 host::kwargs({{ORVEX_STR("max_workers"), nb::int_(1)}}));
    // Work is submitted to the object returned by __enter__. Only `pool` receives __exit__.
    nb::object executor = pool.attr(ORVEX_STR("__enter__"))();
    nb::object result;
    // Holds whatever escapes the try, so that pool.__exit__ sees it before it is re-raised.
    Failure failure;
    try {
        // A new queue per call, shared only by this call's announce_then_run and
        // cancel_worker_run.
        nb::object handoff =
            fn::call_method(host::import_module(ORVEX_STR("queue")), ORVEX_STR("SimpleQueue"));
        // Read into an object first: a lookup failing inside the call's argument packing would abort.
        nb::object run = c.mod.attr(ORVEX_STR("asyncio")).attr(ORVEX_STR("run"));
        // A new `_core` wrapped by announce_then_run. This outer coroutine is what asyncio.run
        // receives on the worker.
        nb::object work = coro::make_coroutine(announce_then_run(c.mod, handoff, core_coroutine(c, request)),
                                               "_core", "async_cloud_approval.<locals>._core");
        // The worker calls asyncio.run(work) and so gets an event loop of its own.
        nb::object future = fn::call_method(executor, ORVEX_STR("submit"), {run, work});
        try {
            // The calling thread blocks here until the run ends, and receives its value or its
            // error.
            result = fn::call_method(future, ORVEX_STR("result"));
        } catch (nb::python_error &e) {
            // An ordinary Exception raised by the run propagates unchanged. Only a BaseException
            // that is not an Exception, such as KeyboardInterrupt or SystemExit, leads to
            // cancelling the run.
            if (e.matches(PyExc_Exception)) throw;
            // KeyboardInterrupt (or another BaseException) in this thread: stop the run first.
            Failure interrupted;
            // Captured before cancel_worker_run runs, so the original interrupt is the one
            // re-raised. An error raised by cancel_worker_run itself goes out instead and is
            // caught by the outer catch.
            interrupted.capture();
            cancel_worker_run(future, handoff);
            interrupted.rethrow();
        }
    } catch (...) {
        // Catches every exception, including a re-raised interrupt, so that the pool's __exit__
        // runs on every path.
        failure.capture();
    }
    if (failure) {
        nb::handle exc = failure.exception();
        nb::object tb = host::getattr_or(exc, ORVEX_STR("__traceback__"), nb::none());
        // ThreadPoolExecutor.__exit__ shuts the pool down and waits for its worker before the
        // failure is re-raised.
        pool.attr(ORVEX_STR("__exit__"))(exc.type(), exc, tb);
        failure.rethrow();
    }
    // Normal path: exit with no exception, then return the value from the worker.
    pool.attr(ORVEX_STR("__exit__"))(nb::none(), nb::none(), nb::none());
    return result;
}

// Chooses where the run happens: on the caller's running loop, or on a worker thread when this
// thread has none.
Task handle_async(Module mod, nb::object state, nb::object request) {
    Config c(mod, state);
    // Checked before any cloud call, so the worker path never follows a request that was already
    // started on this thread.
    bool loop_running = true;
    try {
        // asyncio.get_running_loop raises RuntimeError when no loop is running in the current
        // thread.
        c.mod.attr(ORVEX_STR("asyncio")).attr(ORVEX_STR("get_running_loop"))();
    } catch (nb::python_error &e) {
        // Only a missing event loop sends the run to a worker thread; a RuntimeError raised by
        // the run itself must propagate, or a second cloud request would be created.
        if (!e.matches(PyExc_RuntimeError)) throw;
        loop_running = false;
    }
    // The worker path produces its result without awaiting anything; the coroutine completes on
    // its first step.
    if (!loop_running) co_return run_in_worker_thread(c, request);
    // A new `_core` on the caller's loop; the approvals or the error come straight from it.
    nb::object result = co_await core_coroutine(c, request);
    co_return result;
}

// ---- polling -------------------------------------------------------------------------------

struct PollStep {
    // Exactly one of the two fields is set by after_poll.
    nb::object result;      // set: polling is over
    // The pause is never longer than poll_interval and never longer than the time left.
    nb::object sleep_time;  // otherwise: pause this long
};

// One decision of the poll loop after `result` came back.
PollStep after_poll(const Module &m, nb::handle result, nb::handle request_id, nb::handle poll_interval,
                    nb::handle timeout, nb::handle deadline) {
    // The default "" means a result without a status stops polling. decide then reports it as
    // "unexpected status: ".
    nb::object status = result.attr(ORVEX_STR("get"))("status", "");
    // Any status other than "pending" ends polling, whether approved, denied, expired or unknown,
    // and the result is returned as is.
    if (host::not_equal(status, nb::str("pending"))) return {nb::borrow(result), {}};
    // Seconds left before the deadline, measured on the monotonic clock.
    nb::object remaining = host::sub(deadline, m.attr(ORVEX_STR("time")).attr(ORVEX_STR("monotonic"))());
    // The check comes only after a pending result, so the poll that reaches the deadline is still
    // examined before the timeout is raised.
    if (host::less_equal(remaining, nb::int_(0)))
        host::raise(m.attr(ORVEX_STR("ApprovalTimeoutError"))(request_id, timeout));
    // Example: with 0.7 s left and poll_interval 2.0, the pause is 0.7 s, so the last poll falls
    // on the deadline rather than 1.3 s after it.
    nb::object sleep_time = host::less(remaining, poll_interval) ? remaining : nb::borrow(poll_interval);
    host::log(m.attr(ORVEX_STR("logger")), "debug", "approval still pending, polling again", {},
              host::kwargs({{ORVEX_STR("request_id"), request_id}, {ORVEX_STR("sleep"), sleep_time}}));
    return {{}, sleep_time};
}

// Blocking loop: the first poll is immediate, and each pending result is followed by a pause from
// after_poll.
nb::object poll_until_resolved(const Module &m, nb::handle client, nb::handle request_id,
                               nb::handle poll_interval, nb::handle timeout) {
    // The deadline is fixed once; a timeout of 300.0 gives now + 300 on the monotonic clock.
    // config_state rejects NaN because a NaN deadline would never compare as reached.
    nb::object deadline = host::add(m.attr(ORVEX_STR("time")).attr(ORVEX_STR("monotonic"))(), timeout);
    for (;;) {
        // Client errors propagate to the caller, which is handle_blocking's translating catch.
        nb::object result = client.attr(ORVEX_STR("get_request"))(request_id);
        PollStep step = after_poll(m, result, request_id, poll_interval, timeout, deadline);
        if (step.result.is_valid()) return step.result;
        // time.sleep is looked up on the module each time.
        m.attr(ORVEX_STR("time")).attr(ORVEX_STR("sleep"))(step.sleep_time);
    }
}

// Asynchronous twin of poll_until_resolved: the same after_poll decisions, but awaited polls and
// asyncio.sleep.
Task async_poll_until_resolved(Module m, nb::object client, nb::object request_id, nb::object poll_interval,
                               nb::object timeout) {
    // The frame is fetched so that deadline and decided can be kept as frame Locals, because both
    // must survive awaits.
    coro::Promise &frame = co_await coro::this_frame;
    // Deadline arithmetic as in the blocking loop.
    coro::Local deadline(frame, host::add(m.attr(ORVEX_STR("time")).attr(ORVEX_STR("monotonic"))(), timeout));
    // Starts empty and is set only by a non-pending result.
    coro::Local decided(frame);
    for (;;) {
        // Each poll too: a wave of polls falling due together is spread the same way.
        for (coro::Turn turn;;) {
            nb::object wait = turn.wait(m);
            if (wait.is_none()) break;
            co_await wait;
        }
        nb::object sleeping;
        {
            // The poll's awaitable, its result and the PollStep live only inside the braces.
            // Across the next await, only `sleeping` or `decided` remains.
            nb::object polling = client.attr(ORVEX_STR("get_request"))(request_id);
            nb::object result = co_await polling;
            // ApprovalTimeoutError from after_poll leaves the coroutine here.
            PollStep step = after_poll(m, result, request_id, poll_interval, timeout, deadline.get());
            // A final result is moved into the frame Local; otherwise the asyncio.sleep coroutine
            // is created, but not yet awaited.
            if (step.result.is_valid())
                decided = std::move(step.result);
            else
                sleeping = m.attr(ORVEX_STR("asyncio")).attr(ORVEX_STR("sleep"))(step.sleep_time);
        }
        // When the result is final, `sleeping` was never set, so this branch has to return before
        // the sleep is awaited.
        if (decided.get().is_valid()) {
            // The decision is in: turning it into signed approvals and closing the client is
            // the other costly part of a run, and decisions made together arrive together.
            for (coro::Turn turn;;) {
                nb::object wait = turn.wait(m);
                if (wait.is_none()) break;
                co_await wait;
            }
            // Moves the stored result out of the Local as the coroutine's value.
            co_return std::move(decided.value);
        }
        // Sleeps for the pause after_poll chose, then the loop waits for a turn and polls again.
        co_await sleeping;
    }
}

// ---- signed approvals ----------------------------------------------------------------------
//
// A signed approval arrives as hex text or as base64 text; `decode_signed_approval` reads either
// form. The order the readers try them in differs on purpose and is kept: the cloud-response
// reader takes text made only of hex digits as hex and otherwise checks base64 strictly; the
// Temporal handler tries lenient base64 first, then hex.

enum class SignedForm { kHex, kBase64, kStrictBase64 };

// The bytes of `raw` read in `form`; raises what bytes.fromhex / base64.b64decode raise.
nb::object decode_signed_approval(nb::handle base64, nb::handle raw, SignedForm form) {
    // Every branch returns bytes or raises; the three forms are the only cases.
    switch (form) {
        // bytes.fromhex raises ValueError on an odd digit count or a non-hex character.
        case SignedForm::kHex: return host::bytes_fromhex(raw);
        // Lenient base64: b64decode without validate discards characters outside the base64
        // alphabet before decoding.
        case SignedForm::kBase64: return fn::call_method(base64, ORVEX_STR("b64decode"), {raw});
        case SignedForm::kStrictBase64:
            // validate=True makes characters outside the alphabet raise binascii.Error, which is a
            // ValueError.
            return fn::call_method(base64, ORVEX_STR("b64decode"), {raw, Py_True}, ORVEX_NAMES("validate"));
    }
    // Reached only for a value outside the three enumerators.
    throw std::logic_error("unknown signed-approval form");
}

// Whether `re.match("^[0-9a-fA-F]+$", raw)` matches text `raw`: hex digits, then at most the one
// newline that `$` lets through at the end.
bool matches_hex_pattern(nb::handle raw) {
#if PY_VERSION_HEX < 0x030C0000
    // Before Python 3.12 a str may need PyUnicode_READY before its kind and data can be read; a
    // failure leaves a Python error set.
    if (PyUnicode_READY(raw.ptr()) < 0) throw nb::python_error();
#endif
    Py_ssize_t n = PyUnicode_GET_LENGTH(raw.ptr());
    int kind = PyUnicode_KIND(raw.ptr());
    const void *data = PyUnicode_DATA(raw.ptr());
    // Mirrors `$`, which matches before one final newline. "00ff\n" is checked as "00ff", a lone
    // "\n" leaves n == 0, and "ab\n\n" fails on the remaining newline.
    if (n > 0 && PyUnicode_READ(kind, data, n - 1) == '\n') --n;
    // The empty string fails, as `+` needs at least one digit.
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Accepts only ASCII 0-9, a-f and A-F, the same characters the pattern's ranges accept.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Normalises every response's signed_approval to base64 text, wraps the list in a
// ControlPlaneApprovalResponseV1 with status "approved", and converts that into the core library's
// approval objects.
nb::object extract_signed_approvals(const Module &m, nb::handle result) {
    // A result without "responses", or with an empty list, raises the kNoResponses error.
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
        // Falsy entries (None, "", b"") are skipped rather than rejected.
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
        // nb::len counts characters, so a trailing newline counts too: "00ff\n" is hex-like but
        // has 5 characters and goes to the base64 check. Because hex is tried first, "abcd" is
        // read as hex bytes ab cd and becomes "q80=", not taken as base64.
        if (hex_like && nb::len(raw) % 2 == 0) {
            try {
                // Hex text is converted to base64: "00ff" becomes bytes 00 ff, which b64encode
                // gives as "AP8=".
                nb::object encoded = fn::call_method(base64, ORVEX_STR("b64encode"),
                                                     {decode_signed_approval(base64, raw, SignedForm::kHex)});
                signed_b64.append(fn::call_method(encoded, ORVEX_STR("decode"), {}));
                continue;
            } catch (nb::python_error &e) {
                // A ValueError or TypeError from the hex reading falls through to the strict
                // base64 check; any other error propagates.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
        try {
            // The strict decode only validates. The original text is what gets appended,
            // unchanged.
            decode_signed_approval(base64, raw, SignedForm::kStrictBase64);
            signed_b64.append(raw);
        } catch (nb::python_error &e) {
            // Any Exception here aborts the whole extraction with OrvexCloudError, chained from
            // the caught error. Entries already collected are discarded.
            if (!e.matches(PyExc_Exception)) throw;
            nb::object cause = host::caught();
            host::raise_from(m.attr(ORVEX_STR("OrvexCloudError"))(kMalformed), cause);
        }
    }

    // With no usable entries, None is passed instead of an empty list.
    nb::handle signed_or_none = nb::len(signed_b64) ? nb::handle(signed_b64) : nb::none();
    nb::object response = fn::call(response_cls, {ORVEX_STR("approved"), signed_or_none},
                                   ORVEX_NAMES("status", "signed_approvals_b64"));
    nb::object approvals = fn::call(from_response, {response});
    // Guards the case where responses existed but produced no approvals.
    if (!host::truthy(approvals)) host::raise_new(m.attr(ORVEX_STR("OrvexCloudError")), kNoResponses);
    // A single approval is returned on its own; two or more are returned as the sequence from
    // signed_approvals_from_response.
    if (nb::len(approvals) == 1) return approvals[nb::int_(0)];
    return approvals;
}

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
nb::object or_empty(nb::handle value) { return nb::borrow(host::truthy(value) ? value : ORVEX_STR("")); }

// Only a non-empty str qualifies; bytes, None and other types do not.
bool is_nonempty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// Same input, same key, so every attempt of one activity creates its request with the same key.
// Example: tool "t" with ids "w", "r" and "a" hashes "t|w|r|a". With all ids empty, "t|||" is
// hashed.
nb::object temporal_idempotency_key(const Module &m, nb::handle request, nb::handle workflow_id,
                                    nb::handle workflow_run_id, nb::handle activity_id) {
    // The tool defaults to "" and goes through str(), so a non-text tool is accepted, while the
    // three ids must already be str.
    nb::object tool = host::str(host::getattr_or(request, ORVEX_STR("tool"), ORVEX_STR("")));
    nb::object parts = nb::make_tuple(tool, workflow_id, workflow_run_id, activity_id);
    // "|".join(...): its TypeError for an id that is not text.
    PyObject *joined = PyUnicode_Join(ORVEX_STR("|").ptr(), parts.ptr());
    if (!joined) throw nb::python_error();
    nb::object source = nb::steal(joined);
    // Encoding can fail, for example on lone surrogates, and then returns NULL.
    nb::object encoded = nb::steal(PyUnicode_AsUTF8String(source.ptr()));  // source.encode("utf-8")
    if (!encoded.is_valid()) throw nb::python_error();
    nb::object hasher = fn::call_method(m.attr(ORVEX_STR("hashlib")), ORVEX_STR("sha256"), {encoded});
    // The result is "appr_" followed by the 64 hex digits of the SHA-256 digest, 69 characters in
    // all.
    return host::add(ORVEX_STR("appr_"), fn::call_method(hasher, ORVEX_STR("hexdigest")));
}

nb::object temporal_heartbeat_request_id(nb::handle details) {
    // None, an empty list or an empty tuple means nothing was recorded.
    if (!host::truthy(details)) return nb::none();
    nb::object payload = nb::borrow(details);
    // Only the first item of a list or tuple is read; it exists because the sequence is truthy.
    if (PyList_Check(details.ptr()) || PyTuple_Check(details.ptr())) {
        PyObject *first = PySequence_GetItem(details.ptr(), 0);
        if (!first) throw nb::python_error();
        payload = nb::steal(first);
    }
    // A dict is read by key first. A dict without the key then falls through to getattr, which
    // finds no such attribute and gives None.
    if (PyDict_Check(payload.ptr())) {
        nb::object rid = fn::call_method(payload, ORVEX_STR("get"), {ORVEX_STR("approval_request_id")});
        // Example: [{"approval_request_id": "r1"}] gives "r1", while an empty or non-text id gives
        // None.
        if (is_nonempty_text(rid)) return rid;
    }
    // Any other payload is read by attribute, with the same non-empty text test.
    nb::object rid = host::getattr_or(payload, ORVEX_STR("approval_request_id"), nb::none());
    if (is_nonempty_text(rid)) return rid;
    return nb::none();
}

// The five inputs come from the handler's own signing key and holder plus the request's
// warrant_id, tool and arguments.
nb::object temporal_build_attestation(nb::handle self, nb::handle request) {
    nb::object build =
        host::import_from(ORVEX_STR("orvex_core"), ORVEX_STR("py_build_approval_context_attestation"));
    nb::object signing_key = self.attr(ORVEX_STR("_signing_key"));
    nb::object warrant_id = request.attr(ORVEX_STR("warrant_id"));
    nb::object tool = request.attr(ORVEX_STR("tool"));
    nb::object arguments = request.attr(ORVEX_STR("arguments"));
    nb::object holder = self.attr(ORVEX_STR("_holder"));
    nb::object built = fn::call(build, {signing_key, warrant_id, tool, arguments, holder});
    // The builder's result is split into its two items, and the second is converted to a dict
    // before being returned as a tuple.
    std::vector<nb::object> pair = host::unpack(built, 2);
    return nb::make_tuple(pair[0], host::to_dict(pair[1]));
}

// Returns an approval from the first response that decodes. A response that fails in both forms is
// logged and skipped, and None means none decoded.
nb::object temporal_extract_approval(const Module &m, nb::handle data) {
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
        // from_bytes runs inside the same try. If the bytes decode but do not parse, the next form
        // is tried, and the log names the decoding step even though parsing failed. Lenient base64
        // accepts most hex text ("00ff" decodes to 3 bytes), so hex is reached mostly when that
        // parse fails.
        for (auto [form, failure] : kForms) {
            try {
                nb::object decoded = decode_signed_approval(m.attr(ORVEX_STR("base64")), raw, form);
                return fn::call_method(signed_cls, ORVEX_STR("from_bytes"), {decoded});
            } catch (nb::python_error &e) {
                // Only an Exception is logged and skipped; a BaseException propagates.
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
    // One attempt's shared state. self and request are borrowed for the length of the call.
    Module mod;
    nb::handle self, request;
    nb::object activity, application_error;
    // Updated as the attempt resumes or creates a request; every later error message reads it.
    nb::object request_id = nb::str("");
};

// Builds ApplicationError(message, type=..., non_retryable=...). When a cause is given it is
// chained with `from`.
[[noreturn]] void raise_application_error(const TemporalAttempt &a, nb::handle message, const char *type,
                                          bool non_retryable, nb::handle cause = nb::handle()) {
    nb::object type_text = nb::str(type);
    nb::object exc = fn::call(a.application_error, {message, type_text, non_retryable ? Py_True : Py_False},
                              ORVEX_NAMES("type", "non_retryable"));
    if (cause.is_valid()) host::raise_from(exc, cause);
    host::raise(exc);
}

// `raise ApplicationError(prefix + str(exc), type="ApprovalTransportError", non_retryable=False)
// from exc`
[[noreturn]] void raise_transport_error(const TemporalAttempt &a, nb::handle prefix, nb::handle exc) {
    // The message is the prefix followed by str(exc), and the error is always retryable.
    raise_application_error(a, host::add(prefix, host::str(exc)), "ApprovalTransportError", false, exc);
}

nb::object poll_failed_prefix(const TemporalAttempt &a) {
    // Example: with request_id "r1" this gives "approval poll failed for r1: ".
    return host::add(host::add(ORVEX_STR("approval poll failed for "), a.request_id), ORVEX_STR(": "));
}

// str(data.get("status", "")).lower()
nb::object lowered_status(nb::handle data) {
    // A result without a status gives ""; "APPROVED" becomes "approved"; None becomes "none".
    nb::object status = fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("status"), ORVEX_STR("")});
    return fn::call_method(host::str(status), ORVEX_STR("lower"));
}

// Records the examined result in a heartbeat, then: the signed approval when approved, a final
// error when denied, rejected or expired, and nothing (keep polling) otherwise.
nb::object heartbeat_and_decide(const TemporalAttempt &a, nb::handle data, nb::handle status) {
    // The heartbeat is recorded before deciding, for every examined result including final ones,
    // so a retried attempt can find the id.
    nb::dict details = host::kwargs(
        {{ORVEX_STR("approval_request_id"), a.request_id}, {ORVEX_STR("approval_status"), status}});
    try {
        // A heartbeat that raises an Exception, for example outside an activity, is ignored; a
        // BaseException propagates.
        fn::call_method(a.activity, ORVEX_STR("heartbeat"), {details});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (host::equals_text(status, ORVEX_STR("approved"))) {
        // Looked up on self, so the handler's _extract_approval static method is the one that
        // runs.
        nb::object approval = fn::call_method(a.self, ORVEX_STR("_extract_approval"), {data});
        // An approved result that yields no approval is final: non_retryable=True.
        if (approval.is_none())
            raise_application_error(
                a, host::add(ORVEX_STR("approved but missing SignedApproval payload for "), a.request_id),
                "ApprovalMalformedResponse", true);
        return approval;
    }
    // Three final statuses. The reason is denied_reason, else reason, else the status itself.
    if (host::equals_text(status, ORVEX_STR("denied")) || host::equals_text(status, ORVEX_STR("rejected")) ||
        host::equals_text(status, ORVEX_STR("expired"))) {
        nb::object reason = fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("denied_reason")});
        if (!host::truthy(reason)) reason = fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("reason")});
        if (!host::truthy(reason)) reason = nb::borrow(status);
        // Example: {"status": "Rejected", "reason": "no"} for r1 gives "approval rejected for r1:
        // no".
        nb::object message = host::add(ORVEX_STR("approval "), status);
        message = host::add(host::add(message, ORVEX_STR(" for ")), a.request_id);
        message = host::add(host::add(message, ORVEX_STR(": ")), host::str(reason));
        raise_application_error(a, message, "ApprovalDenied", true);
    }
    // An invalid object means undecided. "pending" and any unknown status lead to another poll or
    // to the pending retry.
    return nb::object();
}

// Steps inside the client's context: resume or create, examine, short-poll. An invalid result
// means the request is still pending.
nb::object temporal_with_client(TemporalAttempt &a, nb::handle client, nb::handle payload,
                                nb::handle heartbeat_request_id) {
    // Order: resume the remembered request or create a new one, examine the first result, then up
    // to _fast_poll_attempts short polls.
    const Module &m = a.mod;
    nb::object error_cls = m.attr(ORVEX_STR("OrvexCloudError"));
    nb::object logger = m.attr(ORVEX_STR("logger"));
    // A falsy heartbeat id (None or "") means a request is created below.
    a.request_id = host::truthy(heartbeat_request_id) ? nb::borrow(heartbeat_request_id) : nb::str("");
    nb::object data = nb::none();

    if (host::truthy(a.request_id)) {
        bool found = true;
        try {
            data = fn::call_method(client, ORVEX_STR("get_request"), {a.request_id});
        } catch (nb::python_error &e) {
            if (!e.matches(error_cls)) throw;
            nb::object exc = host::caught();
            nb::object status_code = exc.attr(ORVEX_STR("status_code"));
            // A request is treated as gone when status_code equals 404 or when "404" appears in
            // the error's text.
            bool gone = host::equal(status_code, nb::int_(404));
            if (!gone) {
                int contains = PySequence_Contains(host::str(exc).ptr(), ORVEX_STR("404").ptr());
                if (contains < 0) throw nb::python_error();
                gone = contains != 0;
            }
            // Any other OrvexCloudError fails the attempt with a retryable transport error.
            if (!gone) raise_transport_error(a, poll_failed_prefix(a), exc);
            found = false;
            // With the id cleared, the creation block below runs in this same attempt.
            a.request_id = nb::str("");
            data = nb::none();
        }
        if (found) {
            nb::object tool = a.request.attr(ORVEX_STR("tool"));
            host::log(logger, "info", "resuming approval request %s for %s from heartbeat",
                      {a.request_id, tool});
        }
    }

    // The payload carries the idempotency key, so a repeated creation for the same activity and
    // tool uses the same key.
    if (!host::truthy(a.request_id)) {
        nb::object body = fn::call_method(payload, ORVEX_STR("to_create_request_kwargs"));
        nb::object created;
        try {
            nb::object create = client.attr(ORVEX_STR("create_request"));
            // Only OrvexCloudError becomes a retryable ApplicationError; other errors propagate
            // unchanged.
            created = host::call(create, nb::tuple(), body);
        } catch (nb::python_error &e) {
            if (!e.matches(error_cls)) throw;
            nb::object exc = host::caught();
            raise_transport_error(a, ORVEX_STR("approval request submission failed: "), exc);
        }
        nb::object id = fn::call_method(created, ORVEX_STR("get"), {ORVEX_STR("id")});
        // The id is read from "id", then from "request_id", and passed through str(). If both are
        // falsy the attempt fails as non-retryable.
        if (!host::truthy(id)) id = fn::call_method(created, ORVEX_STR("get"), {ORVEX_STR("request_id")});
        a.request_id = host::str(or_empty(id));
        if (!host::truthy(a.request_id))
            raise_application_error(a, ORVEX_STR("approval response missing id field"),
                                    "ApprovalMalformedResponse", true);
        // The creation response is examined like a poll result, so a request already decided at
        // creation returns at once.
        data = created;
        nb::object tool = a.request.attr(ORVEX_STR("tool"));
        host::log(logger, "info", "approval request %s created for %s", {a.request_id, tool});
        // The worker's log is often the only place a developer looks: name the reviewer page.
        nb::object dashboard = host::setting(
            nb::none(), "ORVEX_DASHBOARD_URL",
            host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_DASHBOARD_URL")));
        // Trailing slashes are stripped before "/approvals?request=" and the id are appended, so
        // the link never contains "//approvals".
        nb::object link =
            host::add(host::add(fn::call_method(host::str(dashboard), ORVEX_STR("rstrip"), {ORVEX_STR("/")}),
                                ORVEX_STR("/approvals?request=")),
                      a.request_id);
        host::log(logger, "info", "approval request %s for %s: a reviewer decides at %s",
                  {a.request_id, tool, link});
    }

    // Skipped only when the resumed fetch returned None.
    if (!data.is_none()) {
        nb::object decided = heartbeat_and_decide(a, data, lowered_status(data));
        if (decided.is_valid()) return decided;
    }

    nb::object attempts = a.self.attr(ORVEX_STR("_fast_poll_attempts"));
    // range(attempts): its TypeError for a count that is not an integer.
    nb::object count = nb::steal(PyNumber_Index(attempts.ptr()));
    if (!count.is_valid()) throw nb::python_error();
    // A count that does not fit in Py_ssize_t raises OverflowError.
    Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Read on every pass. With the defaults, 3 passes sleep 2.0 s each before their polls,
        // about 6 s in all.
        nb::object pause = a.self.attr(ORVEX_STR("_fast_poll_seconds"));
        fn::call_method(m.attr(ORVEX_STR("time")), ORVEX_STR("sleep"), {pause});
        try {
            // Poll failures here are never read as "gone"; every OrvexCloudError is a retryable
            // transport error.
            data = fn::call_method(client, ORVEX_STR("get_request"), {a.request_id});
        } catch (nb::python_error &e) {
            if (!e.matches(error_cls)) throw;
            nb::object exc = host::caught();
            raise_transport_error(a, poll_failed_prefix(a), exc);
        }
        nb::object status = lowered_status(data);
        nb::object number = nb::int_(i + 1);
        // Example: "approval poll 1/3 for r1: pending", where the total is the attribute as
        // stored.
        host::log(logger, "info", "approval poll %d/%d for %s: %s", {number, attempts, a.request_id, status});
        nb::object decided = heartbeat_and_decide(a, data, status);
        if (decided.is_valid()) return decided;
    }
    // All passes pending, so temporal_handle raises ApprovalPendingRetry.
    return nb::object();
}

// Resolves one activity attempt: read the activity ids and heartbeat, build the keyed payload, run
// temporal_with_client inside the client's context, and raise the pending retry if nothing was
// decided.
nb::object temporal_handle(const Module &m, nb::handle self, nb::handle request) {
    TemporalAttempt a{m, self, request};
    a.activity = host::import_from(ORVEX_STR("temporalio"), ORVEX_STR("activity"));
    a.application_error =
        host::import_from(ORVEX_STR("temporalio.exceptions"), ORVEX_STR("ApplicationError"));

    // Outside an activity (or with an engine that lacks a field) the ids stay empty and
    // nothing is resumed.
    nb::object workflow_id = nb::str(""), workflow_run_id = nb::str(""), activity_id = nb::str("");
    nb::object heartbeat_request_id = nb::none();
    try {
        // Any Exception from this block leaves the remaining values as they are. Ids read before
        // the failure are kept, and the heartbeat id stays None.
        nb::object info = fn::call_method(a.activity, ORVEX_STR("info"));
        activity_id = or_empty(host::getattr_or(info, ORVEX_STR("activity_id"), ORVEX_STR("")));
        workflow_id = or_empty(host::getattr_or(info, ORVEX_STR("workflow_id"), ORVEX_STR("")));
        workflow_run_id = or_empty(host::getattr_or(info, ORVEX_STR("workflow_run_id"), ORVEX_STR("")));
        nb::object details = host::getattr_or(info, ORVEX_STR("heartbeat_details"), nb::none());
        // Routed through the module attribute, so the same function registered below is used.
        heartbeat_request_id = fn::call(m, ORVEX_STR("_extract_temporal_heartbeat_request_id"), {details});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }

    // Even with all ids empty a key is still built, from the tool and three empty fields.
    nb::object key = fn::call(m, ORVEX_STR("_build_temporal_approval_idempotency_key"),
                              {request, workflow_id, workflow_run_id, activity_id},
                              ORVEX_NAMES("workflow_id", "workflow_run_id", "activity_id"));
    nb::object signing_key = self.attr(ORVEX_STR("_signing_key"));
    nb::object payload = fn::call(m, ORVEX_STR("build_approval_request_payload"), {request, signing_key, key},
                                  ORVEX_NAMES("signing_key", "idempotency_key"));

    nb::object api_key = self.attr(ORVEX_STR("_api_key"));
    nb::object base_url = self.attr(ORVEX_STR("_base_url"));
    // A fixed 10-second timeout for each client call, separate from the short-poll schedule.
    nb::object timeout = nb::float_(10.0);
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
    if (failure) {
        nb::handle exc = failure.exception();
        nb::object tb = host::getattr_or(exc, ORVEX_STR("__traceback__"), nb::none());
        nb::object suppressed;
        try {
            // __exit__ receives the failure with its traceback. An error raised by __exit__ itself
            // replaces the failure and carries it as its context.
            suppressed = fn::call(exit, {exc.type(), exc, tb});
        } catch (...) {
            nb::object exit_error = host::caught();
            host::set_context(exit_error, exc);
            host::raise(exit_error);
        }
        // A truthy return from __exit__ suppresses the failure, and the code then falls through to
        // the pending retry.
        if (!host::truthy(suppressed)) failure.rethrow();
    } else {
        // Normal exit; an invalid result means undecided, which leads to the retry below.
        fn::call(exit, {Py_None, Py_None, Py_None});
        if (result.is_valid()) return result;
    }
    // Example: "approval pending for r1; will retry via Temporal".
    nb::object message = host::add(host::add(ORVEX_STR("approval pending for "), a.request_id),
                                   ORVEX_STR("; will retry via Temporal"));
    // Waiting for a person is no failure: an SDK with error categories logs a benign one at DEBUG
    // instead of a WARNING with a traceback for every retry while the reviewer decides.
    nb::object categories = host::getattr_or(host::import_module(ORVEX_STR("temporalio.exceptions")),
                                             ORVEX_STR("ApplicationErrorCategory"), nb::none());
    // Only SDKs that have ApplicationErrorCategory receive category=BENIGN. Older ones get a plain
    // retryable error of the same type.
    if (!categories.is_none()) {
        nb::object benign = categories.attr(ORVEX_STR("BENIGN"));
        nb::object exc =
            fn::call(a.application_error, {message, ORVEX_STR("ApprovalPendingRetry"), Py_False, benign},
                     ORVEX_NAMES("type", "non_retryable", "category"));
        host::raise(exc);
    }
    raise_application_error(a, message, "ApprovalPendingRetry", false);
}

// Builds the class once at module load; default_base_url becomes the default of __init__'s
// base_url.
nb::object temporal_handler_class(const Module &mod, nb::handle default_base_url) {
    classes::ClassDef def{"TemporalCloudApprovalHandler", kTemporalHandlerDoc};
    def.methods = {
        fn::method(
            "__init__", "Capture the configuration; the signing key's public key is the holder.",
            {"self", "api_key", "signing_key", fn::kw_only, fn::opt("base_url", nb::borrow(default_base_url)),
             fn::opt("fast_poll_seconds", 2.0), fn::opt("fast_poll_attempts", nb::int_(3))},
            [](nb::handle self, nb::handle api_key, nb::handle signing_key, nb::handle base_url,
               nb::handle fast_poll_seconds, nb::handle fast_poll_attempts) {
                // Plain setattr; a failure surfaces as the Python error.
                auto set = [&](nb::handle name, nb::handle value) {
                    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
                };
                set(ORVEX_STR("_api_key"), api_key);
                set(ORVEX_STR("_signing_key"), signing_key);
                // public_key is read twice: the attribute itself becomes _holder, and its
                // to_bytes() becomes _holder_bytes.
                nb::object holder = signing_key.attr(ORVEX_STR("public_key"));
                set(ORVEX_STR("_holder"), holder);
                nb::object public_key = signing_key.attr(ORVEX_STR("public_key"));
                set(ORVEX_STR("_holder_bytes"), fn::call_method(public_key, ORVEX_STR("to_bytes")));
                set(ORVEX_STR("_base_url"), base_url);
                set(ORVEX_STR("_fast_poll_seconds"), fast_poll_seconds);
                // max(fast_poll_attempts, 1): never less than one poll.
                nb::object one = nb::int_(1);
                // Computes 1 > attempts: 0 or -2 are stored as 1, while 5 is kept. A value that
                // cannot be compared with 1 raises here.
                int more = PyObject_RichCompareBool(one.ptr(), fast_poll_attempts.ptr(), Py_GT);
                if (more < 0) throw nb::python_error();
                set(ORVEX_STR("_fast_poll_attempts"), more ? nb::handle(one) : fast_poll_attempts);
            }),
        fn::method("__call__",
                   "Resolve `request` within this activity attempt: the signed approval, or an "
                   "ApplicationError (ApprovalPendingRetry while undecided).",
                   {"self", "request"},
                   [](const fn::Ctx &ctx, nb::handle self, nb::handle request) {
                       // The Module comes from the call context, not from the instance.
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
    // Builds the class under the module; NB_MODULE stores it as the module attribute
    // TemporalCloudApprovalHandler.
    return classes::make_class(mod, def);
}

// ---- factories -----------------------------------------------------------------------------

// The handler's closure state (see Config).
nb::object config_state(nb::handle api_key, nb::handle signing_key, nb::handle base_url,
                        nb::handle poll_interval, nb::handle timeout, nb::handle futures) {
    // NaN is rejected at creation: with a NaN deadline, `remaining <= 0` is never true and polling
    // would never time out.
    host::reject_nan(poll_interval, "poll_interval");
    host::reject_nan(timeout, "timeout");
    // The order must match Config's indices 0 to 5.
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
    // Standard modules are stored as module attributes; the handlers look them up through mod.attr
    // at call time.
    for (const char *name : {"asyncio", "base64", "hashlib", "logging", "time"})
        m.attr(name) = host::import_module(name);
    for (const char *name : {"AsyncOrvexCloudClient", "OrvexCloudClient"})
        m.attr(name) = host::import_from("orvex_cloud.client", name);
    for (const char *name :
         {"ApprovalDeniedError", "ApprovalExpiredError", "ApprovalTimeoutError", "OrvexCloudError"})
        m.attr(name) = host::import_from("orvex_cloud.exceptions", name);
    m.attr(ORVEX_STR("build_approval_request_payload")) =
        host::import_from("orvex_cloud.petition", "build_approval_request_payload");
    // A logger named after kModule, shared by all handlers.
    m.attr(ORVEX_STR("logger")) = m.attr(ORVEX_STR("logging")).attr(ORVEX_STR("getLogger"))(kModule);
    nb::object default_base_url = host::import_from("orvex_cloud.client", "DEFAULT_BASE_URL");

    // Shared by both factories: api_key is positional, and every other parameter is keyword-only,
    // with defaults of 2.0 s for poll_interval and 300.0 s for timeout.
    std::initializer_list<fn::Decl> factory_params = {
        "api_key",
        fn::kw_only,
        fn::opt("signing_key"),
        fn::opt("base_url", default_base_url),
        fn::opt("poll_interval", 2.0),
        fn::opt("timeout", 300.0)};
    // One signature object is shared by every handler a factory creates.
    auto blocking_sig = std::make_shared<const fn::Signature>("cloud_approval.<locals>._handle",
                                                              std::initializer_list<fn::Decl>{"request"});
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
                // The blocking state stores None in the futures slot.
                nb::object state =
                    config_state(api_key, signing_key, base_url, poll_interval, timeout, nb::none());
                // The state tuple becomes the closure's state; own.state is what Config views on
                // each call.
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
            [async_sig](const fn::Ctx &ctx, nb::handle api_key, nb::handle signing_key, nb::handle base_url,
                        nb::handle poll_interval, nb::handle timeout) {
                // concurrent.futures is captured when the handler is created and used only on the
                // worker-thread path.
                nb::object futures = host::import_module("concurrent.futures");
                nb::object state =
                    config_state(api_key, signing_key, base_url, poll_interval, timeout, futures);
                nb::object handler =
                    fn::closure(ctx.mod, async_sig, "_handle", "async_cloud_approval.<locals>._handle",
                                kHandleDoc, state, [](const fn::Ctx &own, nb::handle request) {
                                    return handle_async(own.mod, own.state, nb::borrow(request));
                                });
                // Marks the handler so that it is reported as a coroutine function, even though it
                // is built natively.
                fn::mark_coroutine_function(handler);
                return handler;
            });
    fn::def(m, "_poll_until_resolved",
            "Poll the approval request until its status is no longer \"pending\"; raise "
            "ApprovalTimeoutError at the deadline.",
            {"client", "request_id", "poll_interval", "timeout"},
            [](const fn::Ctx &ctx, nb::handle client, nb::handle request_id, nb::handle poll_interval,
               nb::handle timeout) {
                // Entry point for handle_blocking's poll, which goes through the module attribute.
                return poll_until_resolved(ctx.mod, client, request_id, poll_interval, timeout);
            });
    fn::def_async(m, "_async_poll_until_resolved",
                  "Asynchronous _poll_until_resolved for AsyncOrvexCloudClient, sleeping with asyncio.sleep.",
                  {"client", "request_id", "poll_interval", "timeout"},
                  [](const fn::Ctx &ctx, nb::handle client, nb::handle request_id, nb::handle poll_interval,
                     nb::handle timeout) {
                      // New references are taken because the coroutine keeps these values as
                      // by-value parameters across its awaits.
                      return async_poll_until_resolved(ctx.mod, nb::borrow(client), nb::borrow(request_id),
                                                       nb::borrow(poll_interval), nb::borrow(timeout));
                  });
    host::Module mod(m);
    // Stored before temporal_cloud_approval is defined; that factory looks the class up on the
    // module at each call.
    m.attr(ORVEX_STR("TemporalCloudApprovalHandler")) = temporal_handler_class(mod, default_base_url);
    fn::def(m, "temporal_cloud_approval",
            "Approval handler for Temporal activities (TemporalCloudApprovalHandler): short polls, then a\n"
            "retryable ApplicationError while the request is pending; resumes from heartbeats.",
            {"api_key", "signing_key", fn::kw_only, fn::opt("base_url", default_base_url),
             fn::opt("fast_poll_seconds", 2.0), fn::opt("fast_poll_attempts", nb::int_(3))},
            [](const fn::Ctx &ctx, nb::handle api_key, nb::handle signing_key, nb::handle base_url,
               nb::handle fast_poll_seconds, nb::handle fast_poll_attempts) {
                nb::object cls = ctx.mod.attr(ORVEX_STR("TemporalCloudApprovalHandler"));
                // All options except api_key and signing_key are passed by keyword, matching
                // __init__'s keyword-only parameters.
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
            // Called by temporal_handle through the module attribute, with the ids as keywords.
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
