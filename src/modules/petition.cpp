// orvex_cloud.petition: the body of a cloud approval request, built from the core library's
// approval request object. No network access; the attestation is produced with the holder's
// signing key when the request does not carry one.
#include <nanobind/nanobind.h>

#include <array>

#include "function.hpp"
#include "host.hpp"
#include "records.hpp"

namespace nb = nanobind;
using orvex::host::Module;
namespace host = orvex::host;
namespace fn = orvex::fn;

namespace {

constexpr const char *kModule = "orvex_cloud.petition";

constexpr const char *kHolderKeyRequired =
    "request.holder_key is required for cloud approval - ensure the warrant is bound before "
    "enforcement";
constexpr const char *kAttestationRequired =
    "approval attestation required - pass signing_key= to cloud_approval() or ensure the warrant "
    "is bound so key_scope() resolves the holder key";
constexpr const char *kHashUnresolved = "request_hash could not be resolved for approval request";
constexpr const char *kHashType = "request.request_hash must be bytes or hex string";

// Raises the module's OrvexCloudError with the message. It is marked noreturn, so callers such as
// normalize_request_hash need no return statement after calling it.
[[noreturn]] void raise_cloud_error(const Module &m, const char *message) {
    host::raise_new(m.attr(ORVEX_STR("OrvexCloudError")), message);
}

// Makes a fresh zero-length bytes object and turns an allocation failure into the pending Python
// error. Callers use it as the "no value" marker and test it for truthiness, so empty bytes always
// count as missing.
nb::object empty_bytes() {
    PyObject *empty = PyBytes_FromStringAndSize(nullptr, 0);
    if (!empty) throw nb::python_error();
    return nb::steal(empty);
}

// Accepts holder_key as bytes-like, as hex text (decoded), or as any object with a callable
// to_bytes. None, a missing attribute or any other type gives empty bytes, which build_payload
// then rejects with kHolderKeyRequired.
nb::object resolve_holder_key(const Module &, nb::handle request) {
    nb::object hk = host::getattr_or(request, ORVEX_STR("holder_key"), nb::none());
    if (hk.is_none()) return empty_bytes();
    if (host::is_bytes_like(hk)) return host::to_bytes(hk);
    if (PyUnicode_Check(hk.ptr())) return host::bytes_fromhex(hk);
    nb::object to_bytes = host::getattr_or(hk, ORVEX_STR("to_bytes"), nb::none());
    if (PyCallable_Check(to_bytes.ptr())) return host::to_bytes(to_bytes());
    return empty_bytes();
}

// An explicit key is returned as given. Otherwise key_scope() from orvex.decorators is called with
// no arguments. An ImportError gives None silently; any other Exception is logged at debug level
// and also gives None. Errors that are not Exception subclasses propagate.
nb::object resolve_signing_key(const Module &m, nb::handle explicit_key) {
    if (!explicit_key.is_none()) return nb::borrow(explicit_key);
    try {
        nb::object key_scope = host::import_from(ORVEX_STR("orvex.decorators"), ORVEX_STR("key_scope"));
        return fn::call(key_scope, {});
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ImportError)) return nb::none();
        if (!e.matches(PyExc_Exception)) throw;
        nb::object error = host::caught();
        host::log(m.attr(ORVEX_STR("logger")), "debug", "key_scope unavailable: %s", {error});
        return nb::none();
    }
}

// Only bytes-like values and str are accepted. Anything else, None included, raises
// OrvexCloudError with kHashType, so build_payload calls this only when the attribute is not None.
nb::object normalize_request_hash(const Module &m, nb::handle value) {
    if (host::is_bytes_like(value)) return host::to_bytes(value);
    if (PyUnicode_Check(value.ptr())) return host::bytes_fromhex(value);
    raise_cloud_error(m, kHashType);
}

// A truthy override is returned unchanged, whatever its type. Otherwise policy_id is tried before
// policy_ref, and only a non-empty str counts, so an empty policy_id falls through to policy_ref.
nb::object extract_policy_id(const Module &, nb::handle request, nb::handle override_id) {
    if (host::truthy(override_id)) return nb::borrow(override_id);
    for (nb::handle attr : {ORVEX_STR("policy_id"), ORVEX_STR("policy_ref")}) {
        nb::object value = host::getattr_or(request, attr, nb::none());
        if (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0) return value;
    }
    return nb::none();
}

