/*
 * Builds the core library's denial object and turns errors caught during an approval handler's
 * request into one. `translate` tests the exception against the module's denial and expiry classes
 * first, then its timeout class, and builds each denial through `make`.
 */
#include "denials.hpp"

#include "function.hpp"

namespace orvex::denials {

nb::object make(nb::handle denied_cls, nb::handle request, nb::handle reason) {
    return fn::call(denied_cls, {request, reason}, ORVEX_NAMES("reason"));
}

nb::object translate(const host::Module &mod, nb::handle request, nb::handle denied_cls, nb::handle exc,
                     nb::handle timeout_reason) {
    nb::object client_errors = nb::make_tuple(mod.attr(ORVEX_STR("ApprovalDeniedError")),
                                              mod.attr(ORVEX_STR("ApprovalExpiredError")));
    if (host::isinstance(exc, client_errors)) {
        nb::object denied = make(denied_cls, request, host::str(exc));
        // Client errors get both cause and context, so the traceback shows them as the direct
        // cause; the timeout case below sets only the context.
        host::set_cause(denied, exc);
        host::set_context(denied, exc);
        return denied;
    }
    if (host::isinstance(exc, mod.attr(ORVEX_STR("ApprovalTimeoutError")))) {
        nb::object denied = make(denied_cls, request, timeout_reason);
        host::set_context(denied, exc);
        return denied;
    }
    return nb::borrow(exc);
}

}  // namespace orvex::denials
