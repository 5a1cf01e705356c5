// The pieces of orvex_cloud.toolport that its files share: the module's constants, small host
// helpers and the functions one concern calls in another. One file per concern:
//   gates.cpp       the "orvex.approval_gates" extension (on the shared CBOR reader)
//   denials.cpp     classification of a protocol client's errors, warrant metadata
//   resolution.cpp  resolve_toolport_approval: find or create the request, then poll (its rules
//                   for the shared poll loop)
//   client.cpp      the approval-resolving protocol client wrapper
//   verifier.cpp    the observe-first server verifier
//   schemas.cpp     tool-schema reports
//   module.cpp      the module itself: its attributes and functions
#pragma once

#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "calls.hpp"
#include "cbor.hpp"
#include "classes.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "host.hpp"
#include "poll.hpp"

namespace orvex::toolport {

namespace nb = nanobind;
namespace host = orvex::host;
namespace coro = orvex::coro;
namespace fn = orvex::fn;
namespace classes = orvex::classes;
namespace cbor = orvex::cbor;
namespace poll = orvex::poll;
using coro::Task;
using host::Failure;
using host::Module;

constexpr const char *kModule = "orvex_cloud.toolport";
constexpr const char *kGatesExtension = "orvex.approval_gates";
using StrictDecoder = cbor::Decoder<cbor::Strict>;
using LenientDecoder = cbor::Decoder<cbor::Lenient>;

// The module's own functions that its other functions call (run directly while not replaced).
enum Own : size_t { kGateKeys };
using Helpers = fn::OwnFunctions;

// ---- small host helpers ----------------------------------------------------------------------

inline bool is_mapping(nb::handle obj) {
    if (PyDict_Check(obj.ptr())) return true;
    nb::object mapping = host::import_from(ORVEX_STR("collections.abc"), ORVEX_STR("Mapping"));
    return host::isinstance(obj, mapping);
}

inline bool is_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }

inline nb::object none() { return nb::none(); }

inline nb::object empty_bytes() { return nb::steal(PyBytes_FromStringAndSize(nullptr, 0)); }

inline nb::object getattr_none(nb::handle obj, nb::handle name) {
    return host::getattr_or(obj, name, nb::none());
}

// hasattr(obj, name): only AttributeError means "no".
inline bool has_attr(nb::handle obj, nb::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// `obj.to_bytes()` when it has that method, else `bytes(obj)`: a key's raw bytes.
inline nb::object key_bytes(nb::handle key) {
    if (has_attr(key, ORVEX_STR("to_bytes"))) return fn::call_method(key, ORVEX_STR("to_bytes"));
    return host::to_bytes(key);
}

// What a log record says of an error: its text, scrubbed of credential-shaped text and URL
// passwords as every message of the package is, never the error itself, whose other fields
// (a request, a header) reach whatever the record's handlers do with it.
inline nb::object logged_error(nb::handle err) {
    nb::object redaction = host::import_module(ORVEX_STR("orvex_cloud.redaction"));
    nb::object text = fn::call_method(redaction, ORVEX_STR("redact_text"), {host::str(err)});
    return fn::call_method(redaction, ORVEX_STR("_redact_urls"), {text});
}

inline nb::object class_name(nb::handle obj) {
    return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr(ORVEX_STR("__name__"));
}

[[noreturn]] inline void raise_text(PyObject *type, const std::string &message) {
    host::raise_new(nb::handle(type), message);
}

[[noreturn]] inline void raise_obj(PyObject *type, nb::handle message) {
    nb::object exc = fn::call(nb::handle(type), {message});
    host::raise(exc);
}

// The typed approval errors of orvex_cloud.exceptions (module attributes): still the RuntimeError
// or TimeoutError callers catch, with the tool, the request and the reason as attributes.
[[noreturn]] inline void raise_approval(const Module &m, nb::handle type_name, nb::handle message,
                                        nb::handle tool, nb::handle request_id, nb::handle reason,
                                        nb::handle cause = nb::handle()) {
    nb::object exc = fn::call(m.attr(type_name), {message, tool, request_id, reason},
                              ORVEX_NAMES("tool", "request_id", "reason"));
    if (cause) host::raise_from(exc, cause);
    host::raise(exc);
}

// A wait that is not a number fails at once, naming its parameter, rather than later with the
// interpreter's anonymous operand error.
inline void require_seconds(nb::handle value, const char *name) {
    if (PyNumber_Check(value.ptr()) && !PyComplex_Check(value.ptr())) return;
    host::raise_new(nb::handle(PyExc_TypeError),
                    std::string(name) + " must be a number of seconds, not " + Py_TYPE(value.ptr())->tp_name);
}

// The keyword arguments of resolve_toolport_approval by name: borrowed from the tuple that the
// run's frame keeps (so the collector sees them), in declaration order.
struct ResolutionArgs {
    nb::handle api_key, warrant_id, tool, request_hash, holder_key, args_b64, attestation, approver_keys,
        threshold, base_url, dashboard_url, poll_interval, timeout, metadata;
    static constexpr Py_ssize_t kCount = 14;

    explicit ResolutionArgs(nb::handle packed) {
        auto at = [&](Py_ssize_t i) { return nb::handle(PyTuple_GET_ITEM(packed.ptr(), i)); };
        api_key = at(0), warrant_id = at(1), tool = at(2), request_hash = at(3), holder_key = at(4);
        args_b64 = at(5), attestation = at(6), approver_keys = at(7), threshold = at(8), base_url = at(9);
        dashboard_url = at(10), poll_interval = at(11), timeout = at(12), metadata = at(13);
    }
};

inline nb::object get(nb::handle self, nb::handle name) { return host::get_attr(self, name); }

inline void set(nb::handle self, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

constexpr const char *kClientName = "CloudToolportApprovalClient";

// gates.cpp
nb::object gate_keys_of(nb::handle data);
nb::object map_text_keys_of(nb::handle data);
bool is_tool_unconditionally_gated(const Module &m, const Helpers &own, nb::handle tool_name);

// denials.cpp
nb::object extract_request_hash(nb::handle exc);
nb::object extract_warrant_meta_from_exc(nb::handle exc);
bool is_enforcement_denial(nb::handle exc);
bool is_approval_gate_error(nb::handle exc);
nb::object extract_approval_context(const Module &m, nb::handle warrant_id, nb::handle tool_name,
                                    nb::handle arguments);
nb::object extract_warrant_meta();

// resolution.cpp
nb::object dashboard_base(const Module &m, nb::handle explicit_value);
Task resolve_toolport_approval(Module m, nb::object params);

// client.cpp
nb::object delegate_getattr(nb::handle self, nb::handle name);
nb::object make_client_class(const Module &m);

// verifier.cpp
nb::object make_verifier_class(const Module &m);

// schemas.cpp
Task report_schema(Module m, nb::object source, nb::object api_key, nb::object base_url,
                   nb::object schema_type);
Task report_toolport_server(Module m, nb::object server_url, nb::object api_key, nb::object base_url,
                            nb::object auth, nb::object dry_run, nb::object filter, nb::object combine_as);

}  // namespace orvex::toolport