// (approver keys, threshold, time to live) of the request.
std::array<nb::object, 3> inline_rules(nb::handle request) {
    nb::object approver_keys = nb::none();
    nb::object required = host::getattr_or(request, ORVEX_STR("required_approvers"), nb::none());
    // A truthy required_approvers is iterated and each key becomes text: exact bytes through
    // host::hex, other bytes-like values through their own hex(), and anything else through str. A
    // missing or empty value leaves approver_keys None.
    if (host::truthy(required)) {
        nb::list keys;
        for (nb::handle k : required) {
            if (PyBytes_CheckExact(k.ptr()))
                keys.append(host::hex(k));
            else if (host::is_bytes_like(k))
                keys.append(fn::call_method(k, ORVEX_STR("hex"), {}));
            else
                keys.append(host::str(k));
        }
        approver_keys = keys;
    }
    nb::object threshold = host::getattr_or(request, ORVEX_STR("min_approvals"), nb::none());
    nb::object ttl = host::getattr_or(request, ORVEX_STR("ttl_seconds"), nb::none());
    // gate_ttl is read only when ttl_seconds is missing or None, and is converted to int. A
    // ttl_seconds of 0 is kept and hides gate_ttl.
    if (ttl.is_none()) {
        nb::object gate_ttl = host::getattr_or(request, ORVEX_STR("gate_ttl"), nb::none());
        if (!gate_ttl.is_none()) ttl = host::to_int(gate_ttl);
    }
    // The order is (approver_keys, threshold, ttl). build_payload relies on it when it passes
    // rules[1], rules[0] and rules[2] to the Builder.
    return {approver_keys, threshold, ttl};
}

// The Python-visible form of inline_rules, which returns the same triple as a tuple. A replacement
// _extract_inline_rules must return something that unpacks into three items in this order.
nb::object extract_inline_rules(const Module &, nb::handle request) {
    auto [approver_keys, threshold, ttl] = inline_rules(request);
    return nb::make_tuple(approver_keys, threshold, ttl);
}

