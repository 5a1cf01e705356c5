/*
 * Wraps a core protocol verifier so that, in observe mode, denied results are returned as allowed.
 * __init__ stores the wrapped verifier and fixes _dry_run once, either from the argument or from
 * observe_first_from_env. verify forwards every call unchanged and rewrites only denied results,
 * and only when _dry_run is set. Other attribute reads fall through __getattr__ to
 * delegate_getattr, so the wrapper stands in for the core verifier.
 */
#include "toolport.hpp"

namespace orvex::toolport {

// ---- the observe-first verifier --------------------------------------------------------------

static nb::object verifier_verify(const Module &m, nb::handle self, nb::handle args, nb::handle kwargs) {
    // Positional and keyword arguments pass to the wrapped verifier's verify as given.
    nb::object result = host::call(get(get(self, ORVEX_STR("_inner")), ORVEX_STR("verify")), args, kwargs);
    if (host::truthy(result.attr(ORVEX_STR("allowed")))) return result;
    // Allowed results return first. A denial in enforce mode returns untouched.
    if (!host::truthy(get(self, ORVEX_STR("_dry_run")))) return result;
    host::log(m.attr(ORVEX_STR("logger")), "info",
              "orvex_cloud.toolport: observe-first allowing '%s' after deny: %s",
              {host::getattr_or(result, ORVEX_STR("tool"), nb::str("unknown")),
               getattr_none(result, ORVEX_STR("denial_reason"))});
    nb::object replace = m.attr(ORVEX_STR("dataclasses")).attr(ORVEX_STR("replace"));
    // dataclasses.replace returns a new instance with allowed=True and leaves the original denial
    // unchanged. This requires the result to be a dataclass instance.
    return fn::call(replace, {result, Py_True}, ORVEX_NAMES("allowed"));
}

nb::object make_verifier_class(const Module &m) {
    classes::ClassDef def{
        "CloudToolportVerifier",
        "The core library's protocol verifier with observe-first behaviour: in observe mode a "
        "denied result (its receipt already emitted) comes back allowed, so the tool runs."};
    def.methods.push_back(
        fn::method("__init__", "Wrap `verifier`; dry_run None lets the environment decide.",
                   {"self", "verifier", fn::kw_only, fn::opt("dry_run")},
                   [](const fn::Ctx &ctx, nb::handle self, nb::handle verifier, nb::handle dry_run) {
                       set(self, ORVEX_STR("_inner"), verifier);
                       // Only None defers to the environment. Any other value decides by
                       // truthiness, so 0 enforces and "yes" observes.
                       nb::object mode = nb::borrow(dry_run);
                       if (mode.is_none())
                           mode = fn::call(ctx.mod.attr(ORVEX_STR("observe_first_from_env")), {});
                       bool observe = host::truthy(mode);
                       set(self, ORVEX_STR("_dry_run"), nb::bool_(observe));
                       if (observe)
                           host::log(ctx.mod.attr(ORVEX_STR("logger")), "info",
                                     "orvex_cloud.toolport: observe-first server verifier; set "
                                     "ORVEX_ENFORCEMENT=enforce to fail closed");
                   }));
    def.methods.push_back(fn::method(
        "verify", "Verify one call with the wrapped verifier; in observe mode a denial comes back allowed.",
        {"self", fn::var_args("args"), fn::var_kwargs("kwargs")},
        [](const fn::Ctx &ctx, nb::handle self, nb::handle args, nb::handle kwargs) {
            return verifier_verify(ctx.mod, self, args, kwargs);
        }));
    def.methods.push_back(fn::method(
        "__getattr__", "Attributes the wrapper lacks are read from the core verifier.", {"self", "name"},
        [](nb::handle self, nb::handle name) { return delegate_getattr(self, name); }));
    return classes::make_class(m, def);
}

}  // namespace orvex::toolport
