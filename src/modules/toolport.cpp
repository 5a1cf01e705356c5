// orvex_cloud.toolport: the Model Context Protocol integration. Reads a warrant's
// "orvex.approval_gates" extension (with the shared CBOR reader, cbor.hpp),
// classifies the errors a protocol client meets, resolves an approval gate through Orvex Cloud
// (with a console link for the reviewer), wraps the core library's protocol client and server
// verifier (observe-first), and reports tool schemas to the cloud.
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

namespace nb = nanobind;
namespace host = orvex::host;
namespace coro = orvex::coro;
namespace fn = orvex::fn;
namespace classes = orvex::classes;
namespace cbor = orvex::cbor;
using coro::Task;
using host::Failure;
using host::Module;

namespace {

// Logger name given to logging.getLogger when the module loads, so every log record this module
// writes carries it.
constexpr const char *kModule = "orvex_cloud.toolport";
// Name passed to the warrant's extension() method. Its truthy value is the CBOR map that the gate
// readers below scan, keyed by tool name.
constexpr const char *kGatesExtension = "orvex.approval_gates";
using StrictDecoder = cbor::Decoder<cbor::Strict>;
using LenientDecoder = cbor::Decoder<cbor::Lenient>;

// The module's own functions that its other functions call (run directly while not replaced).
enum Own : size_t { kGateKeys };
using Helpers = fn::OwnFunctions;

// ---- small host helpers ----------------------------------------------------------------------

bool is_mapping(nb::handle obj) {
    // A dict is accepted without any import. Any other object is tested against
    // collections.abc.Mapping, so registered or subclassed mappings count as well.
    if (PyDict_Check(obj.ptr())) return true;
    nb::object mapping = host::import_from(ORVEX_STR("collections.abc"), ORVEX_STR("Mapping"));
    return host::isinstance(obj, mapping);
}

// Only Exception subclasses match. The callers that swallow errors therefore still let
// KeyboardInterrupt, SystemExit and other BaseException-only errors propagate.
bool is_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }

nb::object none() { return nb::none(); }

// A new zero-length bytes object, owned through steal. It is falsy, and callers use it as the
// result for no request hash and no holder key.
nb::object empty_bytes() { return nb::steal(PyBytes_FromStringAndSize(nullptr, 0)); }

// getattr(obj, name, None). Used wherever an error or warrant may or may not carry an attribute.
nb::object getattr_none(nb::handle obj, nb::handle name) { return host::getattr_or(obj, name, nb::none()); }

// hasattr(obj, name): only AttributeError means "no".
bool has_attr(nb::handle obj, nb::handle name) {
    // A successful lookup is released at once, because only the attribute's existence matters
    // here.
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    // A property or __getattr__ that fails with anything other than AttributeError leaves that
    // error set, and it is rethrown rather than read as absence.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// `obj.to_bytes()` when it has that method, else `bytes(obj)`: a key's raw bytes.
nb::object key_bytes(nb::handle key) {
    // to_bytes takes priority, so an object that offers both forms gives its to_bytes result
    // rather than bytes(obj).
    if (has_attr(key, ORVEX_STR("to_bytes"))) return fn::call_method(key, ORVEX_STR("to_bytes"));
    return host::to_bytes(key);
}

nb::object class_name(nb::handle obj) {
    // Reads __name__ from the object's real type, not from its __class__ attribute, so an object
    // that overrides __class__ still reports the name of its own type.
    return nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr(ORVEX_STR("__name__"));
}

// Raises a new exception of `type` with a C++ string message. It is noreturn, so callers need no
// return statement after it.
[[noreturn]] void raise_text(PyObject *type, const std::string &message) {
    host::raise_new(nb::handle(type), message);
}

// Builds the exception by calling `type` with one Python object, for messages already assembled as
// Python text such as those ending in a class name.
[[noreturn]] void raise_obj(PyObject *type, nb::handle message) {
    nb::object exc = fn::call(nb::handle(type), {message});
    host::raise(exc);
}

// The typed approval errors of orvex_cloud.exceptions (module attributes): still the RuntimeError
// or TimeoutError callers catch, with the tool, the request and the reason as attributes.
[[noreturn]] void raise_approval(const Module &m, nb::handle type_name, nb::handle message, nb::handle tool,
                                 nb::handle request_id, nb::handle reason, nb::handle cause = nb::handle()) {
    // The class is looked up on the module by name, so the classes bound at module init decide
    // what is raised. The message is passed positionally; tool, request_id and reason are passed
    // as keywords.
    nb::object exc = fn::call(m.attr(type_name), {message, tool, request_id, reason},
                              ORVEX_NAMES("tool", "request_id", "reason"));
    // With a cause, the raise behaves like `raise exc from cause`, so the underlying client error
    // stays reachable as __cause__.
    if (cause) host::raise_from(exc, cause);
    host::raise(exc);
}

// A wait that is not a number fails at once, naming its parameter, rather than later with the
// interpreter's anonymous operand error.
void require_seconds(nb::handle value, const char *name) {
    // Ints, floats, bools and other number-protocol objects pass. Complex numbers pass
    // PyNumber_Check but cannot be added to a loop time or compared, so they are refused. Example:
    // require_seconds("3", "timeout") raises "timeout must be a number of seconds, not str".
    if (PyNumber_Check(value.ptr()) && !PyComplex_Check(value.ptr())) return;
    host::raise_new(nb::handle(PyExc_TypeError),
                    std::string(name) + " must be a number of seconds, not " + Py_TYPE(value.ptr())->tp_name);
}

// ---- CBOR readers ----------------------------------------------------------------------------

// A bytes-like argument, held for the reader's run (a bytearray cannot be resized meanwhile).
class Buffer {
public:
    // PyBUF_SIMPLE asks for a plain contiguous byte view. An object without the buffer protocol
    // fails here with the interpreter's TypeError.
    explicit Buffer(nb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) < 0) throw nb::python_error();
        // Set only after a successful export, so the destructor releases only a view that was
        // actually obtained.
        held_ = true;
    }
    // Releasing the view ends the export, after which a bytearray may be resized again.
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Copies are forbidden because two owners of one view would release it twice.
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    // The span points into the exported memory and is valid only while this Buffer lives. Every
    // caller finishes reading inside the Buffer's scope.
    std::span<const uint8_t> bytes() const {
        return {static_cast<const uint8_t *>(view_.buf), static_cast<size_t>(view_.len)};
    }

private:
    // Zero-initialised so the struct is in a defined state before PyObject_GetBuffer fills it.
    Py_buffer view_{};
    bool held_ = false;
};

// Invalid UTF-8 is replaced with U+FFFD instead of raising, so any key bytes yield a str. Two
// different malformed keys can decode to the same text, which is why the gate-key reader
// deduplicates by decoded key.
nb::object decode_key(std::span<const uint8_t> key) {
    PyObject *text = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(key.data()),
                                          static_cast<Py_ssize_t>(key.size()), "replace");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// Byte-exact comparison of a raw key with a C string of known length. Nothing is decoded, so a
// replacement character can never produce a match.
bool is_key(std::span<const uint8_t> key, const char *name, size_t name_len) {
    return key.size() == name_len && std::memcmp(key.data(), name, name_len) == 0;
}

// Whether a gate (an encoded value already read whole) has "args" exactly CBOR null (its last
// "args"). Reading inside a value that was skipped without error cannot fail.
bool whole_tool_gate(std::span<const uint8_t> gate) {
    std::span<const uint8_t> args;
    bool found = false;
    // The callback overwrites `args` on every match, which is how later duplicates win over
    // earlier ones.
    StrictDecoder(gate).map_entries([&](const cbor::Entry &e) {
        if (is_key(e.key, "args", 4)) {
            found = true;
            args = e.value;
        }
    });
    // CBOR null is the single byte 0xF6, so only a one-byte span holding it matches. A missing
    // "args", a map of argument rules or any other value makes the gate conditional and returns
    // false.
    return found && args.size() == 1 && args[0] == 0xF6;
}

