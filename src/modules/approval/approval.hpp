// The pieces of orvex_cloud.approval that its two files share:
//   approval.cpp          the module: blocking and asyncio handlers, their poll rules, signed
//                         approvals
//   temporal_handler.cpp  the workflow-engine handler (TemporalCloudApprovalHandler)
#pragma once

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
#include "poll.hpp"

namespace orvex::approval {

namespace nb = nanobind;
namespace host = orvex::host;
namespace coro = orvex::coro;
namespace fn = orvex::fn;
namespace classes = orvex::classes;
namespace denials = orvex::denials;
namespace poll = orvex::poll;
using coro::Task;
using host::Failure;
using host::Module;

// A signed approval arrives as hex text or as base64 text (approval.cpp, "signed approvals").
enum class SignedForm { kHex, kBase64, kStrictBase64 };

// The bytes of `raw` read in `form`; raises what bytes.fromhex / base64.b64decode raise.
nb::object decode_signed_approval(nb::handle base64, nb::handle raw, SignedForm form);

// temporal_handler.cpp
nb::object temporal_idempotency_key(const Module &m, nb::handle request, nb::handle workflow_id,
                                    nb::handle workflow_run_id, nb::handle activity_id);
nb::object temporal_heartbeat_request_id(nb::handle details);
nb::object temporal_handler_class(const Module &mod, nb::handle default_base_url);

}  // namespace orvex::approval
