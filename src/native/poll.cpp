/*
 * Reads deadline clocks and fetches the cloud client's poll helpers, going back to the host on
 * every call, so a replaced attribute or module takes effect at the next reading or wait.
 */
#include "poll.hpp"

namespace orvex::poll {

Clock Clock::host_monotonic() { return Clock(Kind::kHostMonotonic, host::import_module(ORVEX_STR("time"))); }

nb::object Clock::now() const {
    switch (kind_) {
        case Kind::kModuleTime: {
            // The module's `time` attribute is looked up on each reading, so one patched mid-wait
            // is used at once.
            nb::object time = host::Module(source_).attr(ORVEX_STR("time"));
            return fn::call_method(time, ORVEX_STR("monotonic"));
        }
        case Kind::kLoopTime: return fn::call_method(source_, ORVEX_STR("time"));
        case Kind::kHostMonotonic: return fn::call_method(source_, ORVEX_STR("monotonic"));
    }
    // Reached only if kind_ holds a value outside the three enumerators.
    throw std::logic_error("unknown clock");
}

nb::object poll_within() {
    return host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("poll_within"));
}

nb::object apoll_within() {
    return host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("apoll_within"));
}

}  // namespace orvex::poll
