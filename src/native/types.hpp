// The bridge's Python types, created once per interpreter by the bridge module and found by
// every other module through its capsule (not its public attributes, which can be rebound).
#pragma once

#include <nanobind/nanobind.h>

namespace orvex::types {

nanobind::handle coroutine();
nanobind::handle function();

}  // namespace orvex::types

namespace orvex::fn {
// The type description the bridge module creates the function type from.
PyType_Spec *function_spec() noexcept;
}  // namespace orvex::fn