// Calls the core library's py_build_approval_context_attestation with the signing key, the
// request's warrant_id, tool and arguments, and the key's public_key. The result must unpack into
// two items: the canonical-arguments value and the attestation. The function returns (first item,
// attestation as a dict, request hash).
nb::object build_attestation_fields(const Module &m, nb::handle request, nb::handle signing_key,
                                    nb::handle /* holder_key: required, not consulted */) {
    nb::object build =
        host::import_from(ORVEX_STR("orvex_core"), ORVEX_STR("py_build_approval_context_attestation"));
    nb::object holder_pub = signing_key.attr(ORVEX_STR("public_key"));
    // Read into objects first: a lookup failing inside the call's argument packing would abort.
    nb::object warrant_id = request.attr(ORVEX_STR("warrant_id"));
    nb::object tool = request.attr(ORVEX_STR("tool"));
    nb::object arguments = request.attr(ORVEX_STR("arguments"));
    nb::object built = build(signing_key, warrant_id, tool, arguments, holder_pub);
    std::vector<nb::object> parts = host::unpack(built, 2);
    nb::object attestation = host::to_dict(parts[1]);

    // A request whose hash attribute holds None counts as one without it, so the attestation's
    // hash can still complete it.
    nb::object raw_hash = host::getattr_or(request, ORVEX_STR("request_hash"), nb::none());
    if (raw_hash.is_none()) raw_hash = empty_bytes();
    // The helper is looked up on the module, so whatever function is bound to
    // _normalize_request_hash at call time runs here. An empty bytes input gives empty bytes.
    nb::object request_hash = fn::call(m, ORVEX_STR("_normalize_request_hash"), {raw_hash});

    nb::object att_hash = host::mapping_get(attestation, ORVEX_STR("request_hash"));
    // A truthy request_hash in the attestation replaces the request's own hash when it parses as
    // hex text. A ValueError or TypeError keeps the request's hash; for example, an attestation
    // hash "zz" leaves the value from the previous step.
    if (host::truthy(att_hash)) {
        try {
            request_hash = host::bytes_fromhex(host::str(att_hash));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    return nb::make_tuple(parts[0], attestation, request_hash);
}

// The module's own helpers that build_approval_request_payload calls (fn::OwnFunctions).
enum Own : size_t { kHolderKey, kSigningKey, kNormalizeHash, kInlineRules, kPolicyId };
using Helpers = fn::OwnFunctions;

// Resolves the payload fields one at a time and raises OrvexCloudError at the first field that
// cannot be resolved. Each helper call goes through call_own with a C++ lambda as the fallback.
// The inline-rules step below makes the same choice explicitly through own.get: when the entry is
// still the module's own function, the C++ code runs directly; otherwise the registered Python
// function is called.
nb::object build_payload(const Module &m, const orvex::records::Builder &payload, const Helpers &own,
                         nb::handle request, nb::handle signing_key, nb::handle policy_id,
                         nb::handle idempotency_key) {
    nb::object holder_key =
        fn::call_own(m, own, kHolderKey, {request}, [&] { return resolve_holder_key(m, request); });
    // Empty bytes count as missing, so a request without a holder key fails here, before any
    // signing key is looked up.
    if (!host::truthy(holder_key)) raise_cloud_error(m, kHolderKeyRequired);

    nb::object args_b64 = host::getattr_or(request, ORVEX_STR("args_canonical_cbor_b64"), ORVEX_STR(""));
    // A falsy value (None or empty) is normalized to "", so later steps test only one absent form.
    if (!host::truthy(args_b64)) args_b64 = nb::borrow(ORVEX_STR(""));
    nb::object attestation = host::getattr_or(request, ORVEX_STR("approval_context_attestation"), nb::none());
    // A non-empty mapping is converted to a dict; None or an empty mapping becomes an empty dict,
    // which is falsy in the check below.
    attestation = host::truthy(attestation) ? host::to_dict(attestation) : nb::dict();

    nb::object resolved_key =
        fn::call_own(m, own, kSigningKey, {signing_key}, [&] { return resolve_signing_key(m, signing_key); });

    // The hash stays as empty bytes when the request has no request_hash or holds None there.
    nb::object request_hash = empty_bytes();
    nb::object raw_hash = host::getattr_or(request, ORVEX_STR("request_hash"), nb::none());
    if (!raw_hash.is_none())
        request_hash = fn::call_own(m, own, kNormalizeHash, {raw_hash},
                                    [&] { return normalize_request_hash(m, raw_hash); });

    // The request's canonical arguments and attestation are kept only when both are non-empty. If
    // either is missing, both are rebuilt together and the rebuilt hash replaces the one read
    // above. For example, arguments "abc" with attestation {} still triggers a rebuild.
    if (!host::truthy(args_b64) || !host::truthy(attestation)) {
        // A signing key is needed only on this rebuild path. A request that already carries both
        // fields needs no key.
        if (resolved_key.is_none()) raise_cloud_error(m, kAttestationRequired);
        nb::object built =
            fn::call(m, ORVEX_STR("_build_attestation_fields"), {request, resolved_key, holder_key},
                     ORVEX_NAMES("signing_key", "holder_key"));
        std::vector<nb::object> parts = host::unpack(built, 3);
        args_b64 = parts[0];
        attestation = parts[1];
        request_hash = parts[2];
    }

    // As a last resort, the attestation's request_hash is decoded as hex text. Unlike in
    // build_attestation_fields, an error from a bad hex string propagates here.
    if (!host::truthy(request_hash)) {
        nb::object att_hash = host::mapping_get(attestation, ORVEX_STR("request_hash"));
        if (!host::truthy(att_hash)) raise_cloud_error(m, kHashUnresolved);
        request_hash = host::bytes_fromhex(host::str(att_hash));
    }

    std::array<nb::object, 3> rules;
    // When the entry is still the module's own function, the C++ triple is used directly without
    // building a tuple. Otherwise the replacement's result must unpack into exactly three items.
    fn::OwnFunctions::Function rules_fn = own.get(m, kInlineRules);
    if (rules_fn.own) {
        rules = inline_rules(request);
    } else {
        std::vector<nb::object> parts = host::unpack(fn::call(rules_fn.fn, {request}), 3);
        rules = {parts[0], parts[1], parts[2]};
    }
    nb::object resolved_policy = fn::call_own(m, own, kPolicyId, {request, policy_id},
                                              [&] { return extract_policy_id(m, request, policy_id); });

    nb::object arguments = host::getattr_or(request, ORVEX_STR("arguments"), nb::none());
    // Only a dict arguments value is sent as metadata. Any other type, or a missing attribute,
    // becomes None.
    nb::handle metadata = PyDict_Check(arguments.ptr()) ? nb::handle(arguments) : nb::none();

    nb::object idem = nb::borrow(idempotency_key);
    // A falsy explicit key (None or "") falls back to the request's own idempotency_key attribute.
    if (!host::truthy(idem)) idem = host::getattr_or(request, ORVEX_STR("idempotency_key"), nb::none());

    // warrant_id and tool go through str, so a missing attribute becomes "".
    nb::object warrant_id = host::str(host::getattr_or(request, ORVEX_STR("warrant_id"), ORVEX_STR("")));
    nb::object tool = host::str(host::getattr_or(request, ORVEX_STR("tool"), ORVEX_STR("")));
    // The positional order follows the Builder's name list, so threshold is rules[1],
    // approver_keys is rules[0] and ttl_seconds is rules[2].
    return payload.make(m.attr(ORVEX_STR("ApprovalRequestPayload")),
                        {warrant_id, tool, request_hash, holder_key, args_b64, attestation, metadata,
                         resolved_policy, rules[1], rules[0], rules[2], idem});
}

// The body keys in order, with how each optional one is tested before it is sent.
enum class Presence { Always, NotNone, Truthy };
struct BodyKey {
    const char *name;
    Presence presence;
};
// body_from_namespace compares namespace keys against this list by position. The fast path
// therefore applies only while this order matches the record's field order.
constexpr BodyKey kBodyKeys[] = {
    {"warrant_id", Presence::Always},
    {"tool", Presence::Always},
    {"request_hash", Presence::Always},
    {"holder_key", Presence::Always},
    {"args_canonical_cbor_b64", Presence::Always},
    {"approval_context_attestation", Presence::Always},
    {"metadata", Presence::NotNone},
    {"policy_id", Presence::Truthy},
    {"threshold", Presence::NotNone},
    {"approver_keys", Presence::NotNone},
    {"ttl_seconds", Presence::NotNone},
    {"idempotency_key", Presence::Truthy},
};

// The number of body keys, twelve, which also sizes the name array and the namespace size check.
constexpr size_t kBodyKeyCount = sizeof(kBodyKeys) / sizeof(kBodyKeys[0]);

// The body key names as interned strings, made once.
const std::array<nb::handle, kBodyKeyCount> &body_key_names() {
    // Built on the first call and kept for the life of the process. Every later call returns the
    // same handles, which the fast path compares against namespace keys by identity.
    static const std::array<nb::handle, kBodyKeyCount> names = [] {
        std::array<nb::handle, kBodyKeyCount> made;
        for (size_t i = 0; i < kBodyKeyCount; ++i) made[i] = host::intern_or_die(kBodyKeys[i].name);
        return made;
    }();
    return names;
}

// Always gives true and NotNone tests identity with None. Truthy uses Python truth, which can run
// __bool__; an error it raises is propagated. For example, policy_id "" is dropped while threshold
// 0 is kept.
bool present(Presence presence, PyObject *value) {
    switch (presence) {
        case Presence::NotNone: return value != Py_None;
        case Presence::Truthy: {
            int truth = PyObject_IsTrue(value);
            if (truth < 0) throw nb::python_error();
            return truth != 0;
        }
        case Presence::Always: break;
    }
    return true;
}

// Whether `value` (a text or None) counts as present under `presence` when no Python code
// decides it: -1 when it takes the value's own __bool__.
int plain_presence(Presence presence, PyObject *value) {
    // Decides without running Python code: for example, under Truthy the value None gives 0, an
    // exact str "" gives 0, "k" gives 1, and a str subclass gives -1.
    switch (presence) {
        case Presence::Always: return 1;
        case Presence::NotNone: return value != Py_None;
        case Presence::Truthy:
            if (value == Py_None) return 0;
            if (PyUnicode_CheckExact(value)) return PyUnicode_GET_LENGTH(value) > 0;
            return -1;
    }
    // Reached only for a Presence value outside the three listed cases, and asks the caller to
    // take the slow path.
    return -1;
}

// An instance of the module's own class keeps its fields in its namespace in field order (what
// the generated __init__ stored): the body is a copy of that namespace without the optional keys
// left out. Empty when the namespace holds anything else, or when a value's own __bool__ would
// have to decide (the caller then reads the fields one by one).
nb::object body_from_namespace(nb::handle self) {
    // Reads the instance dictionary directly rather than through attribute lookup, as an owned
    // reference.
    PyObject *ns_ptr = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!ns_ptr) throw nb::python_error();
    nb::object ns = nb::steal(ns_ptr);
    // Extra or missing instance attributes change the size, so the empty result sends the caller
    // to the attribute-by-attribute path.
    if (PyDict_GET_SIZE(ns.ptr()) != static_cast<Py_ssize_t>(kBodyKeyCount)) return nb::object();
    const auto &names = body_key_names();
    // Records which keys to delete after copying, and how many, so the deletion loop can stop
    // early.
    bool absent[kBodyKeyCount];
    size_t absent_count = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (size_t i = 0; i < kBodyKeyCount; ++i) {
        // Keys are compared by pointer identity and position. A key that is equal but not the same
        // object, or any reordering, falls back to the slow path.
        if (!PyDict_Next(ns.ptr(), &pos, &key, &value) || key != names[i].ptr()) return nb::object();
        int present = plain_presence(kBodyKeys[i].presence, value);
        if (present < 0) return nb::object();
        absent[i] = !present;
        absent_count += absent[i];
    }
    // The whole namespace is copied, then the absent keys are deleted. For example, with metadata
    // None and idempotency_key "", two deletions leave a ten-key body.
    nb::object body = nb::steal(PyDict_Copy(ns.ptr()));
    if (!body.is_valid()) throw nb::python_error();
    for (size_t i = 0; absent_count && i < kBodyKeyCount; ++i) {
        if (!absent[i]) continue;
        if (PyDict_DelItem(body.ptr(), names[i].ptr()) < 0) throw nb::python_error();
        --absent_count;
    }
    return body;
}

nb::object to_create_request_kwargs(nb::handle self, nb::handle own_class) {
    // An exact type match is required, so instances of subclasses always take the
    // attribute-by-attribute path.
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject *>(own_class.ptr())) {
        if (nb::object body = body_from_namespace(self); body.is_valid()) return body;
    }
    nb::dict body;
    const auto &names = body_key_names();
    for (size_t i = 0; i < kBodyKeyCount; ++i) {
        nb::handle name = names[i];
        // Normal attribute lookup, so properties are honoured. A missing attribute raises, and the
        // error propagates.
        PyObject *value = PyObject_GetAttr(self.ptr(), name.ptr());
        if (!value) throw nb::python_error();
        // held owns the reference, so it is released on every exit, including an exception thrown
        // by present.
        nb::object held = nb::steal(value);
        // Keys are inserted in kBodyKeys order, the same order the fast path's copy keeps.
        if (present(kBodyKeys[i].presence, value) && PyDict_SetItem(body.ptr(), name.ptr(), value) < 0)
            throw nb::python_error();
    }
    return body;
}

