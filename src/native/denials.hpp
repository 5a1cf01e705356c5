// The core library's denial, as the approval handlers of several modules raise it.
#pragma once

#include <nanobind/nanobind.h>

#include "host.hpp"

namespace orvex::denials {

namespace nb = nanobind;

// `denied_cls(request, reason=reason)`: the core library's ApprovalDenied.
nb::object make(nb::handle denied_cls, nb::handle request, nb::handle reason);

// The error a handler run raises for `exc`, caught while creating or polling its request: the
// client's denial and expiry errors (the module's `ApprovalDeniedError`, `ApprovalExpiredError`)
// become a denial with the error's text, caused by it; its `ApprovalTimeoutError` becomes a
// denial with `timeout_reason`, in the timeout's context; anything else passes through as is.
nb::object translate(const host::Module &mod, nb::handle request, nb::handle denied_cls, nb::handle exc,
                     nb::handle timeout_reason);

}  // namespace orvex::denials