// The whole-tool gate keys of an extension. A gate map's entries are read only after the whole
// top-level map has been skipped without error, so every failure (and so its text) comes from the
// top-level walk, in byte order.
nb::object whole_tool_gate_keys(std::span<const uint8_t> data) {
    nb::object result = nb::steal(PySet_New(nullptr));
    if (!result.is_valid()) throw nb::python_error();
    std::vector<cbor::Entry> entries;
    // The collected key and value spans point into `data`. They are valid only while the caller's
    // Buffer is held, which covers the whole loop below.
    StrictDecoder(data).map_entries([&](const cbor::Entry &e) { entries.push_back(e); });
    // A later entry with the same (decoded) key replaces an earlier one: walk backwards and
    // take each key's last entry only.
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen.is_valid()) throw nb::python_error();
    // Example: entries ("x": {args: null}) then ("x": {args: {...}}). The reverse walk meets the
    // second first, marks "x" as seen and skips the first, so "x" is not in the result.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        // Keys are compared after decoding, so two raw keys that decode to the same replacement
        // text count as one key, and only the later one is considered.
        nb::object key = decode_key(it->key);
        int present = PySet_Contains(seen.ptr(), key.ptr());
        if (present < 0) throw nb::python_error();
        if (present) continue;
        if (PySet_Add(seen.ptr(), key.ptr()) < 0) throw nb::python_error();
        // The key has already been marked as seen, so even when its last gate is conditional, an
        // earlier whole-tool entry for the same name cannot add it.
        if (whole_tool_gate(it->value) && PySet_Add(result.ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    return result;
}

// Whether `name` (UTF-8 without U+FFFD, so only a key of exactly these bytes decodes to it) is
// a whole-tool gate key, without building the set. Throws cbor::Error as the set reader does.
bool name_is_whole_tool_gate(std::span<const uint8_t> data, const char *name, size_t name_len) {
    // Applies the same last-entry-wins rule as the set reader, but with a byte comparison per
    // entry, so no Python objects are created while scanning.
    bool found = false;
    std::span<const uint8_t> last;
    StrictDecoder(data).map_entries([&](const cbor::Entry &e) {
        if (is_key(e.key, name, name_len)) {
            found = true;
            last = e.value;
        }
    });
    // Only the last matching value is inspected. An earlier whole-tool entry for the same name
    // does not count when a later entry is conditional.
    return found && whole_tool_gate(last);
}

nb::object gate_keys_of(nb::handle data) {
    // None gives an empty set without touching the buffer protocol.
    if (data.is_none()) return nb::steal(PySet_New(nullptr));
    // The buffer is held until the set is built, so the reader works over one fixed byte range.
    Buffer buf(data);
    try {
        return whole_tool_gate_keys(buf.bytes());
    } catch (cbor::Error &e) {
        // cbor::Error is a C++ exception. It becomes a Python ValueError carrying the reader's
        // message text.
        raise_text(PyExc_ValueError, e.message);
    }
}

// The text keys of a top-level map, every value skipped: the first kMaxItems entries, up to a key
// cut short or a nested container too large to read whole.
nb::object map_text_keys(std::span<const uint8_t> data) {
    nb::object result = nb::steal(PySet_New(nullptr));
    if (!result.is_valid()) throw nb::python_error();
    // A lenient reader. A cbor::StopScan thrown while reading ends the loop below and keeps the
    // keys gathered so far.
    LenientDecoder in(data);
    // Empty input, or a first byte whose major type (the top three bits of the CBOR initial byte)
    // is not a map, gives an empty set rather than an error.
    if (in.at_end() || (data[0] >> 5) != cbor::kMap) return result;
    // The map header's argument is its entry count. The cap at cbor::kMaxItems bounds the loop: a
    // declared count of 5000 with the module docstring's 1024 cap reads at most 1024 entries.
    uint64_t count = in.argument(in.initial());
    uint64_t entries = count < cbor::kMaxItems ? count : cbor::kMaxItems;
    try {
        // The loop also ends at the end of the buffer, so a declared count larger than the entries
        // actually present stops early without error.
        for (uint64_t i = 0; i < entries && !in.at_end(); ++i) {
            uint8_t key_initial = in.initial();
            // Only text-string keys are collected. A key of any other major type is skipped whole
            // and its value is still skipped below.
            if ((key_initial >> 5) == cbor::kText) {
                uint64_t length = in.argument(key_initial);
                // A text key whose declared length runs past the buffer ends the scan, keeping the
                // keys collected before it.
                if (length > in.remaining()) break;
                nb::object key = decode_key(in.take(length));
                if (PySet_Add(result.ptr(), key.ptr()) < 0) throw nb::python_error();
            } else {
                // The key's initial byte has already been consumed, so only the remainder of that
                // item is skipped.
                in.skip_rest(key_initial);
            }
            // Each value is skipped without being decoded, whatever its type, keeping the reader
            // aligned on the next key.
            in.skip_item();
        }
    } catch (cbor::StopScan &) {}
    // Also reached after a StopScan, so a truncated map yields its leading keys rather than
    // failing.
    return result;
}

nb::object map_text_keys_of(nb::handle data) {
    // None gives an empty set, matching gate_keys_of.
    if (data.is_none()) return nb::steal(PySet_New(nullptr));
    Buffer buf(data);
    try {
        return map_text_keys(buf.bytes());
    } catch (cbor::Error &e) {
        // Reader errors other than StopScan still surface as ValueError with the reader's text.
        raise_text(PyExc_ValueError, e.message);
    }
}

// Whether `tool_name` is among the whole-tool gate keys of `raw`; errors propagate.
bool raw_gates_tool(const Module &m, const Helpers &own, nb::handle raw, nb::handle tool_name) {
    // own.get yields the module's current _cbor_whole_tool_gate_keys together with a flag saying
    // whether it is still the function defined here. The byte scan below is used only while it is.
    fn::OwnFunctions::Function keys_fn = own.get(m, kGateKeys);
    // The fast path needs an exact str. A str subclass may define its own equality, so it goes
    // through the set, whose membership test honours it.
    if (keys_fn.own && PyUnicode_CheckExact(tool_name.ptr())) {
        Py_ssize_t name_len = 0;
        const char *name = PyUnicode_AsUTF8AndSize(tool_name.ptr(), &name_len);
        if (!name) throw nb::python_error();  // lone surrogates: no decoded key equals it
        // A name holding U+FFFD could equal a key decoded with replacements: use the set.
        if (!std::strstr(name, "\xEF\xBF\xBD") && std::strlen(name) == static_cast<size_t>(name_len)) {
            Buffer buf(raw);
            try {
                // Valid UTF-8 without U+FFFD decodes to itself, so a byte-exact match here is
                // exactly a decoded-key match in the set.
                return name_is_whole_tool_gate(buf.bytes(), name, static_cast<size_t>(name_len));
            } catch (cbor::Error &e) {
                raise_text(PyExc_ValueError, e.message);
            }
        }
    }
    // Calls the gate-key function as currently bound, which may be a replacement, and tests
    // membership with the `in` protocol, so a replacement may return any container.
    nb::object keys = fn::call(keys_fn.fn, {raw});
    int r = PySequence_Contains(keys.ptr(), tool_name.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_tool_unconditionally_gated(const Module &m, const Helpers &own, nb::handle tool_name) {
    try {
        // warrant_scope() is called at each check, so every call sees the warrant active in its
        // own context.
        nb::object warrant_scope =
            host::import_from(ORVEX_STR("orvex.decorators"), ORVEX_STR("warrant_scope"));
        nb::object w = fn::call(warrant_scope, {});
        // No warrant in context: nothing gates the call before it is sent.
        if (w.is_none()) return false;
        nb::object raw = fn::call_method(w, ORVEX_STR("extension"), {ORVEX_STR(kGatesExtension)});
        // A falsy extension, such as None or empty bytes, means the warrant has no gates, and the
        // reader is not called.
        if (!host::truthy(raw)) return false;
        return raw_gates_tool(m, own, raw, tool_name);
    } catch (nb::python_error &e) {
        // Any ordinary error, including the ValueError for malformed CBOR, reads as not gated. The
        // call then goes out, and a server-side gate is handled after the answer.
        if (!is_exception(e)) throw;
        return false;
    } catch (cbor::Error &) {
        return false;
    }
}

// ---- denial and warrant metadata -------------------------------------------------------------

// `from orvex.exceptions import name`, or an invalid object when the core library is missing.
nb::object import_or_missing(nb::handle module, nb::handle name) {
    try {
        return host::import_from(module, name);
    } catch (nb::python_error &e) {
        // Only ImportError, including its subclass ModuleNotFoundError, counts as missing. Any
        // other error raised while importing propagates.
        if (!e.matches(PyExc_ImportError)) throw;
        // An invalid object, tested with is_valid() by callers. It is not None.
        return nb::object();
    }
}

// The JSON-RPC "data" of a tool-call error as a mapping (missing, None, empty or not a mapping:
// an empty dict), or invalid when `exc` carries no JSON-RPC error mapping.
nb::object jsonrpc_data(nb::handle exc) {
    nb::object call_error =
        import_or_missing(ORVEX_STR("orvex.exceptions"), ORVEX_STR("ToolportToolCallError"));
    // Only instances of the core library's tool-call error carry JSON-RPC data. Without the core
    // library, no error does.
    if (!call_error.is_valid() || !host::isinstance(exc, call_error)) return nb::object();
    // The error's `orvex` attribute holds the JSON-RPC error object. It must be a mapping for its
    // "data" to be read at all.
    nb::object ext = getattr_none(exc, ORVEX_STR("orvex"));
    if (!is_mapping(ext)) return nb::object();
    nb::object data = host::mapping_get(ext, ORVEX_STR("data"));
    // A "data" that is not an object (a text, a list) tells nothing: read as an empty mapping.
    if (!host::truthy(data) || !is_mapping(data)) return nb::dict();
    // A non-empty mapping is returned as it is, not copied.
    return data;
}

// The first truthy of data.get(k) for `keys`, else `fallback`.
nb::object first_of(nb::handle data, std::initializer_list<nb::handle> keys, nb::handle fallback) {
    // Keys are tried in order, and a present but falsy value is passed over. Example: with
    // {"request_hash": "", "requestHash": "x"}, the result is "x".
    for (nb::handle k : keys) {
        nb::object v = host::mapping_get(data, k);
        if (host::truthy(v)) return v;
    }
    // The fallback is returned as a new reference, so callers may keep it.
    return nb::borrow(fallback);
}

// A request hash: 32 bytes as they are, or 64-character text naming exactly 32 bytes.
nb::object as_request_hash(nb::handle val) {
    // Only exact bytes of length 32 are returned as given. A bytearray or memoryview does not
    // match.
    if (PyBytes_Check(val.ptr()) && PyBytes_GET_SIZE(val.ptr()) == 32) return nb::borrow(val);
    // 64 characters is twice 32, one pair of hex digits per byte.
    if (PyUnicode_Check(val.ptr()) && PyUnicode_GetLength(val.ptr()) == 64) {
        try {
            nb::object decoded = host::bytes_fromhex(val);
            // bytes.fromhex skips spaces: a text with them names fewer bytes.
            if (PyBytes_GET_SIZE(decoded.ptr()) == 32) return decoded;
        } catch (nb::python_error &e) {
            // Text that is not hex makes fromhex raise ValueError, which means no hash. Example:
            // 62 hex digits and two spaces decode to 31 bytes and are refused.
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    // An invalid object tells callers to try the next source.
    return nb::object();
}

nb::object extract_request_hash(nb::handle exc) {
    // Attributes of the error come before its JSON-RPC data, in the order snake_case, camelCase,
    // then plain "hash". The first value that parses as a hash wins, and unparsable ones are
    // passed over.
    for (nb::handle name : {ORVEX_STR("request_hash"), ORVEX_STR("requestHash"), ORVEX_STR("hash")}) {
        nb::object found = as_request_hash(getattr_none(exc, name));
        if (found.is_valid()) return found;
    }
    nb::object data = jsonrpc_data(exc);
    if (data.is_valid()) {
        // The empty-text fallback fails as_request_hash, so missing keys lead to the empty bytes
        // below.
        nb::object rh = first_of(data, {ORVEX_STR("request_hash"), ORVEX_STR("requestHash")}, nb::str(""));
        nb::object found = as_request_hash(rh);
        if (found.is_valid()) return found;
    }
    // Empty bytes are falsy, which client_resolve_approval reads as no hash found.
    return empty_bytes();
}

nb::object extract_warrant_meta_from_exc(nb::handle exc) {
    // Attributes win over JSON-RPC data. The first truthy warrant id attribute returns at once,
    // with the first truthy tool attribute or empty text.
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
        // Values taken from attributes are returned as they are, while the data path below
        // converts both values with str().
        return nb::make_tuple(wid, tool);
    }
    nb::object data = jsonrpc_data(exc);
    if (data.is_valid()) {
        nb::object wid = first_of(data, {ORVEX_STR("warrant_id"), ORVEX_STR("warrantId")}, nb::str(""));
        nb::object tool =
            first_of(data, {ORVEX_STR("tool"), ORVEX_STR("toolName"), ORVEX_STR("tool_name")}, nb::str(""));
        // A tool found without a warrant id is discarded, and the pair comes back empty.
        if (host::truthy(wid)) return nb::make_tuple(host::str(wid), host::str(tool));
    }
    return nb::make_tuple(nb::str(""), nb::str(""));
}

// The five denial class names of the core library. Both the name loop and the import loop in
// is_enforcement_denial read this list, and its length matches that loop's array of five.
constexpr const char *kDenialNames[] = {
    "AuthorizationDenied", "ToolNotAuthorized", "ConstraintViolation", "ExpiredError", "ConfigurationError"};

bool is_enforcement_denial(nb::handle exc) {
    // The class name decides, whatever the class's origin and whether the core library loads.
    nb::object name = class_name(exc);
    // An exact name match on the error's own type. A subclass with another name is caught only by
    // the isinstance check below.
    for (const char *denial : kDenialNames)
        if (host::equals_text(name, nb::str(denial))) return true;
    // `from orvex.exceptions import <all five>`: one missing name means no core library.
    nb::object classes[5];
    // The names are imported one at a time, and the first missing name returns false without
    // trying the rest.
    for (size_t i = 0; i < 5; ++i) {
        classes[i] = import_or_missing(ORVEX_STR("orvex.exceptions"), nb::str(kDenialNames[i]));
        if (!classes[i].is_valid()) return false;
    }
    // isinstance also matches subclasses of the denial classes, whatever their own names.
    for (const nb::object &cls : classes)
        if (host::isinstance(exc, cls)) return true;
    return false;
}

bool is_approval_gate_error(nb::handle exc) {
    nb::object required =
        import_or_missing(ORVEX_STR("orvex.toolport"), ORVEX_STR("ToolportApprovalRequired"));
    // First sign of a gate: an instance of the core library's approval-required error.
    if (required.is_valid() && host::isinstance(exc, required)) return true;
    nb::object call_error =
        import_or_missing(ORVEX_STR("orvex.exceptions"), ORVEX_STR("ToolportToolCallError"));
    if (call_error.is_valid() && host::isinstance(exc, call_error)) {
        nb::object ext = getattr_none(exc, ORVEX_STR("orvex"));
        if (is_mapping(ext)) {
            nb::object code = host::mapping_get(ext, ORVEX_STR("code"));
            // Second sign: a tool-call error whose JSON-RPC code equals -32002, the server answer
            // that the client class docstring names for a gate.
            if (host::equal(code, nb::int_(-32002))) return true;
        }
    }
    return false;
}

nb::object holder_key_of(nb::handle w) {
    // authorized_holder is preferred. holder_key is read only when authorized_holder is absent or
    // falsy.
    nb::object holder = getattr_none(w, ORVEX_STR("authorized_holder"));
    if (!host::truthy(holder)) holder = getattr_none(w, ORVEX_STR("holder_key"));
    // Only None means there is no key. A falsy holder_key that is not None still goes through
    // key_bytes.
    if (holder.is_none()) return nb::object();
    return key_bytes(holder);
}

nb::object extract_approval_context(const Module &m, nb::handle warrant_id, nb::handle tool_name,
                                    nb::handle arguments) {
    // These defaults are what comes back when no warrant or signing key is in context: no
    // approvers, no threshold, empty holder key, empty canonical arguments and no attestation.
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
            // A failing min_approvals leaves the threshold unset instead of abandoning the
            // remaining fields.
            try {
                ma = fn::call_method(w, ORVEX_STR("min_approvals"));
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
            }
            // A falsy result, such as 0 or None, leaves the threshold as None. Any other result is
            // converted to an int.
            if (host::truthy(ma)) threshold = host::to_int(ma);
            try {
                nb::object approvers = fn::call_method(w, ORVEX_STR("required_approvers"));
                // Each approver becomes text: a key object through to_bytes().hex(), raw bytes
                // through .hex(), and anything else through str(). The request therefore carries
                // only strings.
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
                // A failure part way through keeps the approvers already appended.
                if (!is_exception(e)) throw;
            }
        }
        // The signing key comes from its own context lookup and is read even when no warrant is in
        // context.
        nb::object signing_key = fn::call(key_scope, {});
        if (!signing_key.is_none()) {
            try {
                nb::object build = host::import_from(ORVEX_STR("orvex_core"),
                                                     ORVEX_STR("py_build_approval_context_attestation"));
                nb::object pk = signing_key.attr(ORVEX_STR("public_key"));
                // The core builder receives the signing key, warrant id, tool, arguments and
                // public key, and must return exactly two items: the base64 canonical arguments
                // and the attestation.
                nb::object built = fn::call(build, {signing_key, warrant_id, tool_name, arguments, pk});
                std::vector<nb::object> pair = host::unpack(built, 2);
                args_b64 = pair[0];
                attestation = pair[1];
                // The holder key falls back to the signer's public key only when the warrant
                // supplied none.
                if (!host::truthy(holder_key_bytes)) holder_key_bytes = key_bytes(pk);
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
                nb::object err = host::caught();
                // A build failure is logged at debug level, and the request goes out without an
                // attestation or canonical arguments.
                host::log(m.attr(ORVEX_STR("logger")), "debug",
                          "Could not build approval context attestation: %s", {err});
            }
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;  // keeps what was gathered
    }
    // The tuple order is what client_resolve_approval indexes: [0] approvers, [1] threshold, [2]
    // holder key, [3] base64 arguments, [4] attestation.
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
            // A missing or falsy id becomes empty text.
            nb::object id = host::getattr_or(w, ORVEX_STR("id"), nb::str(""));
            wid = host::truthy(id) ? id : nb::object(nb::str(""));
            nb::object holder = holder_key_of(w);
            if (holder.is_valid()) holder_key = holder;
        }
        signing_key = fn::call(key_scope, {});
    } catch (nb::python_error &e) {
        // An ordinary error at any step keeps the values gathered before it.
        if (!is_exception(e)) throw;
    }
    return nb::make_tuple(wid, holder_key, signing_key);
}

// ---- approval resolution ---------------------------------------------------------------------

nb::object dashboard_base(const Module &m, nb::handle explicit_value) {
    // host::setting receives the explicit value, the ORVEX_DASHBOARD_URL name and the client
    // module's default dashboard URL, in that order.
    nb::object base =
        host::setting(explicit_value, "ORVEX_DASHBOARD_URL",
                      host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_DASHBOARD_URL")));
    // The result is made text and every trailing slash is stripped, so appending
    // "/approvals?request=" gives exactly one slash. A base ending in "//" loses both.
    return fn::call_method(host::str(base), ORVEX_STR("rstrip"), {ORVEX_STR("/")});
}

// The keyword arguments of resolve_toolport_approval by name: borrowed from the tuple that the
// run's frame keeps (so the collector sees them), in declaration order.
struct ResolutionArgs {
    // The field order must match the PyTuple_Pack call in the module init and the indices in the
    // constructor. kCount is the packed tuple's length.
    nb::handle api_key, warrant_id, tool, request_hash, holder_key, args_b64, attestation, approver_keys,
        threshold, base_url, dashboard_url, poll_interval, timeout, metadata;
    static constexpr Py_ssize_t kCount = 14;

    // PyTuple_GET_ITEM does no bounds check, so `packed` must be a tuple of at least kCount items,
    // as the module init builds it.
    explicit ResolutionArgs(nb::handle packed) {
        auto at = [&](Py_ssize_t i) { return nb::handle(PyTuple_GET_ITEM(packed.ptr(), i)); };
        api_key = at(0), warrant_id = at(1), tool = at(2), request_hash = at(3), holder_key = at(4);
        args_b64 = at(5), attestation = at(6), approver_keys = at(7), threshold = at(8), base_url = at(9);
        dashboard_url = at(10), poll_interval = at(11), timeout = at(12), metadata = at(13);
    }
};

// What the frame keeps across an await is its parameters (the arguments are read from `params`
// as borrowed handles) and coro::Locals, all seen by the collector; other values are made and
// dropped between two awaits (see coro.hpp).
Task find_and_poll(Module m, nb::object params, nb::object client, nb::object extract) {
    // The handles are borrowed from `params`, which the frame owns for the whole run, so they stay
    // valid across every await.
    const ResolutionArgs args(params);
    nb::handle tool = args.tool, request_hash = args.request_hash, approver_keys = args.approver_keys,
               dashboard_url = args.dashboard_url, poll_interval = args.poll_interval, timeout = args.timeout;
    // The frame is needed to register coro::Local values that must survive suspension.
    coro::Promise &frame = co_await coro::this_frame;
    coro::Local asyncio(frame, m.attr(ORVEX_STR("asyncio")));
    coro::Local logger(frame, m.attr(ORVEX_STR("logger")));
    coro::Local loop(frame, fn::call_method(asyncio, ORVEX_STR("get_running_loop")));
    // An absolute deadline on the loop clock, the start time plus the timeout. Example: loop time
    // 100.0 with timeout 300 gives 400.0. The probe phase below spends from it too.
    coro::Local deadline(frame, host::add(fn::call_method(loop, ORVEX_STR("time")), timeout));
    // Stays None until a request is created or found. The polling loop needs an id.
    coro::Local request_id(frame, none());

    // With inline approver keys the client creates the request itself. Without them it searches
    // for a request created elsewhere.
    if (host::truthy(approver_keys)) {
        host::log(logger, "debug", "Creating approval request from warrant inline rules for '%s'", {tool});
        nb::object created;
        try {
            nb::object creating = fn::call_method(
                client, ORVEX_STR("create_request"),
                {args.warrant_id, tool, request_hash, args.holder_key, args.args_b64, args.attestation,
                 approver_keys, args.threshold, args.metadata},
                ORVEX_NAMES("warrant_id", "tool", "request_hash", "holder_key", "args_canonical_cbor_b64",
                            "approval_context_attestation", "approver_keys", "threshold", "metadata"));
            created = co_await creating;
        } catch (nb::python_error &e) {
            nb::object err = host::caught();
            // Only the cloud client's own errors become a ToolportApprovalError, with their text
            // as reason and the original as cause. Any other error propagates unchanged.
            if (!host::isinstance(err, m.attr(ORVEX_STR("OrvexCloudError")))) host::raise(err);
            nb::object text =
                host::add(nb::str("Failed to create Toolport approval request: "), host::str(err));
            raise_approval(m, ORVEX_STR("ToolportApprovalError"), text, tool, Py_None, host::str(err), err);
        }
        // The created request's id. `created` must support subscripting by "id".
        request_id = created[ORVEX_STR("id")];
    } else {
        // The search gets its own window of 5 seconds of loop time, separate from the approval
        // timeout.
        coro::Local probe_deadline(frame,
                                   host::add(fn::call_method(loop, ORVEX_STR("time")), nb::float_(5.0)));
        // The hash is sent as hex text. Without a hash the search sends empty text.
        coro::Local hash_hex(frame, host::truthy(request_hash)
                                        ? fn::call_method(request_hash, ORVEX_STR("hex"))
                                        : nb::object(nb::str("")));
        // Ends at the first id found or after the 5-second window. Each round makes one listing
        // call and sleeps 1 second when nothing was found, giving about five rounds at most.
        while (host::less(fn::call_method(loop, ORVEX_STR("time")), probe_deadline) &&
               request_id.get().is_none()) {
            try {
                nb::object listing =
                    fn::call_method(client, ORVEX_STR("list_requests"), {args.warrant_id, tool, hash_hex},
                                    ORVEX_NAMES("warrant_id", "tool", "request_hash"));
                nb::object resp = co_await listing;
                // A response may list requests under "requests" or "items". The second key is read
                // only when the first is falsy.
                nb::object items = fn::call_method(resp, ORVEX_STR("get"), {ORVEX_STR("requests")});
                if (!host::truthy(items))
                    items = fn::call_method(resp, ORVEX_STR("get"), {ORVEX_STR("items")});
                if (host::truthy(items)) {
                    // The first listed request is taken, in the order the server returned them.
                    nb::object first = items[nb::int_(0)];
                    request_id = first[ORVEX_STR("id")];
                }
            } catch (nb::python_error &e) {
                // A failed listing is logged at debug level and retried until the window closes.
                // Interrupts still propagate.
                if (!is_exception(e)) throw;
                nb::object err = host::caught();
                host::log(logger, "debug", "Probe for externally-created request failed: %s", {err});
            }
            if (request_id.get().is_none()) {
                nb::object pause = fn::call_method(asyncio, ORVEX_STR("sleep"), {nb::float_(1.0)});
                co_await pause;
            }
        }
        // Nothing was found within the window, so the call fails with a ToolportApprovalError
        // whose request id is None.
        if (request_id.get().is_none()) {
            nb::object text = host::add(
                host::add(nb::str("Approval gate fired for '"), host::str(tool)),
                nb::str(
                    "' but no inline approver_keys are available and no externally-created approval request "
                    "was found. Ensure the warrant embeds RequiredApprovers (key=15) and MinApprovals "
                    "(key=16)."));
            raise_approval(m, ORVEX_STR("ToolportApprovalError"), text, tool, Py_None,
                           ORVEX_STR("no approval request found"));
        }
    }

    // The link is the stripped dashboard base, then "/approvals?request=", then the id as text.
    coro::Local approval_url(
        frame, host::add(host::add(dashboard_base(m, dashboard_url), nb::str("/approvals?request=")),
                         host::str(request_id)));
    host::log(logger, "info", "Toolport approval gate: waiting for '%s' - request %s - %s",
              {tool, request_id, approval_url});
    {
        nb::object banner =
            host::add(host::add(nb::str("\n*** APPROVE HERE: "), approval_url), nb::str(" ***\n"));
        // Printed through builtins.print with flush=True, so the reviewer's link reaches the
        // terminal at once as well as the log.
        nb::object print = host::import_module(ORVEX_STR("builtins")).attr(ORVEX_STR("print"));
        fn::call(print, {banner, Py_True}, ORVEX_NAMES("flush"));
    }

    // A tuple of both client error classes, so one isinstance test recognises either.
    coro::Local client_errors(frame, nb::make_tuple(m.attr(ORVEX_STR("ApprovalDeniedError")),
                                                    m.attr(ORVEX_STR("ApprovalExpiredError"))));
    for (;;) {
        try {
            // Each round fetches the request once. The status is compared in lower case, and a
            // missing status reads as empty text, which keeps polling.
            nb::object polling = fn::call_method(client, ORVEX_STR("get_request"), {request_id});
            nb::object data = co_await polling;
            nb::object status_value =
                fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("status"), nb::str("")});
            nb::object status = fn::call_method(host::str(status_value), ORVEX_STR("lower"));
            if (host::equals_text(status, ORVEX_STR("approved"))) {
                host::log(logger, "info", "Toolport approval granted for '%s' (request %s)",
                          {tool, request_id});
                // Approved: the fetched data goes through _extract_signed_approvals, and its
                // result ends the run.
                co_return fn::call(extract, {data});
            }
            // Both "denied" and "rejected" end in ToolportApprovalDenied.
            if (host::equals_text(status, ORVEX_STR("denied")) ||
                host::equals_text(status, ORVEX_STR("rejected"))) {
                nb::object reason = fn::call_method(data, ORVEX_STR("get"), {ORVEX_STR("denied_reason")});
                // When denied_reason is falsy, the reason falls back to the lower-cased status
                // itself.
                if (!host::truthy(reason)) reason = status;
                nb::object text = host::add(host::add(host::add(nb::str("Toolport tool '"), host::str(tool)),
                                                      nb::str("' approval denied: ")),
                                            host::str(reason));
                raise_approval(m, ORVEX_STR("ToolportApprovalDenied"), text, tool, request_id, reason);
            }
            // An expiry reported by the server raises ToolportApprovalTimeout with the status
            // "expired" as reason.
            if (host::equals_text(status, ORVEX_STR("expired"))) {
                nb::object text = host::add(
                    host::add(host::add(host::add(nb::str("Toolport approval request expired for tool '"),
                                                  host::str(tool)),
                                        nb::str("' (request ")),
                              host::str(request_id)),
                    nb::str(")"));
                raise_approval(m, ORVEX_STR("ToolportApprovalTimeout"), text, tool, request_id, status);
            }
        } catch (nb::python_error &e) {
            // The typed approval errors raised in the try block also arrive here. They are
            // re-raised as they are unless they are instances of the two client error classes.
            nb::object err = host::caught();
            if (!host::isinstance(err, client_errors)) host::raise(err);
            // A client denial becomes ToolportApprovalDenied with its text as reason. A client
            // expiry becomes ToolportApprovalError with reason "expired". Both keep the client
            // error as cause.
            bool denied = host::isinstance(err, m.attr(ORVEX_STR("ApprovalDeniedError")));
            raise_approval(m,
                           denied ? ORVEX_STR("ToolportApprovalDenied") : ORVEX_STR("ToolportApprovalError"),
                           host::str(err), tool, request_id,
                           denied ? host::str(err) : nb::borrow(ORVEX_STR("expired")), err);
        }
        nb::object pause;
        {
            // The remaining time is recomputed after every poll, so slow requests count against
            // the timeout.
            nb::object remaining = host::sub(deadline, fn::call_method(loop, ORVEX_STR("time")));
            // At or past the deadline the wait fails with ToolportApprovalTimeout, reason "timed
            // out". The message names the timeout and, when there is one, the link.
            if (host::less_equal(remaining, nb::int_(0))) {
                nb::object text =
                    host::add(host::add(host::add(host::add(nb::str("Timed out after "), host::str(timeout)),
                                                  nb::str("s waiting for cloud approval of '")),
                                        host::str(tool)),
                              nb::str("'. "));
                if (host::truthy(approval_url))
                    text = host::add(host::add(text, nb::str("Approve at: ")), approval_url);
                raise_approval(m, ORVEX_STR("ToolportApprovalTimeout"), text, tool, request_id,
                               ORVEX_STR("timed out"));
            }
            // Sleeps the shorter of the poll interval and the time left. Example: with interval 3
            // and 1.2 seconds left, it sleeps 1.2, polls once more, then finds no time left.
            nb::handle wait = host::less(remaining, poll_interval) ? nb::handle(remaining) : poll_interval;
            pause = fn::call_method(asyncio, ORVEX_STR("sleep"), {wait});
        }
        // Awaited outside the block, after `remaining` and the message temporaries have been
        // released.
        co_await pause;
    }
}

