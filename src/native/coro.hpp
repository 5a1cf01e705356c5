// Coroutine bridge: native asynchronous operations as real Python coroutines.
//
// A native operation is a C++20 coroutine returning `Task`. Inside it, `co_await <python
// awaitable>` suspends the C++ frame; the Python-visible coroutine object (`NativeCoroutine`)
// then delegates to the awaitable's iterator exactly like `await` in an `async def`: values it
// yields go to the event loop, its result resumes the frame, and an exception it raises (a
// CancelledError thrown in by the loop included) is rethrown inside the frame as
// `nb::python_error`, so ordinary C++ try/catch runs the same cleanup as Python's `finally`.
//
// The frame converts escaping C++ exceptions into Python exception objects itself, so nothing
// but Python objects crosses between the module that created a coroutine and the bridge module
// that drives it.
//
// `co_await std::move(task)` runs another native operation in place: its frame becomes the
// innermost one of the same coroutine object, driven by the same loop, and its result (or error)
// comes back at the co_await, as from `await` on its coroutine, without a Python object or a
// round trip through the iterator protocol per level. An error escaping it is checked as at a
// coroutine's boundary (StopIteration becomes RuntimeError).
//
// C++ forbids `co_await` inside a catch handler: capture the error, leave the handler, then
// await the cleanup and rethrow (see `host::Failure`, and `close_after` for the usual case).
//
// Garbage collection: a native coroutine's parameters are taken by value (copied into its
// frame, as C++ does) and the copies of type nb::object, host::Module and fn::Ctx, and the objects
// a parameter lists in its `visit_objects`, are visible to the cyclic collector, as are locals
// declared as `coro::Local` and what the frame awaits. A cycle through them is collected as one
// through an `async def` frame: the finaliser closes the coroutine, which runs its cleanup and
// releases the frame. The rule for frames: an object kept across a `co_await` is a parameter or
// a `coro::Local`; a plain `nb::object` local must not live across one (an awaited local is moved
// into the frame's `awaiting`, so `co_await local` is fine). A reference the collector cannot see
// is taken for one from outside, and keeps the whole cycle alive.
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "function.hpp"
#include "host.hpp"

namespace orvex::coro {

namespace nb = nanobind;

struct Promise;

class Task {
public:
    using promise_type = Promise;
    using Handle = std::coroutine_handle<Promise>;

    Task() noexcept = default;  // no operation (yet)
    explicit Task(Handle h) noexcept : handle_(h) {}
    Task(Task &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task &operator=(Task &&other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task() { reset(); }

    Handle handle() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }
    // Destroys the frame: runs the destructors of its locals (needs the GIL).
    void reset() noexcept {
        if (handle_) std::exchange(handle_, {}).destroy();
    }

private:
    Handle handle_{};
};

class Local;

// `co_await coro::this_frame` (no suspension) gives the running frame's promise, to declare
// Locals with.
struct ThisFrame {};
inline constexpr ThisFrame this_frame{};

struct Promise {
    nb::object awaiting;       // set when the frame suspends on a Python awaitable
    nb::object sent;           // delivered by the next resume
    nb::object thrown;         // exception instance delivered by the next resume, raised at co_await
    nb::object result;         // co_return value
    nb::object error;          // exception instance that escaped the frame
    Task inner;                // the native operation this frame awaits in place, while it runs
    Promise *outer = nullptr;  // the frame awaiting this one in place
    // The frame's copies of its parameters, for the collector: a few in the promise itself (a
    // frame costs one allocation, as a Python frame does), the rest after them.
    static constexpr size_t kInlineParameters = 12;
    const nb::object *parameters[kInlineParameters];
    size_t parameter_count = 0;
    std::vector<const nb::object *> more_parameters;
    std::vector<const Task *> tasks;  // parameters that are operations not yet awaited
    Local *locals = nullptr;          // Locals alive in the frame

    Promise() = default;
    // C++ hands the promise the frame's copies of the coroutine's parameters.
    template <typename... Args>
    explicit Promise(Args &...args) {
        (hold(args), ...);
    }

    // Frames come from the host's allocator, which serves the small ones from its pools; made
    // and destroyed with the GIL held, as everything in them is.
    static void *operator new(std::size_t size) {
        void *frame = PyMem_Malloc(size);
        if (!frame) throw std::bad_alloc();
        return frame;
    }
    static void operator delete(void *frame) noexcept { PyMem_Free(frame); }

