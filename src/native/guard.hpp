// Depth guard for native recursion over user data: a deeply nested value gives the host's
// RecursionError, never a stack overflow.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace orvex::guard {

// The host's recursion limit counts the levels, but a caller may raise it far beyond what the
// C stack of its thread holds. Past a shallow depth each level also checks how much of this
// thread's stack is left, and stops while enough remains for the host calls made from the
// deepest level. One per top-level call (the stack bounds are probed on first need).
class StackGuard {
public:
    static constexpr int kCheckFrom = 64;
    static constexpr uintptr_t kReserve = 256 * 1024;
    static constexpr int kCeilingWithoutBounds = 5000;

    bool exhausted(int depth) {
        if (depth < kCheckFrom) return false;
        if (!probed_) probe();
        if (floor_ == 0) return depth >= kCeilingWithoutBounds;
        // The frame address, not a local's: a sanitizer may keep locals off the real stack.
        return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < floor_;
    }

private:
    void probe() {
        probed_ = true;
#if defined(__linux__)
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
        void *low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0)
            floor_ = reinterpret_cast<uintptr_t>(low) + std::min<uintptr_t>(kReserve, size / 4);
        pthread_attr_destroy(&attr);
#endif
    }

    bool probed_ = false;
    uintptr_t floor_ = 0;
};

// One level of nesting, counted against the host's recursion limit and the thread's stack;
// past either, the RecursionError is raised as nanobind's python_error.
class Level {
public:
    Level(int &depth, StackGuard &stack) : depth_(depth) {
        if (stack.exhausted(depth_)) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            throw nanobind::python_error();
        }
        if (Py_EnterRecursiveCall("")) throw nanobind::python_error();
        ++depth_;
    }
    ~Level() {
        --depth_;
        Py_LeaveRecursiveCall();
    }
    Level(const Level &) = delete;
    Level &operator=(const Level &) = delete;

private:
    int &depth_;
};

}  // namespace orvex::guard