Task resolve_toolport_approval(Module m, nb::object params) {
    const ResolutionArgs args(params);
    // Both waits are checked before any client is created, so bad arguments fail without building
    // a network client.
    require_seconds(args.timeout, "timeout");
    require_seconds(args.poll_interval, "poll_interval");
    host::reject_nan(args.timeout, "timeout");
    host::reject_nan(args.poll_interval, "poll_interval");
    nb::object run;
    {
        // Held by the run's frame from here on, where the collector sees them.
        nb::object extract =
            host::import_from(ORVEX_STR("orvex_cloud.approval"), ORVEX_STR("_extract_signed_approvals"));
        // The API key is passed positionally and the base URL as a keyword.
        nb::object client = fn::call(m.attr(ORVEX_STR("AsyncOrvexCloudClient")),
                                     {args.api_key, args.base_url}, ORVEX_NAMES("base_url"));
        // find_and_poll receives `params` itself, so the argument tuple lives in its frame.
        // coro::close_after wraps that run together with the client it uses.
        run = coro::close_after(client, find_and_poll(m, params, client, extract),
                                "resolve_toolport_approval", "resolve_toolport_approval");
    }
    nb::object result = co_await run;
    co_return result;
}

// ---- the protocol client wrapper -------------------------------------------------------------

