// Waiting for a reviewer: the one poll loop behind every approval integration.
//
// A wait polls one cloud approval request until a poll result decides it. The loop here owns the
// shape every integration shares: a deadline on a clock, the pauses between polls, and the poll
// itself, made through `orvex_cloud.client.poll_within` / `apoll_within` with the time left, so
// that a server trickling its answer cannot hold a poll past the deadline (a poll cut that way
// reads as still pending). Each integration states only its policy: what a result's status
// means, what it logs, what the deadline passing raises, which clock counts, and how polls are
// spaced. The integrations differ on purpose (text rules, clocks, error types); a policy keeps
// its own.
//
// A policy `P` has:
//   Next next(Py_ssize_t round, const Deadline &) const
//       before poll number `round` (0 for the first): poll now, pause first, or stop undecided.
//       `paced` is the usual schedule (it calls the policy's `timed_out()` and `pending(seconds)`).
//   nb::object examine(nb::handle result, Py_ssize_t round) const
//       the status rules: the value the wait ends with once `result` decides the request, an
//       empty object while it is undecided; raises for a decision that is a failure.
//   void pause(nb::handle seconds) const                  blocking waits: sleep
//   nb::object pause_async(nb::handle seconds) const      asynchronous waits: the sleep awaitable
// and may have:
//   void poll_failed(nb::handle error) const      [[noreturn]]: what a poll that raised `error`
//       raises instead (a translation, or `error` itself)
//   static constexpr bool kTakesTurns = true      asynchronous: take a coro::Turn before each
//       poll and after the decision (`const host::Module &turns() const` names the module)
//   static constexpr bool kPausesStopTheClock = true   the pauses do not use up the deadline:
//       it bounds the time spent polling, not the whole wait
// An asynchronous policy's Python objects live in the poll frame across awaits: it lists them
// in `visit_objects` (see coro.hpp), as a Deadline does.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "coro.hpp"
#include "function.hpp"
#include "host.hpp"

namespace orvex::poll {

namespace nb = nanobind;
namespace host = orvex::host;
namespace coro = orvex::coro;
namespace fn = orvex::fn;

// Where a deadline's time is read; every reading goes to the host again.
class Clock {
public:
    // `time.monotonic()` through the module's `time` attribute (so a replaced one is used).
    static Clock module_time(const host::Module &mod) { return Clock(Kind::kModuleTime, mod.object()); }
    // `loop.time()`: an event loop's own clock.
    static Clock loop_time(nb::handle loop) { return Clock(Kind::kLoopTime, nb::borrow(loop)); }
    // The host's `time.monotonic()`: the clock the transport keeps a poll's deadline on.
    static Clock host_monotonic();

    nb::object now() const;

    template <typename F>
    void visit_objects(F &&visit) const {
        visit(source_);
    }

private:
    enum class Kind : unsigned char { kModuleTime, kLoopTime, kHostMonotonic };
    Clock(Kind kind, nb::object source) : kind_(kind), source_(std::move(source)) {}
    Kind kind_;
    nb::object source_;  // the module, the loop, or the host's time module
};

// A point on a clock: `seconds` after the moment it starts (host arithmetic on the caller's
// numbers, so a NaN or a wrong type fails as Python code would).
class Deadline {
public:
    // Starts at the first poll (or at `start`).
    Deadline(Clock clock, nb::handle seconds) : clock_(std::move(clock)), seconds_(nb::borrow(seconds)) {}
    // Already fixed at `until` on `clock`.
    static Deadline at(Clock clock, nb::handle until) {
        Deadline d(std::move(clock), nb::handle());
        d.until_ = nb::borrow(until);
        return d;
    }

    void start() {
        if (!until_.is_valid()) until_ = host::add(clock_.now(), seconds_);
    }
    // until - now; negative once passed.
    nb::object left() const { return host::sub(until_, clock_.now()); }
    // Moves the deadline `seconds` later.
    void extend(nb::handle seconds) { until_ = host::add(until_, seconds); }
    const Clock &clock() const { return clock_; }

    template <typename F>
    void visit_objects(F &&visit) const {
        clock_.visit_objects(visit);
        visit(seconds_);
        visit(until_);
    }

private:
    Clock clock_;
    nb::object seconds_;
    nb::object until_;
};

// What comes before the next poll.
struct Next {
    enum class Kind : unsigned char { kPollNow, kPause, kStop };
    Kind kind;
    nb::object seconds;  // kPause: how long