    Task get_return_object() noexcept { return Task(Task::Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(nb::object value) noexcept { result = std::move(value); }
    void unhandled_exception() noexcept { error = host::caught(); }

    // Visits every object the frame holds (tp_traverse).
    int traverse(visitproc visit, void *arg) const;

    struct Awaiter {
        Promise &promise;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        nb::object await_resume() const {
            if (promise.thrown.is_valid()) {
                nb::object exc = std::move(promise.thrown);
                promise.thrown = nb::object();
                host::raise(exc);
            }
            nb::object value = std::move(promise.sent);
            promise.sent = nb::object();
            return value.is_valid() ? value : nb::none();
        }
    };

    struct FrameAwaiter {
        Promise &promise;
        bool await_ready() const noexcept { return true; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        Promise &await_resume() const noexcept { return promise; }
    };

    Awaiter await_transform(nb::object &&awaitable) noexcept {
        awaiting = std::move(awaitable);
        return Awaiter{*this};
    }
    // `co_await local`: the local is handed over and left empty. Were it kept, the frame would
    // hold a reference the collector cannot see (locals are not visited), and whatever the
    // awaitable reaches would stay alive for as long as the frame is suspended on it.
    Awaiter await_transform(nb::object &awaitable) noexcept {
        awaiting = std::move(awaitable);
        return Awaiter{*this};
    }
    FrameAwaiter await_transform(ThisFrame) noexcept { return FrameAwaiter{*this}; }
    // `co_await std::move(task)` (or `co_await task`, which leaves it empty): run it in place.
    Awaiter await_transform(Task &&task) noexcept {
        inner = std::move(task);
        return Awaiter{*this};
    }
    Awaiter await_transform(Task &task) noexcept {
        inner = std::move(task);
        return Awaiter{*this};
    }

private:
    void keep(const nb::object *o) {
        if (parameter_count < kInlineParameters)
            parameters[parameter_count++] = o;
        else
            more_parameters.push_back(o);
    }
    void hold(const nb::object &o) { keep(&o); }
    void hold(const host::Module &m) { keep(&m.object()); }
    void hold(const Task &t) { tasks.push_back(&t); }
    void hold(const fn::Ctx &c) {
        hold(c.mod);
        keep(&c.cls);
        keep(&c.state);
    }
    // A parameter that lists the objects it holds (a poll policy, a deadline: see poll.hpp).
    template <typename T>
        requires requires(const T &t) { t.visit_objects([](const nb::object &) {}); }
    void hold(const T &t) {
        t.visit_objects([this](const nb::object &o) { keep(&o); });
    }
    template <typename T>
    void hold(const T &) {}
};

// A local of a native coroutine that the collector sees while the frame lives:
//   Promise &frame = co_await coro::this_frame;
//   coro::Local client(frame, make_client());
class Local {
public:
    Local(Promise &frame, nb::object value = nb::object()) : value(std::move(value)), frame_(frame) {
        next_ = frame.locals;
        if (next_) next_->prev_ = this;
        frame.locals = this;
    }
    ~Local() {
        if (prev_)
            prev_->next_ = next_;
        else
            frame_.locals = next_;
        if (next_) next_->prev_ = prev_;
    }
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;
    Local &operator=(nb::object v) {
        value = std::move(v);
        return *this;
    }
    nb::object *operator->() { return &value; }
    nb::handle get() const { return value; }
    // Passed wherever a handle is taken, as the object it holds.
    operator nb::handle() const { return value; }

    nb::object value;

private:
    friend struct Promise;
    Promise &frame_;
    Local *prev_ = nullptr;
    Local *next_ = nullptr;
};

// A fair share of the event loop for native work that many tasks start at once (a burst of
// approval runs). Each loop iteration gives such work a slice of about `kSliceSeconds`: a task
// that finds the slice used up (or others already waiting) waits in line, and each following
// iteration wakes as many waiting tasks, in the order they came, as fitted in the last slice. The
// loop thus keeps serving its timers and I/O between parts of a burst instead of stalling for the
// whole of it. The per-loop state lives in the module's `_loop_shares` (a WeakKeyDictionary).
// Kept because a 1,000-run burst stalls the loop past 100 ms without it: with the real client
// (bench/scale.py) a run's first step, up to the create call's socket, costs about 200 us, and the
// burst held the loop 190-340 ms without turns against 27-32 ms with them. (With the in-process
// stand-in client of bench/bench_burst.py, whose first steps are cheap: 28 against 11 ms.)
//
//   for (coro::Turn turn;;) {
//       nb::object wait = turn.wait(mod);
//       if (wait.is_none()) break;
//       co_await wait;
//   }
class Turn {
public:
    static constexpr double kSliceSeconds = 0.010;
    // None when the caller may go on now; otherwise a future to await before asking again.
    nb::object wait(const host::Module &mod);

private:
    bool woken_ = false;  // waited in line: admitted when it asks again
};

// Creates the bridge types on the bridge module (done once, by that module).
void register_types(nb::module_ &m);

// Wraps a native operation into a Python coroutine object named `name` / `qualname`.
nb::object make_coroutine(Task task, const char *name, const char *qualname);
nb::object make_coroutine(Task task, nb::handle name, nb::handle qualname);

// A native function whose body returns a Task hands out a coroutine named after the function,
// as an `async def` does.
inline PyObject *to_result(const fn::Body &fn, Task &&task) {
    return make_coroutine(std::move(task), fn.name, fn.qualname).release().ptr();
}

// `await run` then, on every exit, `await client.close()`: the close error wins, with the run's
// error as its context (a `finally:` block). Returns a coroutine named as given.
nb::object close_after(nb::object client, Task run, const char *name, const char *qualname);
// The same as an operation to await in place (`co_await coro::closing(client, run(...))`).
Task closing(nb::object client, Task run);

}  // namespace orvex::coro