constexpr const char *kPayloadDoc =
    "Fully populated body for POST /v1/approvals/requests.\n\n"
    "Built by build_approval_request_payload() from the core library's approval request; sent\n"
    "as create_request(**payload.to_create_request_kwargs()). request_hash and holder_key are\n"
    "raw bytes; approval_context_attestation is the attestation mapping signed by the holder.";

// Six required fields come first, then six optional fields that default to None, all in the same
// order as kBodyKeys and the Builder's name list.
nb::object make_payload_class(const Module &mod) {
    namespace rec = orvex::records;
    nb::handle str_t = (PyObject *) &PyUnicode_Type;
    nb::handle bytes_t = (PyObject *) &PyBytes_Type;
    nb::handle int_t = (PyObject *) &PyLong_Type;
    nb::object any = host::import_module("typing").attr(ORVEX_STR("Any"));
    nb::object mapping = rec::typing_form("Dict", {str_t, any});
    nb::object none = nb::none();
    std::vector<rec::Field> fields = {
        {"warrant_id", nb::borrow(str_t), {}},
        {"tool", nb::borrow(str_t), {}},
        {"request_hash", nb::borrow(bytes_t), {}},
        {"holder_key", nb::borrow(bytes_t), {}},
        {"args_canonical_cbor_b64", nb::borrow(str_t), {}},
        {"approval_context_attestation", mapping, {}},
        {"metadata", rec::optional(mapping), none},
        {"policy_id", rec::optional(str_t), none},
        {"threshold", rec::optional(int_t), none},
        {"approver_keys", rec::optional(rec::typing_form("List", {str_t})), none},
        {"ttl_seconds", rec::optional(int_t), none},
        {"idempotency_key", rec::optional(str_t), none},
    };
    // The method receives ctx.cls, the class built here, which to_create_request_kwargs uses for
    // its exact-type test.
    std::vector<fn::MethodDef> methods = {
        fn::method(
            "to_create_request_kwargs",
            "Keyword arguments for OrvexCloudClient.create_request: the request body, optional keys "
            "left out when unset.",
            {"self"},
            [](const fn::Ctx &ctx, nb::handle self) { return to_create_request_kwargs(self, ctx.cls); }),
    };
    return rec::make_record(mod, "ApprovalRequestPayload", kPayloadDoc, fields, methods);
}

}  // namespace