    static Next poll_now() { return {Kind::kPollNow, nb::object()}; }
    static Next pause(nb::object seconds) { return {Kind::kPause, std::move(seconds)}; }
    static Next stop() { return {Kind::kStop, nb::object()}; }
};

// The usual schedule: the first poll at once; after an undecided one, a pause of
// min(interval, time left) (the interval on a tie), so that one more poll falls at the deadline;
// once it has passed, the policy's `timed_out()` raises. The policy's `pending(seconds)` runs
// before each pause (a log line, or nothing).
template <typename P>
Next paced(const P &policy, Py_ssize_t round, const Deadline &deadline, nb::handle interval) {
    if (round == 0) return Next::poll_now();
    nb::object remaining = deadline.left();
    if (host::less_equal(remaining, nb::int_(0))) policy.timed_out();
    nb::object wait = host::less(remaining, interval) ? std::move(remaining) : nb::borrow(interval);
    policy.pending(wait);
    return Next::pause(std::move(wait));
}

// `orvex_cloud.client.poll_within` / `apoll_within`, imported at each wait.
nb::object poll_within();
nb::object apoll_within();

// within(time left, client.get_request, request_id): the poll's result (blocking) or awaitable.
inline nb::object start_poll(nb::handle within, const Deadline &deadline, nb::handle client,
                             nb::handle request_id) {
    nb::object left = deadline.left();
    nb::object get_request = client.attr(ORVEX_STR("get_request"));
    return fn::call(within, {left, get_request, request_id});
}

template <typename P>
concept GuardsPolls = requires(const P &p, nb::handle error) { p.poll_failed(error); };
template <typename P>
concept TakesTurns = requires { requires P::kTakesTurns; };
template <typename P>
concept PausesStopTheClock = requires { requires P::kPausesStopTheClock; };

// Polls in the calling thread until the policy's rules decide the request: returns that value,
// or an empty object when the schedule stopped undecided.
template <typename P>
nb::object until_decided(const P &policy, Deadline deadline, nb::handle client, nb::handle request_id) {
    deadline.start();
    nb::object within = poll_within();
    for (Py_ssize_t round = 0;; ++round) {
        Next next = policy.next(round, deadline);
        if (next.kind == Next::Kind::kStop) return nb::object();
        if (next.kind == Next::Kind::kPause) {
            if constexpr (PausesStopTheClock<P>) {
                nb::object before = deadline.clock().now();
                policy.pause(next.seconds);
                deadline.extend(host::sub(deadline.clock().now(), before));
            } else {
                policy.pause(next.seconds);
            }
        }
        nb::object result;
        if constexpr (GuardsPolls<P>) {
            try {
                result = start_poll(within, deadline, client, request_id);
            } catch (nb::python_error &) {
                policy.poll_failed(host::caught());
            }
        } else {
            result = start_poll(within, deadline, client, request_id);
        }
        nb::object decided = policy.examine(result, round);
        if (decided.is_valid()) return decided;
    }
}

// The same wait as a native coroutine on the caller's event loop (wrap it with
// coro::make_coroutine, or return it from an asynchronous function). Stopping undecided gives None.
template <typename P>
coro::Task until_decided_async(P policy, Deadline deadline, nb::object client, nb::object request_id) {
    static_assert(
        requires(const P &p) { p.visit_objects([](const nb::object &) {}); },
        "an asynchronous poll policy lists its Python objects for the collector");
    coro::Promise &frame = co_await coro::this_frame;
    deadline.start();
    coro::Local within(frame, apoll_within());
    coro::Local decided(frame);
    for (Py_ssize_t round = 0;; ++round) {
        nb::object sleeping;
        {
            Next next = policy.next(round, deadline);
            if (next.kind == Next::Kind::kStop) co_return nb::none();
            if (next.kind == Next::Kind::kPause) sleeping = policy.pause_async(next.seconds);
        }
        if (sleeping.is_valid()) {
            if constexpr (PausesStopTheClock<P>) {
                coro::Local before(frame, deadline.clock().now());
                co_await sleeping;
                deadline.extend(host::sub(deadline.clock().now(), before));
            } else {
                co_await sleeping;
            }
        }
        // Each poll takes its turn too: a wave of polls falling due together is spread the same way.
        if constexpr (TakesTurns<P>) {
            for (coro::Turn turn;;) {
                nb::object wait = turn.wait(policy.turns());
                if (wait.is_none()) break;
                co_await wait;
            }
        }
        {
            nb::object result;
            if constexpr (GuardsPolls<P>) {
                try {
                    nb::object polling = start_poll(within, deadline, client, request_id);
                    result = co_await polling;
                } catch (nb::python_error &) {
                    policy.poll_failed(host::caught());
                }
            } else {
                nb::object polling = start_poll(within, deadline, client, request_id);
                result = co_await polling;
            }
            decided = policy.examine(result, round);
        }
        if (decided.get().is_valid()) {
            // Turning the decision into signed approvals and closing the client is the other
            // costly part of a run, and decisions made together arrive together.
            if constexpr (TakesTurns<P>) {
                for (coro::Turn turn;;) {
                    nb::object wait = turn.wait(policy.turns());
                    if (wait.is_none()) break;
                    co_await wait;
                }
            }
            co_return std::move(decided.value);
        }
    }
}

}  // namespace orvex::poll
