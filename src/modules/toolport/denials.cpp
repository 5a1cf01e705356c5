/*
 * Reads approval and denial metadata from Python exceptions and from the current warrant and
 * signing-key scopes. The exception readers look first at attributes on the exception itself. They
 * then fall back to the "data" mapping inside the "orvex" extension of a ToolportToolCallError,
 * which jsonrpc_data finds. When a core-library class cannot be imported, import_or_missing treats
 * it as absent instead of raising. The scope readers call warrant_scope and key_scope from
 * orvex.decorators and return tuples filled with defaults (empty text, empty bytes, None) for
 * anything they cannot read. They swallow only errors for which is_exception holds.
 */
#include "toolport.hpp"

namespace orvex::toolport {

// ---- denial and warrant metadata -------------------------------------------------------------

// `from orvex.exceptions import name`, or an invalid object when the core library is missing.
static nb::object import_or_missing(nb::handle module, nb::handle name) {
    // Only ImportError and its subclasses, such as a module that is not found, become an invalid
    // object; any other error raised while importing propagates.
    try {
        return host::import_from(module, name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::object();
    }
}

// The JSON-RPC "data" of a tool-call error as a mapping (missing, None, empty or not a mapping:
// an empty dict), or invalid when `exc` carries no JSON-RPC error mapping.
static nb::object jsonrpc_data(nb::handle exc) {
    nb::object call_error =
        import_or_missing(ORVEX_STR("orvex.exceptions"), ORVEX_STR("ToolportToolCallError"));
    // An invalid result means "not a call error", so callers skip the JSON-RPC fallback entirely;
    // the empty dict further down instead means "a call error, but with no usable data".
    if (!call_error.is_valid() || !host::isinstance(exc, call_error)) return nb::object();
    nb::object ext = getattr_none(exc, ORVEX_STR("orvex"));
    if (!is_mapping(ext)) return nb::object();
    nb::object data = host::mapping_get(ext, ORVEX_STR("data"));
    // A "data" that is not an object (a text, a list) tells nothing: read as an empty mapping.
    if (!host::truthy(data) || !is_mapping(data)) return nb::dict();
    return data;
}

// The first truthy of data.get(k) for `keys`, else `fallback`.
static nb::object first_of(nb::handle data, std::initializer_list<nb::handle> keys, nb::handle fallback) {
    // Keys are tried in order, so {"request_hash": "", "requestHash": X} yields X, because the
    // empty text is falsy.
    for (nb::handle k : keys) {
        nb::object v = host::mapping_get(data, k);
        if (host::truthy(v)) return v;
    }
    return nb::borrow(fallback);
}

// A request hash: 32 bytes as they are, or 64-character text naming exactly 32 bytes.
static nb::object as_request_hash(nb::handle val) {
    // Only bytes objects of exactly 32 bytes pass; a bytearray, or bytes of 31 or 33 bytes, is
    // rejected rather than cut or padded.
    if (PyBytes_Check(val.ptr()) && PyBytes_GET_SIZE(val.ptr()) == 32) return nb::borrow(val);
    // The length counts code points, so 64 hex characters are needed before decoding is even
    // tried.
    if (PyUnicode_Check(val.ptr()) && PyUnicode_GetLength(val.ptr()) == 64) {
        try {
            nb::object decoded = host::bytes_fromhex(val);
            // bytes.fromhex skips spaces: a text with them names fewer bytes.
            if (PyBytes_GET_SIZE(decoded.ptr()) == 32) return decoded;
        } catch (nb::python_error &e) {
            // A non-hex character makes fromhex raise ValueError, which here just means "not a
            // hash"; other errors propagate.
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return nb::object();
}

nb::object extract_request_hash(nb::handle exc) {
    // The first spelling that parses as a hash wins, so a malformed request_hash attribute does
    // not hide a valid requestHash.
    for (nb::handle name : {ORVEX_STR("request_hash"), ORVEX_STR("requestHash"), ORVEX_STR("hash")}) {
        nb::object found = as_request_hash(getattr_none(exc, name));
        if (found.is_valid()) return found;
    }
    nb::object data = jsonrpc_data(exc);
    if (data.is_valid()) {
        // The empty-text fallback has length 0, so as_request_hash rejects it and the call ends
        // with empty bytes.
        nb::object rh = first_of(data, {ORVEX_STR("request_hash"), ORVEX_STR("requestHash")}, nb::str(""));
        nb::object found = as_request_hash(rh);
        if (found.is_valid()) return found;
    }
    // Empty bytes, not None, stands for "no hash", so callers can test it for truthiness.
    return empty_bytes();
}

nb::object extract_warrant_meta_from_exc(nb::handle exc) {
    // A truthy warrant-id attribute ends the search here: the tool is then read from attributes
    // only, never from the JSON-RPC data, and both values are returned without str() conversion.
    for (nb::handle name : {ORVEX_STR("warrant_id"), ORVEX_STR("warrantId")}) {
        nb::object wid = getattr_none(exc, name);
        if (!host::truthy(wid)) continue;
        nb::object tool = nb::str("");
        for (nb::handle tname : {ORVEX_STR("tool"), ORVEX_STR("toolName"), ORVEX_STR("tool_name")}) {
            nb::object t = getattr_none(exc, tname);
            if (host::truthy(t)) {
                tool = t;
                break;
            }
        }
        return nb::make_tuple(wid, tool);
    }
    nb::object data = jsonrpc_data(exc);
    if (data.is_valid()) {
        nb::object wid = first_of(data, {ORVEX_STR("warrant_id"), ORVEX_STR("warrantId")}, nb::str(""));
        nb::object tool =
            first_of(data, {ORVEX_STR("tool"), ORVEX_STR("toolName"), ORVEX_STR("tool_name")}, nb::str(""));
        // Without a truthy warrant id, a tool name found in the data is dropped; when there is
        // one, both values are converted with str().
        if (host::truthy(wid)) return nb::make_tuple(host::str(wid), host::str(tool));
    }
    return nb::make_tuple(nb::str(""), nb::str(""));
}

// The import loop below indexes this array by position and assumes exactly five names.
constexpr const char *kDenialNames[] = {
    "AuthorizationDenied", "ToolNotAuthorized", "ConstraintViolation", "ExpiredError", "ConfigurationError"};

bool is_enforcement_denial(nb::handle exc) {
    // The class name decides, whatever the class's origin and whether the core library loads.
    nb::object name = class_name(exc);
    for (const char *denial : kDenialNames)
        if (host::equals_text(name, nb::str(denial))) return true;
    // `from orvex.exceptions import <all five>`: one missing name means no core library.
    nb::object classes[5];
    for (size_t i = 0; i < 5; ++i) {
        classes[i] = import_or_missing(ORVEX_STR("orvex.exceptions"), nb::str(kDenialNames[i]));
        if (!classes[i].is_valid()) return false;
    }
    for (const nb::object &cls : classes)
        if (host::isinstance(exc, cls)) return true;
    return false;
}

bool is_approval_gate_error(nb::handle exc) {
    nb::object required =
        import_or_missing(ORVEX_STR("orvex.toolport"), ORVEX_STR("ToolportApprovalRequired"));
    // Either a ToolportApprovalRequired instance, or a call error whose "orvex" mapping has code
    // equal to -32002, means the call needs an approval.
    if (required.is_valid() && host::isinstance(exc, required)) return true;
    nb::object call_error =
        import_or_missing(ORVEX_STR("orvex.exceptions"), ORVEX_STR("ToolportToolCallError"));
    if (call_error.is_valid() && host::isinstance(exc, call_error)) {
        nb::object ext = getattr_none(exc, ORVEX_STR("orvex"));
        if (is_mapping(ext)) {
            nb::object code = host::mapping_get(ext, ORVEX_STR("code"));
            if (host::equal(code, nb::int_(-32002))) return true;
        }
    }
    return false;
}

static nb::object holder_key_of(nb::handle w) {
    nb::object holder = getattr_none(w, ORVEX_STR("authorized_holder"));
    // A falsy authorized_holder, such as empty bytes, falls back to holder_key; only a final None
    // yields the invalid "no holder" result.
    if (!host::truthy(holder)) holder = getattr_none(w, ORVEX_STR("holder_key"));
    if (holder.is_none()) return nb::object();
    return key_bytes(holder);
}

nb::object extract_approval_context(const Module &m, nb::handle warrant_id, nb::handle tool_name,
                                    nb::handle arguments) {
    // Every field starts at its default, and each step only overwrites fields, so a failure part
    // way through still returns what the earlier steps gathered.
    nb::list approver_keys;
    nb::object threshold = none();
    nb::object holder_key_bytes = empty_bytes();
    nb::object args_b64 = nb::str("");
    nb::object attestation = none();
    try {
        nb::object warrant_scope =
            host::import_from(ORVEX_STR("orvex.decorators"), ORVEX_STR("warrant_scope"));
        nb::object key_scope = host::import_from(ORVEX_STR("orvex.decorators"), ORVEX_STR("key_scope"));
        nb::object w = fn::call(warrant_scope, {});
        if (!w.is_none()) {
            nb::object holder = holder_key_of(w);
            if (holder.is_valid()) holder_key_bytes = holder;
            nb::object ma = none();
            try {
                ma = fn::call_method(w, ORVEX_STR("min_approvals"));
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
            }
            // Returning 0 or None from min_approvals leaves threshold as None; a value of 2
            // becomes the int 2.
            if (host::truthy(ma)) threshold = host::to_int(ma);
            try {
                nb::object approvers = fn::call_method(w, ORVEX_STR("required_approvers"));
                // Each approver becomes hex text. An object with to_bytes is serialized and then
                // hex-encoded, raw bytes-like values are hex-encoded directly, and anything else
                // goes through str(). If iteration fails part way, the keys appended so far are
                // kept.
                host::for_each(approvers, [&](nb::handle k) {
                    if (has_attr(k, ORVEX_STR("to_bytes"))) {
                        nb::object raw = fn::call_method(k, ORVEX_STR("to_bytes"));
                        approver_keys.append(fn::call_method(raw, ORVEX_STR("hex")));
                    } else if (host::is_bytes_like(k)) {
                        approver_keys.append(fn::call_method(k, ORVEX_STR("hex")));
                    } else {
                        approver_keys.append(host::str(k));
                    }
                });
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
            }
        }
        // Runs even when no warrant is in scope, so an attestation can be built from the signing
        // key alone.
        nb::object signing_key = fn::call(key_scope, {});
        if (!signing_key.is_none()) {
            try {
                nb::object build = host::import_from(ORVEX_STR("orvex_core"),
                                                     ORVEX_STR("py_build_approval_context_attestation"));
                nb::object pk = signing_key.attr(ORVEX_STR("public_key"));
                // The result must unpack into exactly two values: the base64 canonical arguments
                // and the attestation.
                nb::object built = fn::call(build, {signing_key, warrant_id, tool_name, arguments, pk});
                std::vector<nb::object> pair = host::unpack(built, 2);
                args_b64 = pair[0];
                attestation = pair[1];
                // A holder key taken from the warrant wins; the signing key's public key fills the
                // slot only when it is still empty.
                if (!host::truthy(holder_key_bytes)) holder_key_bytes = key_bytes(pk);
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
                nb::object err = host::caught();
                host::log(m.attr(ORVEX_STR("logger")), "debug",
                          "Could not build approval context attestation: %s", {err});
            }
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;  // keeps what was gathered
    }
    return nb::make_tuple(approver_keys, threshold, holder_key_bytes, args_b64, attestation);
}

nb::object extract_warrant_meta() {
    nb::object wid = nb::str("");
    nb::object holder_key = empty_bytes();
    nb::object signing_key = none();
    try {
        nb::object warrant_scope =
            host::import_from(ORVEX_STR("orvex.decorators"), ORVEX_STR("warrant_scope"));
        nb::object key_scope = host::import_from(ORVEX_STR("orvex.decorators"), ORVEX_STR("key_scope"));
        nb::object w = fn::call(warrant_scope, {});
        if (!w.is_none()) {
            nb::object id = host::getattr_or(w, ORVEX_STR("id"), nb::str(""));
            // A falsy id, such as None, becomes "", so the first tuple element is always text or a
            // truthy id.
            wid = host::truthy(id) ? id : nb::object(nb::str(""));
            nb::object holder = holder_key_of(w);
            if (holder.is_valid()) holder_key = holder;
        }
        // This is None when no key is in scope; if either import fails, all three values keep
        // their defaults.
        signing_key = fn::call(key_scope, {});
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    return nb::make_tuple(wid, holder_key, signing_key);
}

}  // namespace orvex::toolport