constexpr const char *kClientName = "CloudToolportApprovalClient";

// An attribute read that raises when the attribute is missing, used for the wrapper's own fields.
nb::object get(nb::handle self, nb::handle name) { return host::get_attr(self, name); }

// setattr, with a failing set surfacing as a Python error.
void set(nb::handle self, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

void client_init(const fn::Ctx &ctx, nb::handle self, nb::handle args, nb::handle api_key,
                 nb::handle base_url, nb::handle poll_interval, nb::handle approval_timeout,
                 nb::handle inject_warrant, nb::handle auto_report_schema, nb::handle dry_run,
                 nb::handle kwargs) {
    const Module &m = ctx.mod;
    // Both waits are checked before the core client is imported or built, so a bad value leaves no
    // inner client behind.
    require_seconds(poll_interval, "poll_interval");
    require_seconds(approval_timeout, "approval_timeout");
    nb::object core_client;
    try {
        // The core class is imported when an instance is made, not when the module loads, so the
        // module loads without the core library.
        core_client = host::import_from(ORVEX_STR("orvex.toolport"), ORVEX_STR("SecureToolportClient"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object err = host::caught();
        // Re-raised as an ImportError with an install hint, chained to the original error.
        host::raise_from(fn::call(nb::handle(PyExc_ImportError),
                                  {nb::str("orvex package is required. Install with: pip install orvex")}),
                         err);
    }
    nb::object mode = nb::borrow(dry_run);
    // dry_run None defers to observe_first_from_env. Any explicit value is taken by its
    // truthiness.
    if (mode.is_none()) mode = fn::call(m.attr(ORVEX_STR("observe_first_from_env")), {});
    bool observe = host::truthy(mode);
    set(self, ORVEX_STR("_dry_run"), nb::bool_(observe));
    if (observe)
        host::log(m.attr(ORVEX_STR("logger")), "info",
                  "orvex_cloud.toolport: observe-first (dry_run=True); set ORVEX_ENFORCEMENT=enforce to fail "
                  "closed");
    // A core client given as the first positional argument is wrapped but not owned, so __aenter__
    // and __aexit__ leave it alone. Otherwise every argument goes to a new core client, which the
    // wrapper owns.
    if (PyTuple_GET_SIZE(args.ptr()) > 0 && host::isinstance(PyTuple_GET_ITEM(args.ptr(), 0), core_client)) {
        set(self, ORVEX_STR("_inner"), PyTuple_GET_ITEM(args.ptr(), 0));
        set(self, ORVEX_STR("_owns_inner"), Py_False);
    } else {
        // Puts inject_warrant into the keywords for the core client's constructor.
        if (PyDict_SetDefault(kwargs.ptr(), ORVEX_STR("inject_warrant").ptr(), inject_warrant.ptr()) ==
            nullptr)
            throw nb::python_error();
        set(self, ORVEX_STR("_inner"), host::call(core_client, args, kwargs));
        set(self, ORVEX_STR("_owns_inner"), Py_True);
    }
    set(self, ORVEX_STR("_api_key"), host::setting(api_key, "ORVEX_API_KEY", nb::str("")));
    set(self, ORVEX_STR("_base_url"),
        host::setting(base_url, "ORVEX_CONTROL_PLANE_URL",
                      host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_BASE_URL"))));
    set(self, ORVEX_STR("_dashboard_url"), dashboard_base(m, nb::none()));
    set(self, ORVEX_STR("_poll_interval"), poll_interval);
    set(self, ORVEX_STR("_approval_timeout"), approval_timeout);
    set(self, ORVEX_STR("_auto_report_schema"), auto_report_schema);
}

Task client_aenter(Module m, nb::object self) {
    (void) m;
    // Only an owned inner client is entered here. A wrapped client is not.
    if (host::truthy(get(self, ORVEX_STR("_owns_inner")))) {
        nb::object entering = fn::call_method(get(self, ORVEX_STR("_inner")), ORVEX_STR("__aenter__"));
        co_await entering;
    }
    // Schema reporting runs after the inner client is entered, because it lists that client's
    // tools.
    if (host::truthy(get(self, ORVEX_STR("_auto_report_schema")))) {
        nb::object reporting = fn::call_method(self, ORVEX_STR("_report_schema_from_inner"));
        co_await reporting;
    }
    // Returns the wrapper itself, so `async with` binds the wrapper rather than the inner client.
    co_return self;
}

Task client_aexit(Module m, nb::object self, nb::object args) {
    (void) m;
    // The exception triple is forwarded unchanged. The inner __aexit__'s return value is
    // discarded, and None comes back.
    if (host::truthy(get(self, ORVEX_STR("_owns_inner")))) {
        nb::object exit = get(get(self, ORVEX_STR("_inner")), ORVEX_STR("__aexit__"));
        nb::object exiting = host::call(exit, args, nb::dict());
        co_await exiting;
    }
    co_return nb::none();
}

Task report_schema_from_inner(Module m, nb::object self) {
    nb::object logger = m.attr(ORVEX_STR("logger"));
    try {
        nb::object listing = fn::call_method(get(self, ORVEX_STR("_inner")), ORVEX_STR("list_tools"));
        nb::object tools_result = co_await listing;
        nb::list tools;
        // A result without `tools` counts as an empty list.
        nb::object listed = host::getattr_or(tools_result, ORVEX_STR("tools"), nb::list());
        // Each tool is made into plain data: model_dump() when offered, else the instance
        // __dict__, else the tool as it is.
        host::for_each(listed, [&](nb::handle t) {
            if (has_attr(t, ORVEX_STR("model_dump")))
                tools.append(fn::call_method(t, ORVEX_STR("model_dump")));
            else if (has_attr(t, ORVEX_STR("__dict__")))
                tools.append(t.attr(ORVEX_STR("__dict__")));
            else
                tools.append(t);
        });
        // No tools means nothing to report, so the cloud is not contacted.
        if (nb::len(tools) == 0) {
            host::log(logger, "debug", "auto_report_schema: no tools returned from inner client, skipping");
            co_return nb::none();
        }
        // report_schema is read from the module at call time, so a replacement bound there is the
        // one used.
        nb::object reporting =
            fn::call(m.attr(ORVEX_STR("report_schema")),
                     {tools, get(self, ORVEX_STR("_api_key")), get(self, ORVEX_STR("_base_url"))},
                     ORVEX_NAMES("api_key", "base_url"));
        nb::object result = co_await reporting;
        nb::object created =
            fn::call_method(result, ORVEX_STR("get"), {ORVEX_STR("templates_created"), nb::int_(0)});
        host::log(logger, "info", "auto_report_schema: created %d templates from %d tools",
                  {created, nb::int_(nb::len(tools))});
    } catch (nb::python_error &e) {
        // Any ordinary failure in listing or reporting is logged as a warning and does not stop
        // __aenter__.
        if (!is_exception(e)) throw;
        nb::object err = host::caught();
        host::log(logger, "warning", "auto_report_schema: failed to report schema - %s", {err});
    }
    co_return nb::none();
}

// obj.name(*positional, **kwargs) through vectorcall: no bound method, no argument tuple, and
// for the usual keywords of a tool call no keyword-name tuple either.
nb::object call_method_kw(nb::handle obj, nb::handle name, std::initializer_list<nb::handle> positional,
                          nb::handle kwargs) {
    // Up to 8 argument slots live on the stack, and more spill into a vector.
    constexpr size_t kInline = 8;
    const size_t nkw = static_cast<size_t>(PyDict_GET_SIZE(kwargs.ptr()));
    // Slot 0 holds the receiver, then the positionals, then the keyword values in dict order.
    // Example: 2 positionals and 1 keyword need 4 slots.
    const size_t total = 1 + positional.size() + nkw;
    PyObject *inline_args[kInline];
    std::vector<PyObject *> heap_args;
    PyObject **argv = inline_args;
    if (total > kInline) {
        heap_args.resize(total);
        argv = heap_args.data();
    }
    size_t n = 0;
    argv[n++] = obj.ptr();
    for (nb::handle p : positional) argv[n++] = p.ptr();
    nb::object kwnames;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // A single keyword whose key is the very object cached for "warrant_context" reuses the cached
    // names tuple. An equal but distinct key object takes the general path, which makes the same
    // call.
    if (nkw == 1 && PyDict_Next(kwargs.ptr(), &pos, &key, &value) &&
        key == ORVEX_STR("warrant_context").ptr()) {
        kwnames = nb::borrow(ORVEX_NAMES("warrant_context"));
        argv[n++] = value;
    } else if (nkw) {
        PyObject *names = PyTuple_New(static_cast<Py_ssize_t>(nkw));
        if (!names) throw nb::python_error();
        kwnames = nb::steal(names);
        pos = 0;
        Py_ssize_t i = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            // The names tuple takes new references to the keys, because PyTuple_SET_ITEM steals
            // one.
            PyTuple_SET_ITEM(names, i++, nb::borrow(key).release().ptr());
            argv[n++] = value;  // the dict holds it for the call
        }
    }
    PyObject *result =
        PyObject_VectorcallMethod(name.ptr(), argv, 1 + positional.size(), nkw ? kwnames.ptr() : nullptr);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// inner.call_tool(tool_name, arguments, approvals=approvals, **kwargs)
nb::object inner_call_with_approvals(nb::handle inner, nb::handle tool_name, nb::handle arguments,
                                     nb::handle approvals, nb::handle kwargs) {
    nb::object method = inner.attr(ORVEX_STR("call_tool"));
    // An "approvals" in kwargs would clash with the one added here. The TypeError copies Python's
    // wording for a repeated keyword.
    int dup = PyDict_Contains(kwargs.ptr(), ORVEX_STR("approvals").ptr());
    if (dup < 0) throw nb::python_error();
    if (dup) {
        nb::object qualname = host::getattr_or(method, ORVEX_STR("__qualname__"), nb::str("call_tool"));
        raise_text(PyExc_TypeError, nb::cast<std::string>(host::str(qualname)) +
                                        "() got multiple values for keyword argument 'approvals'");
    }
    nb::dict kw;
    // "approvals" goes in first and the caller's keywords are merged after it. The check above
    // keeps them from overwriting it.
    kw[ORVEX_STR("approvals")] = approvals;
    if (PyDict_Update(kw.ptr(), kwargs.ptr()) < 0) throw nb::python_error();
    return host::call(method, nb::make_tuple(tool_name, arguments), kw);
}

Task client_call_tool(Module m, nb::object self, nb::object tool_name, nb::object arguments,
                      nb::object kwargs) {
    // warrant_context defaults to False when the caller gave none. The dict is this call's own
    // **kwargs.
    if (PyDict_SetDefault(kwargs.ptr(), ORVEX_STR("warrant_context").ptr(), Py_False) == nullptr)
        throw nb::python_error();
    // Whole-tool gates are resolved before anything is sent. The check is read from the module, so
    // rebinding it there changes this path.
    nb::object gated = fn::call(m.attr(ORVEX_STR("_is_tool_unconditionally_gated")), {tool_name});
    if (host::truthy(gated)) {
        nb::object resolving = fn::call_method(self, ORVEX_STR("_resolve_approval"), {tool_name, arguments});
        nb::object approvals = co_await resolving;
        nb::object calling = inner_call_with_approvals(get(self, ORVEX_STR("_inner")), tool_name, arguments,
                                                       approvals, kwargs);
        nb::object result = co_await calling;
        co_return result;
    }
    // The exception is captured out of the handler, because co_await cannot appear inside a catch
    // block.
    Failure failure;
    try {
        nb::object calling = call_method_kw(get(self, ORVEX_STR("_inner")), ORVEX_STR("call_tool"),
                                            {tool_name, arguments}, kwargs);
        nb::object result = co_await calling;
        co_return result;
    } catch (nb::python_error &e) {
        // Only Exception subclasses reach the fallbacks below. Other errors propagate at once.
        if (!is_exception(e)) throw;
        failure.capture();
    }
    nb::handle exc = failure.exception();
    // In observe mode, a denial by the core library is logged and the call is retried once.
    if (host::truthy(get(self, ORVEX_STR("_dry_run"))) &&
        host::truthy(fn::call(m.attr(ORVEX_STR("_is_enforcement_denial")), {exc}))) {
        host::log(m.attr(ORVEX_STR("logger")), "info",
                  "orvex_cloud.toolport: observe-first allowing '%s' after %s", {tool_name, class_name(exc)});
        // The retry sends warrant_context=False even when the caller asked for something else.
        if (PyDict_SetItem(kwargs.ptr(), ORVEX_STR("warrant_context").ptr(), Py_False) < 0)
            throw nb::python_error();
        Failure retry_failure;
        try {
            nb::object calling = call_method_kw(get(self, ORVEX_STR("_inner")), ORVEX_STR("call_tool"),
                                                {tool_name, arguments}, kwargs);
            nb::object result = co_await calling;
            co_return result;
        } catch (...) {
            retry_failure.capture();
        }
        host::set_context(retry_failure.exception(), exc);  // raised while handling the denial
        retry_failure.rethrow();
    }
    // An error that is not an approval gate is rethrown as it was captured.
    if (!host::truthy(fn::call(m.attr(ORVEX_STR("_is_approval_gate_error")), {exc}))) failure.rethrow();
    // The caught error is passed as fallback_exc, so its warrant id and request hash can feed the
    // resolution.
    nb::object resolving = fn::call_method(self, ORVEX_STR("_resolve_approval"), {tool_name, arguments, exc},
                                           ORVEX_NAMES("fallback_exc"));
    nb::object approvals = co_await resolving;
    // A single retry with the approvals. A failure here propagates to the caller.
    nb::object calling =
        inner_call_with_approvals(get(self, ORVEX_STR("_inner")), tool_name, arguments, approvals, kwargs);
    nb::object result = co_await calling;
    co_return result;
}

Task client_resolve_approval(Module m, nb::object self, nb::object tool_name, nb::object arguments,
                             nb::object fallback_exc) {
    nb::object api_key = get(self, ORVEX_STR("_api_key"));
    // Without an API key nothing can be polled, so this fails before any context is read.
    if (!host::truthy(api_key))
        raise_approval(
            m, ORVEX_STR("ToolportApprovalError"),
            nb::str("ORVEX_API_KEY is required for cloud approval resolution. Set it in the environment "
                    "or pass api_key= to CloudToolportApprovalClient."),
            tool_name, Py_None, ORVEX_STR("ORVEX_API_KEY is not set"));
    nb::object exc_wid = nb::str(""), exc_tool = nb::str("");
    // The warrant id and tool come from the error first. The context's warrant id is read only
    // when the error gave none.
    if (!fallback_exc.is_none()) {
        std::vector<nb::object> meta =
            host::unpack(fn::call(m.attr(ORVEX_STR("_extract_warrant_meta_from_exc")), {fallback_exc}), 2);
        exc_wid = meta[0];
        exc_tool = meta[1];
    }
    nb::object wid = exc_wid;
    if (!host::truthy(wid)) {
        nb::object meta = fn::call(m.attr(ORVEX_STR("_extract_warrant_meta")), {});
        wid = meta[nb::int_(0)];
    }
    // A different tool name on the error is logged as a warning. The call's own tool name is the
    // one passed on.
    if (host::truthy(exc_tool) && host::not_equal(exc_tool, tool_name))
        host::log(m.attr(ORVEX_STR("logger")), "warning",
                  "approval gate tool mismatch: call_tool=%r exc.tool=%r; using call_tool value",
                  {tool_name, exc_tool});
    std::vector<nb::object> context = host::unpack(
        fn::call(m.attr(ORVEX_STR("_extract_approval_context")), {wid, tool_name, arguments}), 5);
    nb::object attestation = context[4];
    nb::object rh = empty_bytes();
    // A truthy request_hash in the attestation, read as hex text, is used first. Bad hex or a
    // value that str() cannot make hex leaves rh empty.
    if (is_mapping(attestation)) {
        nb::object att_hash = host::mapping_get(attestation, ORVEX_STR("request_hash"));
        if (host::truthy(att_hash)) {
            try {
                nb::object stored = attestation[ORVEX_STR("request_hash")];
                rh = host::bytes_fromhex(host::str(stored));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
    }
    // The hash carried by the error is the fallback. With neither source, empty bytes are passed
    // on.
    if (!host::truthy(rh) && !fallback_exc.is_none())
        rh = fn::call(m.attr(ORVEX_STR("_extract_request_hash")), {fallback_exc});
    // Context indices: [2] holder key, [3] base64 arguments, [0] approver keys, [1] threshold.
    // metadata keeps its default.
    nb::object resolving =
        fn::call(m.attr(ORVEX_STR("resolve_toolport_approval")),
                 {api_key, wid, tool_name, rh, context[2], context[3], attestation, context[0], context[1],
                  get(self, ORVEX_STR("_base_url")), get(self, ORVEX_STR("_dashboard_url")),
                  get(self, ORVEX_STR("_poll_interval")), get(self, ORVEX_STR("_approval_timeout"))},
                 ORVEX_NAMES("api_key", "warrant_id", "tool", "request_hash", "holder_key",
                             "args_canonical_cbor_b64", "approval_context_attestation", "approver_keys",
                             "threshold", "base_url", "dashboard_url", "poll_interval", "timeout"));
    nb::object result = co_await resolving;
    // A result that is not a list is wrapped in a one-item list, so inner.call_tool receives a
    // list of approvals.
    if (!PyList_Check(result.ptr())) {
        nb::list wrapped;
        wrapped.append(result);
        co_return wrapped;
    }
    co_return result;
}

// Delegation: only attributes the instance lacks reach here. `_inner` is read from the instance
// dictionary itself, so an instance made without its constructor (copy, unpickling) gets an
// AttributeError instead of looking `_inner` up through this very method without end.
nb::object delegate_getattr(nb::handle self, nb::handle name) {
    auto missing = [&]() -> nb::object {
        nb::object text = nb::str("'{}' object has no attribute '{}'").format(class_name(self), name);
        nb::object err = fn::call(nb::handle(PyExc_AttributeError), {text});
        host::raise(err);
    };
    // Non-text names and the two names this lookup itself reads fail at once, which keeps the
    // lookup from recursing into itself.
    if (!PyUnicode_Check(name.ptr()) || host::equals_text(name, ORVEX_STR("_inner")) ||
        host::equals_text(name, ORVEX_STR("__dict__")))
        return missing();
    // Reads the instance dictionary directly, not through attribute lookup, so this method is not
    // entered again.
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw nb::python_error();
    nb::object ns = nb::steal(dict);
    // Returns a borrowed reference, and null both when the key is absent and when the lookup
    // fails. PyErr_Occurred tells the two apart.
    PyObject *inner = PyDict_GetItemWithError(ns.ptr(), ORVEX_STR("_inner").ptr());
    if (!inner) {
        if (PyErr_Occurred()) throw nb::python_error();
        return missing();
    }
    // Taken as a strong reference before the lookup, since reading the attribute may run code that
    // changes the dictionary.
    nb::object held = nb::borrow(inner);
    return host::get_attr(held, name);
}

nb::object make_client_class(const Module &m) {
    classes::ClassDef def{
        kClientName,
        "Drop-in for the core library's protocol client that resolves approval gates through "
        "Orvex Cloud: whole-tool gates before the call is sent, other gates after the server "
        "answers -32002, then one retry with the signed approvals."};
    // Defaults: poll every 3 seconds, give up after 300, inject the warrant, no schema report.
    // dry_run None defers to the environment.
    def.methods.push_back(fn::method(
        "__init__", "Wrap an existing core client (args[0]) or create one from args and kwargs.",
        {"self", fn::var_args("args"), fn::opt("api_key"), fn::opt("base_url", nb::str("")),
         fn::opt("poll_interval", 3.0), fn::opt("approval_timeout", 300.0), fn::opt("inject_warrant", true),
         fn::opt("auto_report_schema", false), fn::opt("dry_run"), fn::var_kwargs("kwargs")},
        [](const fn::Ctx &ctx, nb::handle self, nb::handle args, nb::handle api_key, nb::handle base_url,
           nb::handle poll_interval, nb::handle approval_timeout, nb::handle inject_warrant,
           nb::handle auto_report_schema, nb::handle dry_run, nb::handle kwargs) {
            client_init(ctx, self, args, api_key, base_url, poll_interval, approval_timeout, inject_warrant,
                        auto_report_schema, dry_run, kwargs);
        }));
    def.methods.push_back(fn::method(
        "__aenter__", "Open an owned inner client; report schemas when asked.", {"self"},
        [](const fn::Ctx &ctx, nb::handle self) { return client_aenter(ctx.mod, nb::borrow(self)); }));
    def.methods.push_back(
        fn::method("__aexit__", "Close an owned inner client; never suppresses an exception.",
                   {"self", fn::var_args("args")}, [](const fn::Ctx &ctx, nb::handle self, nb::handle args) {
                       return client_aexit(ctx.mod, nb::borrow(self), nb::borrow(args));
                   }));
    def.methods.push_back(fn::method("_report_schema_from_inner",
                                     "Report the inner client's tools to Orvex Cloud; failures are logged.",
                                     {"self"}, [](const fn::Ctx &ctx, nb::handle self) {
                                         return report_schema_from_inner(ctx.mod, nb::borrow(self));
                                     }));
    def.methods.push_back(fn::method(
        "call_tool", "Call a tool, resolving its approval gate through Orvex Cloud when it has one.",
        {"self", "tool_name", "arguments", fn::var_kwargs("kwargs")},
        [](const fn::Ctx &ctx, nb::handle self, nb::handle tool_name, nb::handle arguments,
           nb::handle kwargs) {
            return client_call_tool(ctx.mod, nb::borrow(self), nb::borrow(tool_name), nb::borrow(arguments),
                                    nb::borrow(kwargs));
        }));
    def.methods.push_back(
        fn::method("_resolve_approval", "The signed approvals for one gated call, as a list.",
                   {"self", "tool_name", "arguments", fn::opt("fallback_exc")},
                   [](const fn::Ctx &ctx, nb::handle self, nb::handle tool_name, nb::handle arguments,
                      nb::handle fallback_exc) {
                       return client_resolve_approval(ctx.mod, nb::borrow(self), nb::borrow(tool_name),
                                                      nb::borrow(arguments), nb::borrow(fallback_exc));
                   }));
    def.methods.push_back(fn::method(
        "__getattr__", "Attributes the wrapper lacks are read from the core client.", {"self", "name"},
        [](nb::handle self, nb::handle name) { return delegate_getattr(self, name); }));
    nb::object cls = classes::make_class(m, def);
    // These five methods are marked as coroutine functions. __init__ and __getattr__ stay plain.
    for (const char *name :
         {"__aenter__", "__aexit__", "_report_schema_from_inner", "call_tool", "_resolve_approval"})
        fn::mark_coroutine_function(cls.attr(name));
    return cls;
}

// ---- the observe-first verifier --------------------------------------------------------------

nb::object verifier_verify(const Module &m, nb::handle self, nb::handle args, nb::handle kwargs) {
    // All arguments are forwarded unchanged to the wrapped verifier's verify.
    nb::object result = host::call(get(get(self, ORVEX_STR("_inner")), ORVEX_STR("verify")), args, kwargs);
    // An allowed result, or any result in enforce mode, is returned as the core verifier gave it.
    if (host::truthy(result.attr(ORVEX_STR("allowed")))) return result;
    if (!host::truthy(get(self, ORVEX_STR("_dry_run")))) return result;
    host::log(m.attr(ORVEX_STR("logger")), "info",
              "orvex_cloud.toolport: observe-first allowing '%s' after deny: %s",
              {host::getattr_or(result, ORVEX_STR("tool"), nb::str("unknown")),
               getattr_none(result, ORVEX_STR("denial_reason"))});
    // dataclasses.replace builds a copy with allowed=True, so the result must be a dataclass
    // instance. The denied result itself is left unchanged.
    nb::object replace = m.attr(ORVEX_STR("dataclasses")).attr(ORVEX_STR("replace"));
    return fn::call(replace, {result, Py_True}, ORVEX_NAMES("allowed"));
}

nb::object make_verifier_class(const Module &m) {
    classes::ClassDef def{
        "CloudToolportVerifier",
        "The core library's protocol verifier with observe-first behaviour: in observe mode a "
        "denied result (its receipt already emitted) comes back allowed, so the tool runs."};
    // `verifier` is stored without any type check, and dry_run can only be passed by keyword.
    def.methods.push_back(
        fn::method("__init__", "Wrap `verifier`; dry_run None lets the environment decide.",
                   {"self", "verifier", fn::kw_only, fn::opt("dry_run")},
                   [](const fn::Ctx &ctx, nb::handle self, nb::handle verifier, nb::handle dry_run) {
                       set(self, ORVEX_STR("_inner"), verifier);
                       // dry_run None asks observe_first_from_env. Any other value counts by its
                       // truthiness and is stored as a bool.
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

// ---- schema reports --------------------------------------------------------------------------

nb::object resolved_api_key(nb::handle api_key, const char *function) {
    // host::setting receives the explicit key, the ORVEX_API_KEY name and empty text. An empty
    // result raises RuntimeError naming the calling function.
    nb::object key = host::setting(api_key, "ORVEX_API_KEY", nb::str(""));
    if (!host::truthy(key))
        raise_text(PyExc_RuntimeError, std::string("ORVEX_API_KEY is required for ") + function +
                                           ". Set it in the environment or pass api_key= explicitly.");
    return key;
}

nb::object resolved_base(const Module &m, nb::handle base_url) {
    return host::setting(base_url, "ORVEX_CONTROL_PLANE_URL",
                         host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_BASE_URL")));
}

Task post_schema(Module m, nb::object client, nb::object source, nb::object schema_type,
                 nb::object server_url) {
    nb::object payload;
    // No server_url means this is a report_schema call, and the body is built here from `source`.
    if (!server_url.is_valid() || server_url.is_none()) {
        nb::dict body;
        // A list is sent as {"type": schema_type, "content": {"tools": list}} and a str as
        // {"type": schema_type, "url": str}. Anything else raises ValueError naming its type.
        if (PyList_Check(source.ptr())) {
            body[ORVEX_STR("type")] = schema_type;
            nb::dict content;
            content[ORVEX_STR("tools")] = source;
            body[ORVEX_STR("content")] = content;
        } else if (PyUnicode_Check(source.ptr())) {
            body[ORVEX_STR("type")] = schema_type;
            body[ORVEX_STR("url")] = source;
        } else {
            nb::object text = host::add(
                nb::str("server_url_or_tools must be a list of tool dicts or an HTTP/HTTPS URL string, got "),
                class_name(source));
            raise_obj(PyExc_ValueError, text);
        }
        payload = body;
    } else {
        payload = source;  // report_toolport_server built its body already
    }
    // Sent through the client's _send as a POST to "schemas", with the body as the json keyword.
    nb::object sending = fn::call_method(
        client, ORVEX_STR("_send"), {ORVEX_STR("POST"), ORVEX_STR("schemas"), payload}, ORVEX_NAMES("json"));
    nb::object resp = co_await sending;
    // The client module's response handler, bound at module init. Its result must offer .get.
    nb::object result = fn::call(m.attr(ORVEX_STR("_client_handle_response")), {resp});
    // templates_created counts as 0 when the answer lacks it.
    nb::object created =
        fn::call_method(result, ORVEX_STR("get"), {ORVEX_STR("templates_created"), nb::int_(0)});
    if (server_url.is_valid() && !server_url.is_none())
        host::log(m.attr(ORVEX_STR("logger")), "info", "report_toolport_server: created %d templates from %s",
                  {created, server_url});
    else
        host::log(m.attr(ORVEX_STR("logger")), "info", "report_schema: created %d templates", {created});
    co_return result;
}

Task report_schema(Module m, nb::object source, nb::object api_key, nb::object base_url,
                   nb::object schema_type) {
    // The key and base are resolved before any client exists, so a missing key raises without
    // creating a client.
    nb::object key = resolved_api_key(api_key, "report_schema");
    nb::object base = resolved_base(m, base_url);
    nb::object client =
        fn::call(m.attr(ORVEX_STR("AsyncOrvexCloudClient")), {key, base}, ORVEX_NAMES("base_url"));
    nb::object run = coro::close_after(client, post_schema(m, client, source, schema_type, nb::none()),
                                       "report_schema", "report_schema");
    nb::object result = co_await run;
    co_return result;
}

Task report_toolport_server(Module m, nb::object server_url, nb::object api_key, nb::object base_url,
                            nb::object auth, nb::object dry_run, nb::object filter, nb::object combine_as) {
    // Only text is accepted, and this is checked before the API key is resolved.
    if (!PyUnicode_Check(server_url.ptr())) {
        nb::object text =
            host::add(nb::str("server_url must be an HTTP/HTTPS URL string, got "), class_name(server_url));
        raise_obj(PyExc_ValueError, text);
    }
    nb::object key = resolved_api_key(api_key, "report_toolport_server");
    nb::object base = resolved_base(m, base_url);
    nb::dict body;
    body[ORVEX_STR("type")] = nb::str("toolport_server");
    body[ORVEX_STR("url")] = server_url;
    // Optional fields are added only when truthy, so dry_run=False, an empty filter and a None
    // auth are left out of the body.
    if (host::truthy(auth)) body[ORVEX_STR("auth")] = auth;
    if (host::truthy(dry_run)) body[ORVEX_STR("dry_run")] = nb::bool_(true);
    if (host::truthy(filter)) body[ORVEX_STR("filter")] = filter;
    if (host::truthy(combine_as)) body[ORVEX_STR("combine_as")] = combine_as;
    nb::object client =
        fn::call(m.attr(ORVEX_STR("AsyncOrvexCloudClient")), {key, base}, ORVEX_NAMES("base_url"));
    // The finished body goes in as `source` with server_url set, which post_schema sends
    // unchanged.
    nb::object run = coro::close_after(client, post_schema(m, client, body, nb::none(), server_url),
                                       "report_toolport_server", "report_toolport_server");
    nb::object result = co_await run;
    co_return result;
}

}  // namespace

NB_MODULE(toolport, m) {
    m.doc() =
        "Model Context Protocol integration: the warrant's approval-gate extension, classification of "
        "denials, approval resolution through Orvex Cloud with a console link, the approval-resolving "
        "client, the observe-first server verifier and tool-schema reporting.\n\n"
        "The CBOR readers accept only the subset the extension uses (no tags, no indefinite lengths), "
        "read at most 1024 items per container and 32 levels of nesting, and never read past the "
        "buffer.";
    // These modules are bound as module attributes, and the functions above read them from there
    // through m.attr.
    for (const char *name : {"asyncio", "dataclasses", "logging", "os"})
        m.attr(name) = host::import_module(name);
    m.attr(ORVEX_STR("logger")) = m.attr(ORVEX_STR("logging")).attr(ORVEX_STR("getLogger"))(kModule);
    m.attr(ORVEX_STR("AsyncOrvexCloudClient")) =
        host::import_from("orvex_cloud.client", "AsyncOrvexCloudClient");
    m.attr(ORVEX_STR("_client_handle_response")) =
        host::import_from("orvex_cloud.client", "_handle_response");
    // The error classes are bound once at import. raise_approval and the poll loop look them up by
    // name on the module.
    for (const char *name :
         {"ApprovalDeniedError", "ApprovalExpiredError", "OrvexCloudError", "ToolportApprovalError",
          "ToolportApprovalDenied", "ToolportApprovalTimeout"})
        m.attr(name) = host::import_from("orvex_cloud.exceptions", name);
    m.attr(ORVEX_STR("observe_first_from_env")) =
        host::import_from("orvex_cloud.enforcement", "observe_first_from_env");
    host::import_module("orvex_cloud.approval");  // resolution hands approved results to it
    // Exposes the CBOR reader's per-container item cap to Python.
    m.attr(ORVEX_STR("_CBOR_MAX_ITEMS")) = nb::int_(cbor::kMaxItems);
    // Read once here, as the default for resolve_toolport_approval's base_url.
    nb::object default_base_url =
        host::import_from(ORVEX_STR("orvex_cloud.client"), ORVEX_STR("DEFAULT_BASE_URL"));

    fn::def(m, "_cbor_whole_tool_gate_keys",
            "Tool names whose approval gate in the CBOR extension is unconditional (\"args\" is null). "
            "Raises ValueError for malformed input.",
            {"data"}, [](nb::handle data) { return gate_keys_of(data); });
    // Names _cbor_whole_tool_gate_keys as the module's own function, so raw_gates_tool can tell
    // whether it has been rebound. The shared pointer is captured by the lambda below.
    auto own = std::make_shared<Helpers>(std::initializer_list<const char *>{"_cbor_whole_tool_gate_keys"});
    fn::def(m, "_is_tool_unconditionally_gated",
            "Whether the warrant of the current context gates `tool_name` as a whole; False on any error.",
            {"tool_name"}, [own](const fn::Ctx &ctx, nb::handle tool_name) {
                return nb::bool_(is_tool_unconditionally_gated(ctx.mod, *own, tool_name));
            });
    fn::def(m, "_cbor_map_text_keys", "The text keys of a top-level CBOR map, every value skipped (lenient).",
            {"data"}, [](nb::handle data) { return map_text_keys_of(data); });

    fn::def(m, "_extract_request_hash", "The 32-byte request hash an error carries, or empty bytes.", {"exc"},
            [](nb::handle exc) { return extract_request_hash(exc); });
    fn::def(m, "_extract_warrant_meta_from_exc", "(warrant id, tool name) an error carries, or (\"\", \"\").",
            {"exc"}, [](nb::handle exc) { return extract_warrant_meta_from_exc(exc); });
    fn::def(m, "_is_enforcement_denial", "Whether the error is an authorization denial of the core library.",
            {"exc"}, [](nb::handle exc) { return nb::bool_(is_enforcement_denial(exc)); });
    fn::def(m, "_is_approval_gate_error", "Whether the error means the call needs an approval first.",
            {"exc"}, [](nb::handle exc) { return nb::bool_(is_approval_gate_error(exc)); });
    fn::def(m, "_extract_approval_context",
            "(approver keys, threshold, holder key, canonical arguments base64, attestation) for a call.",
            {"warrant_id", "tool_name", "arguments"},
            [](const fn::Ctx &ctx, nb::handle warrant_id, nb::handle tool_name, nb::handle arguments) {
                return extract_approval_context(ctx.mod, warrant_id, tool_name, arguments);
            });
    fn::def(m, "_extract_warrant_meta", "(warrant id, holder key, signing key) of the current context.", {},
            []() { return extract_warrant_meta(); });

    fn::def_async(
        m, "resolve_toolport_approval",
        "Find or create the cloud approval request for a gated tool call, print the dashboard link, "
        "wait for the decision and return the signed approval(s).",
        {fn::kw_only, "api_key", "warrant_id", "tool", "request_hash", fn::opt("holder_key", empty_bytes()),
         fn::opt("args_canonical_cbor_b64", nb::str("")), fn::opt("approval_context_attestation"),
         fn::opt("approver_keys"), fn::opt("threshold"), fn::opt("base_url", default_base_url),
         fn::opt("dashboard_url", nb::str("")), fn::opt("poll_interval", 3.0), fn::opt("timeout", 300.0),
         fn::opt("metadata")},
        [](const fn::Ctx &ctx, nb::handle api_key, nb::handle warrant_id, nb::handle tool,
           nb::handle request_hash, nb::handle holder_key, nb::handle args_b64, nb::handle attestation,
           nb::handle approver_keys, nb::handle threshold, nb::handle base_url, nb::handle dashboard_url,
           nb::handle poll_interval, nb::handle timeout, nb::handle metadata) {
            // Packs the 14 arguments in ResolutionArgs order into one tuple that the run's frame
            // owns. PyTuple_Pack takes its own references.
            PyObject *packed = PyTuple_Pack(
                ResolutionArgs::kCount, api_key.ptr(), warrant_id.ptr(), tool.ptr(), request_hash.ptr(),
                holder_key.ptr(), args_b64.ptr(), attestation.ptr(), approver_keys.ptr(), threshold.ptr(),
                base_url.ptr(), dashboard_url.ptr(), poll_interval.ptr(), timeout.ptr(), metadata.ptr());
            if (!packed) throw nb::python_error();
            return resolve_toolport_approval(ctx.mod, nb::steal(packed));
        });

    nb::object client_cls = make_client_class(Module(m));
    m.attr(ORVEX_STR(kClientName)) = client_cls;
    // The wrapper is also bound under the core client's class name, so code importing
    // SecureToolportClient from this module gets the wrapper.
    m.attr(ORVEX_STR("SecureToolportClient")) = client_cls;
    fn::def(m, "with_cloud_approval",
            "Wrap an existing core protocol client (not owned) with cloud approval.",
            {"client", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")),
             fn::opt("poll_interval", 3.0), fn::opt("approval_timeout", 300.0)},
            [](const fn::Ctx &ctx, nb::handle client, nb::handle api_key, nb::handle base_url,
               nb::handle poll_interval, nb::handle approval_timeout) {
                // The client is passed positionally as the first argument, so __init__ wraps it
                // without owning it.
                return fn::call(ctx.mod.attr(ORVEX_STR(kClientName)),
                                {client, api_key, base_url, poll_interval, approval_timeout},
                                ORVEX_NAMES("api_key", "base_url", "poll_interval", "approval_timeout"));
            });
    m.attr(ORVEX_STR("CloudToolportVerifier")) = make_verifier_class(Module(m));

    fn::def_async(m, "report_schema", "Post a tool list, or the URL of a schema document, to /v1/schemas.",
                  {"server_url_or_tools", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")),
                   fn::opt("schema_type", nb::str("toolport"))},
                  [](const fn::Ctx &ctx, nb::handle source, nb::handle api_key, nb::handle base_url,
                     nb::handle schema_type) {
                      return report_schema(ctx.mod, nb::borrow(source), nb::borrow(api_key),
                                           nb::borrow(base_url), nb::borrow(schema_type));
                  });
    fn::def_async(m, "report_toolport_server",
                  "Ask Orvex Cloud to connect to a live protocol server and ingest every tool it lists.",
                  {"server_url", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")),
                   fn::opt("auth"), fn::opt("dry_run", false), fn::opt("filter"), fn::opt("combine_as")},
                  [](const fn::Ctx &ctx, nb::handle server_url, nb::handle api_key, nb::handle base_url,
                     nb::handle auth, nb::handle dry_run, nb::handle filter, nb::handle combine_as) {
                      return report_toolport_server(
                          ctx.mod, nb::borrow(server_url), nb::borrow(api_key), nb::borrow(base_url),
                          nb::borrow(auth), nb::borrow(dry_run), nb::borrow(filter), nb::borrow(combine_as));
                  });
    fn::def(m, "report_schema_sync", "Blocking report_schema (runs its own event loop).",
            {"server_url_or_tools", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")),
             fn::opt("schema_type", nb::str("toolport"))},
            [](const fn::Ctx &ctx, nb::handle source, nb::handle api_key, nb::handle base_url,
               nb::handle schema_type) {
                nb::object work = fn::call(ctx.mod.attr(ORVEX_STR("report_schema")),
                                           {source, api_key, base_url, schema_type},
                                           ORVEX_NAMES("api_key", "base_url", "schema_type"));
                // asyncio.run creates a new event loop, so these functions raise RuntimeError when
                // called from inside a running loop.
                return fn::call_method(ctx.mod.attr(ORVEX_STR("asyncio")), ORVEX_STR("run"), {work});
            });
    fn::def(m, "report_toolport_server_sync", "Blocking report_toolport_server (runs its own event loop).",
            {"server_url", fn::kw_only, fn::opt("api_key"), fn::opt("base_url", nb::str("")), fn::opt("auth"),
             fn::opt("dry_run", false), fn::opt("filter"), fn::opt("combine_as")},
            [](const fn::Ctx &ctx, nb::handle server_url, nb::handle api_key, nb::handle base_url,
               nb::handle auth, nb::handle dry_run, nb::handle filter, nb::handle combine_as) {
                nb::object work =
                    fn::call(ctx.mod.attr(ORVEX_STR("report_toolport_server")),
                             {server_url, api_key, base_url, auth, dry_run, filter, combine_as},
                             ORVEX_NAMES("api_key", "base_url", "auth", "dry_run", "filter", "combine_as"));
                return fn::call_method(ctx.mod.attr(ORVEX_STR("asyncio")), ORVEX_STR("run"), {work});
            });
    // Runs after every module function is defined, so the function named in `own` exists when it
    // is recorded.
    own->remember(Module(m));
}