NB_MODULE(petition, m) {
    m.doc() =
        "Approval request payload: turns the core library's approval request into the body of a "
        "cloud approval request (holder key, request hash, canonical arguments, attestation, "
        "inline approval rules). Makes no network call.";
    nb::object dataclasses = host::import_module("dataclasses");
    m.attr(ORVEX_STR("logging")) = host::import_module("logging");
    m.attr(ORVEX_STR("dataclass")) = nb::object(dataclasses.attr(ORVEX_STR("dataclass")));
    // The error class and the logger are bound before any function is defined, because
    // raise_cloud_error and resolve_signing_key look them up on the module at call time.
    m.attr(ORVEX_STR("OrvexCloudError")) = host::import_from("orvex_cloud.exceptions", "OrvexCloudError");
    m.attr(ORVEX_STR("logger")) = m.attr(ORVEX_STR("logging")).attr(ORVEX_STR("getLogger"))(kModule);
    Module mod(m);
    // The class is bound on the module before the Builder reads it back from the module attribute.
    m.attr(ORVEX_STR("ApprovalRequestPayload")) = make_payload_class(mod);
    // These names give the positional order that build_payload's argument list must follow.
    auto payload = std::make_shared<const orvex::records::Builder>(
        m.attr(ORVEX_STR("ApprovalRequestPayload")),
        std::initializer_list<const char *>{
            "warrant_id", "tool", "request_hash", "holder_key", "args_canonical_cbor_b64",
            "approval_context_attestation", "metadata", "policy_id", "threshold", "approver_keys",
            "ttl_seconds", "idempotency_key"});

    // The order of these names must match the Own enum, whose values index this list.
    auto own = std::make_shared<Helpers>(std::initializer_list<const char *>{
        "_resolve_holder_key", "_resolve_signing_key", "_normalize_request_hash", "_extract_inline_rules",
        "_extract_policy_id"});
    fn::def(
        m, "build_approval_request_payload",
        "Build the complete cloud approval-request body for `request`.\n\n"
        "Raises OrvexCloudError when the request has no holder key, no attestation (and no\n"
        "signing key to make one) or no resolvable request hash.",
        {"request", fn::kw_only, fn::opt("signing_key"), fn::opt("policy_id"), fn::opt("idempotency_key")},
        [payload, own](const fn::Ctx &ctx, nb::handle request, nb::handle signing_key, nb::handle policy_id,
                       nb::handle idempotency_key) {
            return build_payload(ctx.mod, *payload, *own, request, signing_key, policy_id, idempotency_key);
        });
    fn::def(m, "_resolve_holder_key", "The holder's public key as bytes (empty when the request has none).",
            {"request"},
            [](const fn::Ctx &ctx, nb::handle request) { return resolve_holder_key(ctx.mod, request); });
    fn::def(m, "_resolve_signing_key",
            "The explicit key, else the key bound by the core library's key_scope(), else None.",
            {fn::opt("explicit")}, [](const fn::Ctx &ctx, nb::handle explicit_key) {
                return resolve_signing_key(ctx.mod, explicit_key);
            });
    fn::def(m, "_normalize_request_hash", "Request hash as bytes, from bytes, bytearray or hex text.",
            {"value"},
            [](const fn::Ctx &ctx, nb::handle value) { return normalize_request_hash(ctx.mod, value); });
    fn::def(m, "_extract_policy_id",
            "The override, else the request's non-empty policy_id or policy_ref text, else None.",
            {"request", fn::opt("override")},
            [](const fn::Ctx &ctx, nb::handle request, nb::handle override_id) {
                return extract_policy_id(ctx.mod, request, override_id);
            });
    fn::def(m, "_extract_inline_rules",
            "(approver keys as text, minimum approvals, time to live in seconds) of the request.",
            {"request"},
            [](const fn::Ctx &ctx, nb::handle request) { return extract_inline_rules(ctx.mod, request); });
    fn::def(m, "_build_attestation_fields",
            "(canonical-arguments base64, attestation mapping, request hash) made with the core "
            "library and `signing_key`.",
            {"request", fn::kw_only, "signing_key", "holder_key"},
            [](const fn::Ctx &ctx, nb::handle request, nb::handle signing_key, nb::handle holder_key) {
                return build_attestation_fields(ctx.mod, request, signing_key, holder_key);
            });
    // Called after all five helper names listed above are defined on the module.
    own->remember(mod);
}
