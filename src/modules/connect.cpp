// orvex_cloud.connect: Quick Connect bootstrap and diagnostics. Decodes a Quick Connect token
// into a ConnectConfig, writes its settings into the process environment, claims the agent the
// token binds, checks the whole set-up with doctor() and hands out a ready Cloud API client with
// connect(). Everything is synchronous and runs on the caller's thread.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "calls.hpp"
#include "function.hpp"
#include "host.hpp"
#include "records.hpp"

namespace nb = nanobind;
namespace host = orvex::host;
using host::Module;
namespace fn = orvex::fn;

namespace {

// Logger name; NB_MODULE passes it to logging.getLogger, so every log line of this module goes
// through that one logger.
constexpr const char *kModule = "orvex_cloud.connect";
// 65536 characters, counted in code points by PyUnicode_GetLength; parse_connect_token refuses
// anything longer before it looks at the prefix or decodes anything.
constexpr Py_ssize_t kMaxTokenLength = 64 * 1024;
// Values shorter than this are not masked literally in doctor()'s messages: masking a two-letter
// test key would garble every word that contains it, and no real credential is that short.
constexpr Py_ssize_t kMinMaskedLength = 8;
// Remediation for the second "config" error doctor() adds when applying the environment or
// building the client fails; listed in fixed_text, so scrub_checks leaves it alone.
constexpr const char *kUnusableConfig =
    "Check ORVEX_CONTROL_PLANE_URL and ORVEX_API_KEY, or generate a fresh Quick Connect token in Orvex "
    "Cloud.";

// Raised by parse_connect_token when endpoint or api_key is falsy, and by
// connect_config_from_token when the endpoint is nothing but slashes.
constexpr const char *kIncomplete = "incomplete connect token: endpoint and api_key are required";
// Remediation of the "config" error resolve_doctor_config adds when a token cannot be turned into
// a configuration.
constexpr const char *kFreshToken = "Generate a fresh Quick Connect token in Orvex Cloud.";
// Remediation of the "cloud_reachable" error from probe_health, whatever made health() fail.
constexpr const char *kHealthRemediation =
    "Check ORVEX_CONTROL_PLANE_URL, network egress, TLS interception, and DNS.";
// Passed to add_access_failure as the fallback remediation, used only when an AuthenticationError
// from get_tenant carries no remediation of its own.
constexpr const char *kTenantFallback =
    "Admin credentials can read tenant details; runtime credentials may not need this.";
// Same role as kTenantFallback, for the list_policies probe.
constexpr const char *kPolicyFallback =
    "Grant approval policy read/admin permissions only if this runtime needs to discover Cloud "
    "policies.";
// Warning message of the "agent_claim" check when the config is in agent mode but neither the
// argument nor the environment yields a key.
constexpr const char *kNoPublicKey =
    "Quick Connect token includes an agent binding, but no public key was available.";
// Remediation paired with kNoPublicKey; it names the three variables resolve_public_key_hex reads,
// in the order it reads them.
constexpr const char *kNoPublicKeyRemediation =
    "Pass public_key_hex=, set ORVEX_AGENT_PUBLIC_KEY, or set ORVEX_SIGNING_KEY/ORVEX_ISSUER_KEY.";
// Warning of the "agent_claim" check when a key exists but doctor() was called with a falsy claim,
// which is how connect(verify=True) always calls it.
constexpr const char *kClaimOff = "Agent claim is ready but was not submitted because claim=False.";
// Remediation paired with kClaimOff.
constexpr const char *kClaimOffRemediation =
    "Call doctor(..., claim=True) or connect(..., public_key_hex=...) when you are ready to claim "
    "the agent.";
// Logged at info level by connect() when the token binds an agent but no public key was found;
// connect() then goes on without claiming.
constexpr const char *kSkipClaim =
    "connect token includes agent binding but no public key provided - skip claim (set "
    "public_key_hex= or ORVEX_SIGNING_KEY)";

// ---- small helpers -------------------------------------------------------------------------

// The module's functions that its other functions call.
enum class Own {
    // Each value is the index of the matching name in ConnectModule's name list; the two orders
    // must agree entry by entry, so a new function goes in at the same position in both.
    parse_connect_token,
    connect_config_from_token,
    apply_connect_config,
    claim_agent,
    claim_or_already_active,
    already_claimed,
    resolve_public_key_hex,
    doctor,
    resolve_doctor_config,
    probe_health,
    probe_tenant,
    probe_approval_policies,
    probe_agent_claim,
    report,
    // Not a function: it equals the number of names in ConnectModule's list (14).
    count
};
// The records this module makes, by position while the module's classes are the ones it loaded.
struct Records {
    // Each builder pairs a model class with its field names in positional order; the value lists
    // passed to make() follow that order. resolve_doctor_config passes only the first two config
    // values.
    orvex::records::Builder config, check, report;
    // Reads the classes from module attributes, so it can only be built after NB_MODULE has
    // imported ConnectConfig, BootstrapCheck and BootstrapReport.
    explicit Records(nb::handle module)
        : config(module.attr("ConnectConfig"), {"api_base_url", "api_key", "agent_id", "registration_token"}),
          check(module.attr("BootstrapCheck"), {"name", "status", "message", "remediation", "raw"}),
          report(module.attr("BootstrapReport"), {"ok", "config", "checks", "claimed_agent"}) {}
};

// The module as its functions see it, with the functions it was loaded with (fn::OwnFunctions):
// a function calls another through the module attribute, as Python code would, and runs its
// C++ body directly while the attribute still holds it (also sparing a C++ exception per error).
class ConnectModule : public Module {
public:
    // The Python names keep their leading underscore while the enum drops it. Both members are
    // shared_ptr, so every lambda that captures a copy of this object by value shares one
    // OwnFunctions and one Records.
    explicit ConnectModule(nb::handle module)
        : Module(module),
          own_(std::make_shared<fn::OwnFunctions>(std::initializer_list<const char *>{
              "parse_connect_token", "connect_config_from_token", "apply_connect_config", "claim_agent",
              "_claim_or_already_active", "_already_claimed", "_resolve_public_key_hex", "doctor",
              "_resolve_doctor_config", "_probe_health", "_probe_tenant", "_probe_approval_policies",
              "_probe_agent_claim", "_report"})),
          records_(std::make_shared<const Records>(module)) {}

    // The reference lives as long as any copy of this ConnectModule, since the Records are shared.
    const Records &records() const { return *records_; }

    // Call once all functions are defined.
    void remember_originals() const { own_->remember(*this); }

    // Callers test the result's own flag: when set they run the C++ body here, otherwise they call
    // the replacement object in its fn member, so a Python-level rebinding of a module function
    // takes effect.
    fn::OwnFunctions::Function function(Own which) const {
        return own_->get(*this, static_cast<size_t>(which));
    }

private:
    // Filled by remember_originals; it answers which of the 14 names still hold the functions
    // defined in NB_MODULE.
    std::shared_ptr<fn::OwnFunctions> own_;
    // Constant after construction; shared by every copy of the module object.
    std::shared_ptr<const Records> records_;
};

// type(obj).__name__, as the host's own messages name a type.
std::string type_label(nb::handle obj) {
    // Used only to build error messages, for example "not int" for an int argument.
    return nb::cast<std::string>(nb::handle((PyObject *) Py_TYPE(obj.ptr())).attr("__name__"));
}

// Arguments documented as optional text: anything else is a caller's mistake, reported before
// any side effect.
void require_text_or_none(nb::handle value, const char *function, const char *name) {
    // PyUnicode_Check also accepts str subclasses. A rejected value gives, for example, "doctor()
    // argument 'token' must be str or None, not int".
    if (value.is_none() || PyUnicode_Check(value.ptr())) return;
    host::raise_new(PyExc_TypeError, std::string(function) + "() argument '" + name +
                                         "' must be str or None, not " + type_label(value));
}

// Attribute lookup on any object; the name is passed as a Python string handle.
nb::object attr(nb::handle obj, nb::handle name) { return host::get_attr(obj, name); }

// Looked up through the module's os attribute on every call, so a replaced m.os or os.environ is
// seen at once.
nb::object environ(const ConnectModule &m) { return attr(m.attr(ORVEX_STR("os")), ORVEX_STR("environ")); }

// os.environ.get(name, fallback); callers pass "" as the fallback wherever an unset variable must
// read as falsy.
nb::object env_get(const ConnectModule &m, nb::handle name, nb::handle fallback) {
    return host::environ_get(environ(m), name, fallback);
}

// The one empty string every default and comparison in this module uses.
nb::handle empty_text() { return ORVEX_STR(""); }

// Strips every trailing slash: "a/b//" becomes "a/b", and "///" becomes "", which callers then
// treat as missing.
nb::object rstrip_slashes(nb::handle text) {
    return fn::call_method(text, ORVEX_STR("rstrip"), {ORVEX_STR("/")});
}

// f"{prefix}{value}{suffix}": the value formatted as an f-string formats it.
nb::object format_between(nb::handle prefix, nb::handle value, nb::handle suffix) {
    // An empty format spec makes PyObject_Format equal to format(value, ""), which is what an
    // f-string does. Each new reference is stolen at once, so a later failure releases the earlier
    // ones. Example: "Claimed agent ", 42, "." gives "Claimed agent 42.".
    PyObject *formatted = PyObject_Format(value.ptr(), empty_text().ptr());
    if (!formatted) throw nb::python_error();
    nb::object text = nb::steal(formatted);
    PyObject *parts = PyTuple_Pack(3, prefix.ptr(), text.ptr(), suffix.ptr());
    if (!parts) throw nb::python_error();
    nb::object pieces = nb::steal(parts);
    PyObject *joined = PyUnicode_Join(empty_text().ptr(), pieces.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

// `raise <cls>(prefix + str(cause)) from cause`
[[noreturn]] void raise_wrapped(const ConnectModule &m, const char *prefix, nb::handle cause) {
    // The message is prefix + str(cause), for example "invalid connect token encoding: " followed
    // by the decoder's own text.
    nb::object message = host::add(nb::str(prefix), host::str(cause));
    // Builds OrvexCloudError(message) from the module attribute and raises it with cause as its
    // __cause__.
    host::raise_from(fn::call(m.attr(ORVEX_STR("OrvexCloudError")), {message}), cause);
}

void put(nb::handle dict, nb::handle key, nb::handle value) {
    // PyDict_SetItem keeps its own references to key and value; an unhashable key raises here.
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// The error a try_invoke / try_call_method left pending, when it is an instance of `type` (the
// name of a module attribute, or a host class); any other error propagates unchanged. Expected
// failures (a refused request) are handled this way, without the cost of a C++ exception.
nb::object take_error(const ConnectModule &m, nb::handle type_name) {
    // Clears the pending error and takes ownership of it; this must run right after the try_* call
    // that failed.
    nb::object exc = host::fetch_error();
    nb::object type = m.attr(type_name);
    // A non-matching error is raised again unchanged, so only the expected kind ever reaches the
    // caller.
    if (!PyErr_GivenExceptionMatches(exc.ptr(), type.ptr())) host::raise(exc);
    return exc;
}

// Same rule, with the class given directly instead of by attribute name.
nb::object take_error(nb::handle type) {
    nb::object exc = host::fetch_error();
    if (!PyErr_GivenExceptionMatches(exc.ptr(), type.ptr())) host::raise(exc);
    return exc;
}

// The error a try_* call left pending when it is an ordinary one (an Exception); anything else
// (KeyboardInterrupt, SystemExit) propagates unchanged.
nb::object take_exception() { return take_error(nb::handle(PyExc_Exception)); }

// "TypeName: text" for an error that no check expects (a bug, or a value the client cannot send),
// so the report still says what went wrong.
nb::object unexpected_text(nb::handle exc) {
    // The exception's own class name, for example "ValueError: bad value".
    nb::object name = attr(nb::handle((PyObject *) Py_TYPE(exc.ptr())), ORVEX_STR("__name__"));
    return host::add(host::add(name, ORVEX_STR(": ")), host::str(exc));
}

// checks.append(item); a plain list is appended to directly.
void append(nb::handle checks, nb::handle item) {
    // The exact-list fast path; a list subclass goes through its append method, so an override
    // still runs.
    if (PyList_CheckExact(checks.ptr())) {
        if (PyList_Append(checks.ptr(), item.ptr()) < 0) throw nb::python_error();
        return;
    }
    fn::call_method(checks, ORVEX_STR("append"), {item});
}

// BootstrapCheck(name, status, message, remediation[, raw=raw]) appended to `checks`; without
// `raw` the record's own default (a new empty mapping) applies.
void add_check(const ConnectModule &m, nb::handle checks, nb::handle name, nb::handle status,
               nb::handle message, nb::handle remediation, nb::handle raw = nb::handle()) {
    // The class is read on every call, so a replaced BootstrapCheck is honoured.
    nb::object cls = m.attr(ORVEX_STR("BootstrapCheck"));
    const auto &make = m.records().check;
    nb::object check;
    // The builder is used only while the attribute still holds the class it was made with; a
    // replaced class is called normally, with raw passed by keyword.
    if (make.original(cls))
        check = raw.is_valid() ? make.make(cls, {name, status, message, remediation, raw})
                               : make.make(cls, {name, status, message, remediation});
    else
        check = raw.is_valid() ? fn::call(cls, {name, status, message, remediation, raw}, ORVEX_NAMES("raw"))
                               : fn::call(cls, {name, status, message, remediation});
    append(checks, check);
}

// An error's body for a check's raw field: the body when it is non-empty, else a new mapping.
nb::object body_or_empty(nb::handle exc) {
    // Callers pass only OrvexCloudError instances here.
    nb::object body = attr(exc, ORVEX_STR("body"));
    // None, an empty dict and "" all fall through to a fresh dict, so each check gets its own
    // mapping.
    if (host::truthy(body)) return body;
    return nb::dict();
}

// cls(api_key, base_url=base_url) for a configuration's client.
nb::object new_client(const ConnectModule &m, nb::handle cls_name, nb::handle config) {
    // Builds, for example, OrvexCloudClient(config.api_key, base_url=config.api_base_url), looking
    // the class up by module attribute.
    nb::object cls = m.attr(cls_name);
    nb::object api_key = attr(config, ORVEX_STR("api_key"));
    nb::object base_url = attr(config, ORVEX_STR("api_base_url"));
    return fn::call(cls, {api_key, base_url}, ORVEX_NAMES("base_url"));
}

// ---- tokens and configuration --------------------------------------------------------------

// A decoding error keeps what it decoded (UnicodeDecodeError.object, JSONDecodeError.doc), and
// that is the token's payload, API key included. The error chained to the parser's own carries
// the same text and positions over a copy whose every other character is masked.
nb::object masked_decode_error(nb::handle exc) {
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_UnicodeDecodeError)) {
        nb::object encoding = attr(exc, ORVEX_STR("encoding"));
        nb::object object = attr(exc, ORVEX_STR("object"));
        nb::object start = attr(exc, ORVEX_STR("start"));
        nb::object end = attr(exc, ORVEX_STR("end"));
        nb::object reason = attr(exc, ORVEX_STR("reason"));
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(object.ptr(), &data, &size) < 0) throw nb::python_error();
        Py_ssize_t from = PyLong_AsSsize_t(start.ptr()), to = PyLong_AsSsize_t(end.ptr());
        if (PyErr_Occurred()) throw nb::python_error();
        std::string masked(static_cast<size_t>(size), '?');
        for (Py_ssize_t i = std::max<Py_ssize_t>(from, 0); i < std::min(to, size); ++i)
            masked[static_cast<size_t>(i)] = data[i];  // the bytes the message names
        nb::object copy = nb::steal(PyBytes_FromStringAndSize(masked.data(), size));
        if (!copy.is_valid()) throw nb::python_error();
        // Rebuilt with the same encoding, positions and reason, so str() of the copy reads exactly
        // like the original.
        return fn::call(nb::handle(PyExc_UnicodeDecodeError), {encoding, copy, start, end, reason});
    }
    // JSONDecodeError is compared by class from the json module.
    nb::object json_error = attr(host::import_module(ORVEX_STR("json")), ORVEX_STR("JSONDecodeError"));
    if (PyErr_GivenExceptionMatches(exc.ptr(), json_error.ptr())) {
        nb::object doc = attr(exc, ORVEX_STR("doc"));
        // Without a str document there is nothing to mask, and the original is returned.
        if (!PyUnicode_Check(doc.ptr())) return nb::borrow(exc);
        // Line breaks stay, so the line and column of the message stay too.
        Py_ssize_t length = PyUnicode_GetLength(doc.ptr());
        if (length < 0) throw nb::python_error();
        std::string masked;
        masked.reserve(static_cast<size_t>(length));
        for (Py_ssize_t i = 0; i < length; ++i)
            masked += PyUnicode_ReadChar(doc.ptr(), i) == '\n' ? '\n' : '*';
        nb::object copy = nb::str(masked.data(), masked.size());
        // JSONDecodeError(msg, doc, pos) works out line and column again from the masked text;
        // since every newline stayed in place, they match the original.
        return fn::call(json_error, {attr(exc, ORVEX_STR("msg")), copy, attr(exc, ORVEX_STR("pos"))});
    }
    // Any other error is handed back untouched.
    return nb::borrow(exc);
}

// Checks run in a fixed order: type, length, prefix, base64, UTF-8 and JSON, payload shape,
// required fields. Every failure after the type check is an OrvexCloudError.
nb::object parse_connect_token(const ConnectModule &m, nb::handle token) {
    // A non-str token is the caller's mistake and gives a TypeError, not an OrvexCloudError, so
    // doctor() lets it propagate.
    if (!PyUnicode_Check(token.ptr())) {
        host::raise_new(PyExc_TypeError, "connect token must be a str, not " + type_label(token));
    }
    // A token is a few hundred characters; whatever is far longer is not one, and is not decoded.
    if (PyUnicode_GetLength(token.ptr()) > kMaxTokenLength) {
        host::raise_new(
            m.attr(ORVEX_STR("OrvexCloudError")),
            "invalid connect token: longer than " + std::to_string(kMaxTokenLength) + " characters");
    }
    // Read from the module on every call; NB_MODULE binds it to the redaction module's prefix.
    nb::object prefix = m.attr(ORVEX_STR("_CONNECT_PREFIX"));
    if (!PyUnicode_Check(prefix.ptr())) {
        host::raise_new(PyExc_TypeError, "_CONNECT_PREFIX must be a str, not " + type_label(prefix));
    }
    // A direction of -1 tests the start of the whole string, which is str.startswith(prefix).
    Py_ssize_t match = PyUnicode_Tailmatch(token.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (match < 0) throw nb::python_error();
    if (match == 0) {
        // The message shows repr(prefix) and never any part of the token.
        nb::object message = host::add(nb::str("invalid connect token: expected prefix "), nb::repr(prefix));
        host::raise(fn::call(m.attr(ORVEX_STR("OrvexCloudError")), {message}));
    }

    // Tokens pasted from files or terminals often carry a newline or blanks around the encoded
    // part; they must not shift the padding count.
    Py_ssize_t total = PyUnicode_GetLength(token.ptr());
    // The prefix's length in code points is where the encoded part begins.
    Py_ssize_t skip = PyUnicode_GetLength(prefix.ptr());
    if (total < 0 || skip < 0) throw nb::python_error();
    PyObject *rest = PyUnicode_Substring(token.ptr(), skip, total);
    if (!rest) throw nb::python_error();
    // strip() removes whitespace at both ends before the length is taken for the padding.
    nb::object encoded = fn::call_method(nb::steal(rest), ORVEX_STR("strip"));
    Py_ssize_t length = PyUnicode_GetLength(encoded.ptr());
    if (length < 0) throw nb::python_error();
    const nb::handle paddings[] = {ORVEX_STR(""), ORVEX_STR("="), ORVEX_STR("=="), ORVEX_STR("===")};
    // The padding is (4 - length % 4) % 4 '=' characters: 10 characters get "==", 12 get none, and
    // 9 get "===", which the decoder then refuses.
    nb::object padded = host::add(encoded, paddings[(4 - length % 4) % 4]);

    nb::object raw;
    try {
        // urlsafe_b64decode is reached through the module's base64 attribute on every call.
        nb::object decode = attr(m.attr(ORVEX_STR("base64")), ORVEX_STR("urlsafe_b64decode"));
        raw = fn::call(decode, {padded});
    } catch (nb::python_error &e) {
        // Only Exception subclasses are wrapped; KeyboardInterrupt and the like are rethrown as
        // they are.
        if (!e.matches(PyExc_Exception)) throw;
        raise_wrapped(m, "invalid connect token encoding: ", host::caught());
    }

    nb::object data;
    try {
        // Strict UTF-8 decode, then json.loads through the module's json attribute; either one can
        // raise.
        nb::object text = fn::call_method(raw, ORVEX_STR("decode"), {ORVEX_STR("utf-8")});
        data = fn::call_method(m.attr(ORVEX_STR("json")), ORVEX_STR("loads"), {text});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object cause = host::caught();
        // The chained cause is the masked copy, so neither the message nor the traceback chain
        // carries the payload.
        raise_wrapped(m, "invalid connect token JSON: ", masked_decode_error(cause));
    }

    // A payload that is not an object, or whose version is no integer, is as unusable as broken
    // JSON: report it the same way so doctor() can show it as a config problem.
    nb::object payload;
    try {
        // ConnectTokenPayload.from_dict rejects, for example, a JSON list; its error gets the same
        // JSON prefix.
        payload = fn::call_method(m.attr(ORVEX_STR("ConnectTokenPayload")), ORVEX_STR("from_dict"), {data});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_wrapped(m, "invalid connect token JSON: ", host::caught());
    }

    // None and "" both count as missing for endpoint and api_key.
    if (!host::truthy(attr(payload, ORVEX_STR("endpoint"))) ||
        !host::truthy(attr(payload, ORVEX_STR("api_key"))))
        host::raise_new(m.attr(ORVEX_STR("OrvexCloudError")), kIncomplete);
    return payload;
}

nb::object connect_config_from_token(const ConnectModule &m, nb::handle token) {
    // Goes through the module attribute, so a rebound parse_connect_token is honoured.
    auto parse = m.function(Own::parse_connect_token);
    nb::object payload = parse.own ? parse_connect_token(m, token) : fn::call(parse.fn, {token});
    // Trailing slashes are removed: an endpoint ending in "//" loses both.
    nb::object base_url = rstrip_slashes(attr(payload, ORVEX_STR("endpoint")));
    // An endpoint made only of slashes names no endpoint at all.
    if (!host::truthy(base_url)) host::raise_new(m.attr(ORVEX_STR("OrvexCloudError")), kIncomplete);
    nb::object agent_id = attr(payload, ORVEX_STR("agent_id"));
    nb::object registration_token = attr(payload, ORVEX_STR("registration_token"));
    nb::object api_key = attr(payload, ORVEX_STR("api_key"));
    // Empty agent fields become None; the config's agent fields are then either None or non-empty.
    if (!host::truthy(agent_id)) agent_id = nb::none();
    if (!host::truthy(registration_token)) registration_token = nb::none();
    // The values follow the Records field order: api_base_url, api_key, agent_id,
    // registration_token.
    return m.records().config.make(m.attr(ORVEX_STR("ConnectConfig")),
                                   {base_url, api_key, agent_id, registration_token});
}

// A value the environment cannot hold fails here, before the first variable is written.
void check_env_value(const ConnectModule &m, nb::handle value, const char *field) {
    // A non-str value, such as None, gives a message like "config.api_key must be a str, not
    // NoneType".
    if (!PyUnicode_Check(value.ptr())) {
        host::raise_new(PyExc_TypeError,
                        std::string("config.") + field + " must be a str, not " + type_label(value));
    }
    // os.fsencode turns the value into the bytes the environment would hold; text that cannot be
    // encoded raises there.
    nb::object encoded = fn::call_method(m.attr(ORVEX_STR("os")), ORVEX_STR("fsencode"), {value});
    char *buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &buffer, &size) < 0) throw nb::python_error();
    // A NUL byte would cut the value short in the environment, so it is refused as a ValueError.
    if (size > 0 && memchr(buffer, '\0', static_cast<size_t>(size))) {
        host::raise_new(PyExc_ValueError, std::string("config.") + field + " contains a null character");
    }
}

void apply_connect_config(const ConnectModule &m, nb::handle config, nb::handle overwrite) {
    struct Entry {
        nb::object name;
        nb::object value;
    };
    // The API key and the control-plane URL are always written; the agent id only when it is set.
    std::vector<Entry> entries = {
        {m.attr(ORVEX_STR("_ENV_API_KEY")), attr(config, ORVEX_STR("api_key"))},
        {m.attr(ORVEX_STR("_ENV_CONTROL_PLANE_URL")), attr(config, ORVEX_STR("api_base_url"))},
    };
    // Parallel to entries by index; the third name is read only when the agent id entry was added.
    const char *fields[] = {"api_key", "api_base_url", "agent_id"};
    nb::object agent_id = attr(config, ORVEX_STR("agent_id"));
    if (host::truthy(agent_id)) entries.push_back({nb::borrow(ORVEX_STR("ORVEX_AGENT_ID")), agent_id});
    // Every value is checked before any write, so one bad value leaves the environment untouched.
    for (size_t i = 0; i < entries.size(); ++i) check_env_value(m, entries[i].value, fields[i]);

    // Truthiness decides: any truthy overwrite replaces existing values.
    bool replace = host::truthy(overwrite);
    nb::object env = environ(m);
    for (const Entry &entry : entries) {
        // A variable that exists but holds "" counts as unset and is written even without
        // overwrite.
        if (replace || !host::truthy(host::environ_get(env, entry.name, empty_text()))) {
            // Assigning into os.environ also updates the process environment.
            if (PyObject_SetItem(env.ptr(), entry.name.ptr(), entry.value.ptr()) < 0)
                throw nb::python_error();
        }
    }
}

// apply_connect_config(config) through the module attribute.
void apply_config(const ConnectModule &m, nb::handle config) {
    // The module's own function is called with overwrite False; a rebound one gets only config, so
    // its own default applies.
    auto apply = m.function(Own::apply_connect_config);
    if (apply.own)
        apply_connect_config(m, config, Py_False);
    else
        fn::call(apply.fn, {config});
}

// ---- agent claim ---------------------------------------------------------------------------

// claim_agent(), except that an error of the client's calls is left pending with an empty result
// instead of being raised.
nb::object try_claim_agent(const ConnectModule &m, nb::handle client, nb::handle agent_id,
                           nb::handle public_key_hex, nb::handle registration_token) {
    // The values go into the JSON body exactly as given; no field is dropped or converted.
    nb::dict body;
    put(body, ORVEX_STR("agent_id"), agent_id);
    put(body, ORVEX_STR("public_key"), public_key_hex);
    put(body, ORVEX_STR("registration_token"), registration_token);
    // client._send("POST", "agents/claim", json=body). An invalid result means the error is still
    // pending and is returned so the caller can take it.
    nb::object resp =
        host::try_call_method(client, ORVEX_STR("_send"),
                              {ORVEX_STR("POST"), ORVEX_STR("agents/claim"), body}, ORVEX_NAMES("json"));
    if (!resp.is_valid()) return resp;
    // _handle_response turns the HTTP response into data, or leaves its error pending.
    nb::object data = host::try_call_method(client, ORVEX_STR("_handle_response"), {resp});
    if (!data.is_valid()) return data;
    // Data that is not a dict, for example a list, raises an OrvexCloudError with code
    // "invalid_response" at once instead of leaving it pending.
    if (!PyDict_Check(data.ptr())) {
        // Same failure as every other operation of the client that expects an object.
        nb::object message = nb::str(
                                 "Orvex Cloud answered POST /v1/agents/claim with {} where a JSON "
                                 "object was expected")
                                 .format(nb::str(type_label(data).c_str()));
        // The response's status code when it has one, otherwise None.
        nb::object status_code = host::getattr_or(resp, ORVEX_STR("status_code"), nb::none());
        nb::object error = fn::call(m.attr(ORVEX_STR("OrvexCloudError")),
                                    {message, status_code, ORVEX_STR("invalid_response"), data},
                                    ORVEX_NAMES("status_code", "code", "body"));
        host::raise(error);
    }
    // ClaimAgentResult.from_dict builds the result from the server's dict.
    nb::object result =
        fn::call_method(m.attr(ORVEX_STR("ClaimAgentResult")), ORVEX_STR("from_dict"), {data});
    nb::dict extra;
    put(extra, ORVEX_STR("agent_id"), attr(result, ORVEX_STR("agent_id")));
    put(extra, ORVEX_STR("status"), attr(result, ORVEX_STR("status")));
    // Only the agent id and status go into the log record, never the key or the registration
    // token.
    fn::call_method(m.attr(ORVEX_STR("logger")), ORVEX_STR("info"), {ORVEX_STR("agent claimed"), extra},
                    ORVEX_NAMES("extra"));
    return result;
}

// Raises a pending claim error as a C++ exception, which is what the Python-facing claim_agent
// needs.
nb::object claim_agent(const ConnectModule &m, nb::handle client, nb::handle agent_id,
                       nb::handle public_key_hex, nb::handle registration_token) {
    nb::object result = try_claim_agent(m, client, agent_id, public_key_hex, registration_token);
    if (!result.is_valid()) throw nb::python_error();
    return result;
}

nb::handle http_conflict() {
    // A function-local static, so 409 is created once and kept for the life of the process; if
    // creating it throws, the next call tries again.
    static PyObject *status = [] {
        PyObject *value = PyLong_FromLong(409);
        if (!value) throw nb::python_error();
        return value;
    }();
    return status;
}

bool already_claimed(nb::handle exc) {
    // HTTP 409, or a code of "agent_not_pending", means the agent is already claimed.
    if (host::equal(attr(exc, ORVEX_STR("status_code")), http_conflict())) return true;
    return host::equal(attr(exc, ORVEX_STR("code")), ORVEX_STR("agent_not_pending"));
}

// fn(client, agent_id=..., public_key_hex=..., registration_token=...), as try_invoke.
nb::object call_claim(nb::handle fn, nb::handle client, nb::handle agent_id, nb::handle public_key_hex,
                      nb::handle registration_token) {
    // client is passed by position and the other three by keyword; a failure stays pending, with
    // an invalid result.
    return host::try_invoke(fn, {client, agent_id, public_key_hex, registration_token},
                            ORVEX_NAMES("agent_id", "public_key_hex", "registration_token"));
}

nb::object claim_or_already_active(const ConnectModule &m, nb::handle client, nb::handle agent_id,
                                   nb::handle public_key_hex, nb::handle registration_token) {
    auto claim = m.function(Own::claim_agent);
    // The own body runs the non-raising variant; a rebound claim_agent is called through
    // try_invoke, so both paths report failure the same way.
    nb::object result = claim.own
                            ? try_claim_agent(m, client, agent_id, public_key_hex, registration_token)
                            : call_claim(claim.fn, client, agent_id, public_key_hex, registration_token);
    if (result.is_valid()) return result;
    {
        // Only OrvexCloudError is taken; any other pending error is raised again here unchanged.
        nb::object exc = take_error(m, ORVEX_STR("OrvexCloudError"));
        bool claimed;
        try {
            auto check = m.function(Own::already_claimed);
            // A rebound _already_claimed is judged by the truthiness of what it returns.
            claimed = check.own ? already_claimed(exc) : host::truthy(fn::call(check.fn, {exc}));
        } catch (nb::python_error &inner) {
            // raised while handling `exc`, as inside an `except` block
            nb::object inner_exc = host::caught();
            // The new error gets exc as its __context__, as Python does for an error raised inside
            // an except block.
            host::set_context(inner_exc, exc);
            host::raise(inner_exc);
        }
        // Any claim error other than "already claimed" propagates unchanged.
        if (!claimed) host::raise(exc);
    }
    // An already-claimed agent is logged and reported as claimed.
    nb::dict extra;
    put(extra, ORVEX_STR("agent_id"), agent_id);
    fn::call_method(m.attr(ORVEX_STR("logger")), ORVEX_STR("info"),
                    {ORVEX_STR("agent already claimed"), extra}, ORVEX_NAMES("extra"));
    // A result built locally with status "active"; nothing from the server goes into it beyond
    // what from_dict fills in by default.
    nb::dict data;
    put(data, ORVEX_STR("agent_id"), agent_id);
    put(data, ORVEX_STR("status"), ORVEX_STR("active"));
    return fn::call_method(m.attr(ORVEX_STR("ClaimAgentResult")), ORVEX_STR("from_dict"), {data});
}

// _claim_or_already_active(...) through the module attribute; a rebound function is called as
// with try_invoke.
nb::object claim_or_active(const ConnectModule &m, nb::handle client, nb::handle agent_id,
                           nb::handle public_key_hex, nb::handle registration_token) {
    // Callers must handle both outcomes: an error thrown from the own body, and an invalid result
    // with the error pending from a rebound function.
    auto claim = m.function(Own::claim_or_already_active);
    if (claim.own) return claim_or_already_active(m, client, agent_id, public_key_hex, registration_token);
    return call_claim(claim.fn, client, agent_id, public_key_hex, registration_token);
}

// Reads ORVEX_AGENT_PUBLIC_KEY first, then ORVEX_SIGNING_KEY, then ORVEX_ISSUER_KEY, each counting
// as unset when empty.
nb::object resolve_public_key_hex(const ConnectModule &m) {
    nb::object explicit_key = env_get(m, ORVEX_STR("ORVEX_AGENT_PUBLIC_KEY"), empty_text());
    // The explicit key is returned stripped; a value made only of blanks passes the check and
    // comes back as "".
    if (host::truthy(explicit_key)) return fn::call_method(explicit_key, ORVEX_STR("strip"));
    nb::object signing_hex = env_get(m, ORVEX_STR("ORVEX_SIGNING_KEY"), Py_None);
    // ORVEX_ISSUER_KEY is read only when ORVEX_SIGNING_KEY is unset or empty.
    if (!host::truthy(signing_hex)) signing_hex = env_get(m, ORVEX_STR("ORVEX_ISSUER_KEY"), empty_text());
    if (!host::truthy(signing_hex)) return nb::none();
    try {
        // Imported on each call, so a missing orvex_core only matters once a signing key is set,
        // and then lands in the handler below.
        nb::object signing_key_cls = host::import_from("orvex_core", "SigningKey");
        nb::object stripped = fn::call_method(signing_hex, ORVEX_STR("strip"));
        // SigningKey.from_hex(key).public_key.to_bytes().hex() gives the public key as hex.
        nb::object key = fn::call_method(signing_key_cls, ORVEX_STR("from_hex"), {stripped});
        nb::object raw = fn::call_method(attr(key, ORVEX_STR("public_key")), ORVEX_STR("to_bytes"));
        return fn::call_method(raw, ORVEX_STR("hex"));
    } catch (nb::python_error &e) {
        // Any ordinary failure, such as a missing library or malformed hex, is logged at debug
        // level and yields None.
        if (!e.matches(PyExc_Exception)) throw;
        host::log(m.attr(ORVEX_STR("logger")), "debug", "could not derive public key from signing key: %s",
                  {host::caught()});
        return nb::none();
    }
}

// _resolve_public_key_hex() through the module attribute.
nb::object public_key_from_env(const ConnectModule &m) {
    // A rebound _resolve_public_key_hex is called with no arguments.
    auto resolve = m.function(Own::resolve_public_key_hex);
    return resolve.own ? resolve_public_key_hex(m) : fn::call(resolve.fn, {});
}

// ---- doctor --------------------------------------------------------------------------------

// The variables doctor() reads (for its configuration and for the credentials it masks), each
// read once per call.
class DoctorEnv {
public:
    // Holds a reference to the module, so it must not outlive the call it was made for.
    explicit DoctorEnv(const ConnectModule &m) : m_(m) {}
    nb::object token() { return read(token_, ORVEX_STR("_ENV_CONNECT_TOKEN")); }
    nb::object api_key() { return read(api_key_, ORVEX_STR("_ENV_API_KEY")); }

private:
    nb::object read(nb::object &slot, nb::handle variable) {
        // The slot stays invalid until the first read; after that the cached value is returned, so
        // resolve_doctor_config and doctor_secrets see the same value even if the environment
        // changes in between.
        if (!slot.is_valid()) slot = env_get(m_, m_.attr(variable), empty_text());
        return slot;
    }
    const ConnectModule &m_;
    nb::object token_, api_key_;
};

nb::object resolve_doctor_config(const ConnectModule &m, nb::handle token, nb::handle api_key,
                                 nb::handle base_url, nb::handle checks, DoctorEnv &env) {
    // A truthy token argument wins; otherwise the token is read from the environment.
    nb::object effective = nb::borrow(token);
    if (!host::truthy(effective)) effective = env.token();

    if (host::truthy(effective)) {
        nb::object config;
        try {
            auto from_token = m.function(Own::connect_config_from_token);
            config = from_token.own ? connect_config_from_token(m, effective)
                                    : fn::call(from_token.fn, {effective});
        } catch (nb::python_error &e) {
            // Only OrvexCloudError becomes a check; a TypeError from parse_connect_token, for
            // example, propagates out of doctor().
            if (!e.matches(m.attr(ORVEX_STR("OrvexCloudError")))) throw;
            add_check(m, checks, ORVEX_STR("config"), ORVEX_STR("error"), host::str(host::caught()),
                      ORVEX_STR(kFreshToken));
            // The fallback config holds the given base URL, or the default, with an empty key, so
            // doctor() stops after this check.
            nb::object url =
                host::truthy(base_url) ? nb::borrow(base_url) : m.attr(ORVEX_STR("_DEFAULT_API_BASE_URL"));
            return m.records().config.make(m.attr(ORVEX_STR("ConnectConfig")), {url, empty_text()});
        }
        // The token's own config is returned unchanged after an ok check.
        add_check(m, checks, ORVEX_STR("config"), ORVEX_STR("ok"), ORVEX_STR("Quick Connect token decoded."),
                  empty_text());
        return config;
    }

    nb::object resolved_key = nb::borrow(api_key);
    // Without any token, the key comes from the argument or else from ORVEX_API_KEY.
    if (!host::truthy(resolved_key)) resolved_key = env.api_key();
    // An empty ORVEX_CONTROL_PLANE_URL counts as unset, like everywhere else in the package.
    nb::object resolved_url = nb::borrow(base_url);
    if (!host::truthy(resolved_url))
        resolved_url = env_get(m, m.attr(ORVEX_STR("_ENV_CONTROL_PLANE_URL")), empty_text());
    if (!host::truthy(resolved_url)) resolved_url = m.attr(ORVEX_STR("_DEFAULT_API_BASE_URL"));
    // The URL comes from the argument, then the environment, then the default; once the slashes
    // are stripped, an empty result such as from "///" falls back to the default again.
    resolved_url = rstrip_slashes(resolved_url);
    if (!host::truthy(resolved_url)) resolved_url = m.attr(ORVEX_STR("_DEFAULT_API_BASE_URL"));

    if (host::truthy(resolved_key)) {
        // The URL is passed through _redact_urls before it goes into the message, so a password in
        // it never reaches the check.
        add_check(m, checks, ORVEX_STR("config"), ORVEX_STR("ok"),
                  format_between(ORVEX_STR("Using Orvex Cloud API at "),
                                 fn::call(m.attr(ORVEX_STR("_redact_urls")), {resolved_url}), ORVEX_STR(".")),
                  empty_text());
    } else {
        // The remediation names the two variable names the module holds and the api_key argument.
        nb::object remediation =
            nb::str("Set {}, set {}, or pass api_key=.")
                .format(m.attr(ORVEX_STR("_ENV_CONNECT_TOKEN")), m.attr(ORVEX_STR("_ENV_API_KEY")));
        add_check(m, checks, ORVEX_STR("config"), ORVEX_STR("error"),
                  ORVEX_STR("No Orvex Cloud credential found."), remediation);
    }
    // The key may be "", which makes doctor() stop after this check.
    return m.records().config.make(m.attr(ORVEX_STR("ConnectConfig")), {resolved_url, resolved_key});
}

void probe_health(const ConnectModule &m, nb::handle client, nb::handle checks) {
    // An invalid health result means the call failed and its error is pending.
    nb::object health = host::try_call_method(client, ORVEX_STR("health")), message, exc;
    if (health.is_valid()) {
        try {
            // health.get("status", "ok"): a mapping without a status reads as "ok", and a result
            // without get raises, which is caught below.
            nb::object status =
                host::str(fn::call_method(health, ORVEX_STR("get"), {ORVEX_STR("status"), ORVEX_STR("ok")}));
            message = format_between(ORVEX_STR("Orvex Cloud health check returned "), status, ORVEX_STR("."));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            exc = host::caught();
        }
    } else {
        // Any Exception from health() becomes the error; anything else propagates.
        exc = take_error(nb::handle(PyExc_Exception));
    }
    if (exc.is_valid()) {
        add_check(m, checks, ORVEX_STR("cloud_reachable"), ORVEX_STR("error"), host::str(exc),
                  ORVEX_STR(kHealthRemediation));
        return;
    }
    // The health result itself becomes the check's raw field.
    add_check(m, checks, ORVEX_STR("cloud_reachable"), ORVEX_STR("ok"), message, empty_text(), health);
}

// The tenant and policy probes share their error handling: an authentication failure is an
// error only for a rejected key (401), otherwise a permission the runtime may not need.
// Any other error is reported too (doctor() never raises for what the client does), as an error.
void add_access_failure(const ConnectModule &m, nb::handle checks, nb::handle name, nb::handle exc,
                        nb::handle fallback) {
    // An error that is not an OrvexCloudError is still an error check, shown as "TypeName: text"
    // with no remediation.
    if (!host::isinstance(exc, m.attr(ORVEX_STR("OrvexCloudError")))) {
        add_check(m, checks, name, ORVEX_STR("error"), unexpected_text(exc), empty_text());
        return;
    }
    if (host::isinstance(exc, m.attr(ORVEX_STR("AuthenticationError")))) {
        // Only 401 counts as a rejected key; any other status, for example 403, gives a warning.
        bool rejected = host::equal(attr(exc, ORVEX_STR("status_code")), nb::int_(401));
        nb::object remediation = attr(exc, ORVEX_STR("remediation"));
        if (!host::truthy(remediation)) remediation = nb::borrow(fallback);
        add_check(m, checks, name, rejected ? ORVEX_STR("error") : ORVEX_STR("warning"), host::str(exc),
                  remediation, body_or_empty(exc));
        return;
    }
    // Any other OrvexCloudError is a warning, with the error's own remediation.
    add_check(m, checks, name, ORVEX_STR("warning"), host::str(exc), attr(exc, ORVEX_STR("remediation")),
              body_or_empty(exc));
}

void probe_tenant(const ConnectModule &m, nb::handle client, nb::handle checks) {
    nb::object tenant = host::try_call_method(client, ORVEX_STR("get_tenant"));
    if (!tenant.is_valid()) {
        // take_exception leaves non-Exception errors raised.
        add_access_failure(m, checks, ORVEX_STR("tenant_access"), take_exception(),
                           ORVEX_STR(kTenantFallback));
        return;
    }
    nb::object name = nb::borrow(ORVEX_STR("tenant"));
    // The first truthy one of name, slug and id; if none is set, the literal "tenant" is used.
    // Example: a tenant with an empty name and slug "ops" gives "Credential can read ops.".
    for (nb::handle key : {ORVEX_STR("name"), ORVEX_STR("slug"), ORVEX_STR("id")}) {
        nb::object value = fn::call_method(tenant, ORVEX_STR("get"), {key});
        if (host::truthy(value)) {
            name = value;
            break;
        }
    }
    add_check(m, checks, ORVEX_STR("tenant_access"), ORVEX_STR("ok"),
              format_between(ORVEX_STR("Credential can read "), name, ORVEX_STR(".")), empty_text(), tenant);
}

void probe_approval_policies(const ConnectModule &m, nb::handle client, nb::handle checks) {
    // limit=1 is enough to prove the credential can list policies.
    nb::object policies =
        host::try_call_method(client, ORVEX_STR("list_policies"), {nb::int_(1)}, ORVEX_NAMES("limit"));
    if (!policies.is_valid()) {
        add_access_failure(m, checks, ORVEX_STR("approval_policy_access"), take_exception(),
                           ORVEX_STR(kPolicyFallback));
        return;
    }
    add_check(m, checks, ORVEX_STR("approval_policy_access"), ORVEX_STR("ok"),
              ORVEX_STR("Credential can list approval policies."), empty_text(), policies);
}

// None and "" both become the empty string; other values pass through.
nb::object text_or_empty(nb::handle value) { return nb::borrow(host::truthy(value) ? value : empty_text()); }

// Stops at the first matching case: not agent mode gives ok, no key gives a warning, claim falsy
// gives a warning, otherwise the claim is tried and the result returned only on success.
nb::object probe_agent_claim(const ConnectModule &m, nb::handle client, nb::handle config,
                             nb::handle public_key_hex, nb::handle claim, nb::handle checks) {
    if (!host::truthy(attr(config, ORVEX_STR("is_agent_mode")))) {
        add_check(m, checks, ORVEX_STR("agent_claim"), ORVEX_STR("ok"),
                  ORVEX_STR("No agent claim required by this configuration."), empty_text());
        return nb::none();
    }
    // An explicit key wins over the environment.
    nb::object pub_hex = host::truthy(public_key_hex) ? nb::borrow(public_key_hex) : public_key_from_env(m);
    if (!host::truthy(pub_hex)) {
        add_check(m, checks, ORVEX_STR("agent_claim"), ORVEX_STR("warning"), ORVEX_STR(kNoPublicKey),
                  ORVEX_STR(kNoPublicKeyRemediation));
        return nb::none();
    }
    if (!host::truthy(claim)) {
        add_check(m, checks, ORVEX_STR("agent_claim"), ORVEX_STR("warning"), ORVEX_STR(kClaimOff),
                  ORVEX_STR(kClaimOffRemediation));
        return nb::none();
    }
    nb::object result, exc;
    try {
        // None agent fields become "" so the claim body sends text.
        nb::object agent_id = text_or_empty(attr(config, ORVEX_STR("agent_id")));
        nb::object registration_token = text_or_empty(attr(config, ORVEX_STR("registration_token")));
        result = claim_or_active(m, client, agent_id, pub_hex, registration_token);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        exc = host::caught();
    }
    // Covers a rebound claim function that left its error pending instead of raising.
    if (!result.is_valid() && !exc.is_valid()) exc = take_exception();
    // A non-OrvexCloudError gives an error check with the type name and no remediation.
    if (exc.is_valid() && !host::isinstance(exc, m.attr(ORVEX_STR("OrvexCloudError")))) {
        add_check(m, checks, ORVEX_STR("agent_claim"), ORVEX_STR("error"), unexpected_text(exc),
                  empty_text());
        return nb::none();
    }
    // An OrvexCloudError that was not "already claimed" becomes an error check with its
    // remediation and body.
    if (exc.is_valid()) {
        add_check(m, checks, ORVEX_STR("agent_claim"), ORVEX_STR("error"), host::str(exc),
                  attr(exc, ORVEX_STR("remediation")), body_or_empty(exc));
        return nb::none();
    }
    // The label is the result's agent_id, or its name when the agent_id is falsy.
    nb::object label = attr(result, ORVEX_STR("agent_id"));
    if (!host::truthy(label)) label = attr(result, ORVEX_STR("name"));
    add_check(m, checks, ORVEX_STR("agent_claim"), ORVEX_STR("ok"),
              format_between(ORVEX_STR("Claimed agent "), label, ORVEX_STR(".")), empty_text(),
              attr(result, ORVEX_STR("raw")));
    return result;
}

nb::object report(const ConnectModule &m, nb::handle config, nb::handle checks, nb::handle claimed_agent) {
    // Only a status equal to "error" clears ok; warnings never do, and an empty list gives ok
    // True.
    bool ok = true;
    for (nb::handle check : checks) {
        if (host::equals_text(attr(check, ORVEX_STR("status")), ORVEX_STR("error"))) {
            ok = false;
            break;
        }
    }
    // checks is the same list object doctor() filled, not a copy.
    return m.records().report.make(m.attr(ORVEX_STR("BootstrapReport")),
                                   {ok ? Py_True : Py_False, config, checks, claimed_agent});
}

// _report(config, checks[, claimed_agent=claimed]) through the module attribute.
nb::object make_report(const ConnectModule &m, nb::handle config, nb::handle checks, nb::handle claimed) {
    auto make = m.function(Own::report);
    // The own body gets None for "no claim"; a rebound _report is called without claimed_agent, so
    // its own default applies.
    if (make.own) return report(m, config, checks, claimed.is_valid() ? claimed : nb::handle(Py_None));
    if (!claimed.is_valid()) return fn::call(make.fn, {config, checks});
    return fn::call(make.fn, {config, checks, claimed}, ORVEX_NAMES("claimed_agent"));
}

// The credentials doctor() may meet, masked wherever a check's text still shows one (a server or
// a proxy may echo what it was sent): the token, and the keys of the configuration and the call.
std::vector<nb::object> doctor_secrets(DoctorEnv &env, nb::handle token, nb::handle api_key,
                                       nb::handle config) {
    std::vector<nb::object> secrets;
    // Only str values of at least kMinMaskedLength characters are kept, so None and short values
    // drop out.
    auto keep = [&](nb::object value) {
        if (PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) >= kMinMaskedLength)
            secrets.push_back(std::move(value));
    };
    // The same value may come in twice, for example from the argument and the environment; the
    // second masking then finds nothing left to replace.
    keep(nb::borrow(token));
    keep(env.token());
    keep(nb::borrow(api_key));
    keep(env.api_key());
    // getattr_or copes with a config from a rebound resolver that lacks these attributes.
    keep(host::getattr_or(config, ORVEX_STR("api_key"), nb::none()));
    keep(host::getattr_or(config, ORVEX_STR("registration_token"), nb::none()));
    // Longest first, so a secret that contains another one is masked whole.
    std::stable_sort(secrets.begin(), secrets.end(), [](const nb::object &a, const nb::object &b) {
        // Sorts by length, longest first; the stable sort keeps the listed order among equal
        // lengths.
        return PyUnicode_GetLength(a.ptr()) > PyUnicode_GetLength(b.ptr());
    });
    return secrets;
}

// Whether `text` is one of the texts this module writes into checks as they are: none holds a
// credential or a URL, so scrubbing one changes nothing and is skipped.
bool fixed_text(nb::handle text) {
    // Compared by identity, so only these very string objects match; an equal string built
    // elsewhere is still scrubbed.
    static const nb::handle fixed[] = {
        ORVEX_STR(kUnusableConfig),
        ORVEX_STR(kFreshToken),
        ORVEX_STR(kHealthRemediation),
        ORVEX_STR(kTenantFallback),
        ORVEX_STR(kPolicyFallback),
        ORVEX_STR(kNoPublicKey),
        ORVEX_STR(kNoPublicKeyRemediation),
        ORVEX_STR(kClaimOff),
        ORVEX_STR(kClaimOffRemediation),
        ORVEX_STR("Quick Connect token decoded."),
        ORVEX_STR("No Orvex Cloud credential found."),
        ORVEX_STR("Credential can list approval policies."),
        ORVEX_STR("No agent claim required by this configuration.")};
    for (nb::handle f : fixed)
        if (text.ptr() == f.ptr()) return true;
    return false;
}

// text.replace(secret, "<redacted>"); an exact str is replaced without a method call.
nb::object mask(nb::handle text, nb::handle secret) {
    // The fast path applies only to exact str objects; subclasses go through their own replace
    // method.
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(secret.ptr())) {
        // A secret longer than the text cannot be in it.
        if (PyUnicode_GET_LENGTH(secret.ptr()) > PyUnicode_GET_LENGTH(text.ptr())) return nb::borrow(text);
        // A count of -1 replaces every occurrence with "<redacted>".
        PyObject *replaced = PyUnicode_Replace(text.ptr(), secret.ptr(), ORVEX_STR("<redacted>").ptr(), -1);
        if (!replaced) throw nb::python_error();
        return nb::steal(replaced);
    }
    return fn::call_method(text, ORVEX_STR("replace"), {secret, ORVEX_STR("<redacted>")});
}

// Every check's message and remediation without the credentials above, credential-shaped text
// or a password in a URL: a report is printed, logged and raised (raise_for_error) as it is.
void scrub_checks(const ConnectModule &m, nb::handle checks, const std::vector<nb::object> &secrets) {
    // The redaction functions are read from the module only once some text actually needs
    // scrubbing.
    nb::object redact_text, redact_urls;  // read when a text needs them
    for (nb::handle check : checks) {
        for (nb::handle field : {ORVEX_STR("message"), ORVEX_STR("remediation")}) {
            nb::object text = host::getattr_or(check, field, nb::none());
            // A non-str field, such as a None remediation, is left as it is.
            if (!PyUnicode_Check(text.ptr())) continue;
            // The empty text and the module's own fixed texts come out of every step unchanged.
            if (PyUnicode_CheckExact(text.ptr()) &&
                (PyUnicode_GET_LENGTH(text.ptr()) == 0 || fixed_text(text)))
                continue;
            nb::object shown = text;
            // Secrets are masked longest first, then every text goes through redact_text and after
            // that _redact_urls.
            for (const nb::object &secret : secrets) shown = mask(shown, secret);
            if (!redact_text.is_valid()) {
                redact_text = m.attr(ORVEX_STR("_redact_text"));
                redact_urls = m.attr(ORVEX_STR("_redact_urls"));
            }
            shown = fn::call(redact_urls, {fn::call(redact_text, {shown})});
            // The attribute is written only when the text really changed, by identity and by
            // value; unchanged checks are never touched.
            if (shown.ptr() != text.ptr() && host::not_equal(shown, text) &&
                PyObject_SetAttr(check.ptr(), field.ptr(), shown.ptr()) < 0)
                throw nb::python_error();
        }
    }
}

nb::object doctor(const ConnectModule &m, nb::handle token, nb::handle api_key, nb::handle base_url,
                  nb::handle public_key_hex, nb::handle claim, nb::handle apply_env) {
    // All four arguments are type-checked before the environment is read or any check is added.
    require_text_or_none(token, "doctor", "token");
    require_text_or_none(api_key, "doctor", "api_key");
    require_text_or_none(base_url, "doctor", "base_url");
    require_text_or_none(public_key_hex, "doctor", "public_key_hex");

    nb::list checks;
    DoctorEnv env(m);
    // A rebound _resolve_doctor_config is called without a DoctorEnv, so it reads the environment
    // itself.
    auto resolve = m.function(Own::resolve_doctor_config);
    nb::object config = resolve.own ? resolve_doctor_config(m, token, api_key, base_url, checks, env)
                                    : fn::call(resolve.fn, {token, api_key, base_url, checks},
                                               ORVEX_NAMES("api_key", "base_url", "checks"));
    // Computed after the config is known, so the config's key and registration token are masked
    // too.
    std::vector<nb::object> secrets = doctor_secrets(env, token, api_key, config);
    auto finish = [&](nb::handle claimed) {
        // Every return path after this point goes through finish, so no report leaves unscrubbed.
        scrub_checks(m, checks, secrets);
        return make_report(m, config, checks, claimed);
    };
    // Without a key there is no client to probe, and the report holds only the config check.
    if (!host::truthy(attr(config, ORVEX_STR("api_key")))) return finish(nb::handle());

    // A configuration the environment or the client cannot take (a key with a line break or
    // non-ASCII letters, a URL that is no http(s) URL or no text at all) is reported, not raised:
    // doctor() is what an operator runs to find exactly that.
    nb::object client;
    try {
        // apply_env writes the environment without overwrite, and does so before the client is
        // built.
        if (host::truthy(apply_env)) apply_config(m, config);
        client = new_client(m, ORVEX_STR("OrvexCloudClient"), config);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // This adds a second config check, an error, after the earlier ok one, so the report is
        // not ok.
        add_check(m, checks, ORVEX_STR("config"), ORVEX_STR("error"), host::str(host::caught()),
                  ORVEX_STR(kUnusableConfig));
        return finish(nb::handle());
    }
    // The probes run in a fixed order: health, tenant, policies, then the claim. Each one adds its
    // check whatever the earlier ones found, and only the claim probe's result becomes
    // claimed_agent.
    nb::object claimed = host::close_after(client, [&]() -> nb::object {
        auto health = m.function(Own::probe_health);
        if (health.own)
            probe_health(m, client, checks);
        else
            fn::call(health.fn, {client, checks});
        auto tenant = m.function(Own::probe_tenant);
        if (tenant.own)
            probe_tenant(m, client, checks);
        else
            fn::call(tenant.fn, {client, checks});
        auto policies = m.function(Own::probe_approval_policies);
        if (policies.own)
            probe_approval_policies(m, client, checks);
        else
            fn::call(policies.fn, {client, checks});
        auto agent = m.function(Own::probe_agent_claim);
        return agent.own ? probe_agent_claim(m, client, config, public_key_hex, claim, checks)
                         : fn::call(agent.fn, {client, config, public_key_hex, claim, checks},
                                    ORVEX_NAMES("public_key_hex", "claim", "checks"));
    });
    return finish(claimed);
}

// ---- connect -------------------------------------------------------------------------------

nb::object connect(const ConnectModule &m, nb::handle token, nb::handle public_key_hex, nb::handle claim,
                   nb::handle apply_env, nb::handle async_client, nb::handle verify) {
    // Only token and public_key_hex are type-checked; the flags are judged by truthiness.
    require_text_or_none(token, "connect", "token");
    require_text_or_none(public_key_hex, "connect", "public_key_hex");

    nb::object effective = nb::borrow(token);
    // The token argument wins; otherwise ORVEX_CONNECT_TOKEN is read, and an empty value counts as
    // unset.
    if (!host::truthy(effective))
        effective = env_get(m, m.attr(ORVEX_STR("_ENV_CONNECT_TOKEN")), empty_text());
    if (!host::truthy(effective)) {
        nb::object message = nb::str("connect token required - set {} or pass token=")
                                 .format(m.attr(ORVEX_STR("_ENV_CONNECT_TOKEN")));
        // The message names the environment variable, for example "connect token required - set
        // ORVEX_CONNECT_TOKEN or pass token=".
        host::raise(fn::call(m.attr(ORVEX_STR("OrvexCloudError")), {message}));
    }
    auto from_token = m.function(Own::connect_config_from_token);
    // Unlike doctor(), connect() lets token errors raise.
    nb::object config =
        from_token.own ? connect_config_from_token(m, effective) : fn::call(from_token.fn, {effective});

    if (host::truthy(verify)) {
        auto check = m.function(Own::doctor);
        // doctor() runs with claim and apply_env off, so verification neither claims nor writes
        // the environment; a rebound doctor gets only the token and public_key_hex.
        nb::object checked =
            check.own ? doctor(m, effective, Py_None, Py_None, public_key_hex, Py_False, Py_False)
                      : fn::call(check.fn, {effective, public_key_hex}, ORVEX_NAMES("public_key_hex"));
        // The report's raise_for_error decides whether connect() stops here.
        fn::call_method(checked, ORVEX_STR("raise_for_error"));
    }
    // Written only after verification, so a failed check leaves the environment as it was.
    if (host::truthy(apply_env)) apply_config(m, config);

    // A claim is tried only in agent mode with a truthy claim flag.
    if (host::truthy(claim) && host::truthy(attr(config, ORVEX_STR("is_agent_mode")))) {
        nb::object pub_hex =
            host::truthy(public_key_hex) ? nb::borrow(public_key_hex) : public_key_from_env(m);
        if (host::truthy(pub_hex)) {
            // The claim uses its own synchronous client, separate from the one connect() returns.
            nb::object client = new_client(m, ORVEX_STR("OrvexCloudClient"), config);
            host::close_after(client, [&] {
                nb::object agent_id = text_or_empty(attr(config, ORVEX_STR("agent_id")));
                nb::object registration_token = text_or_empty(attr(config, ORVEX_STR("registration_token")));
                // An already-claimed agent counts as success; any other claim error propagates and
                // connect() returns no client.
                nb::object claimed = claim_or_active(m, client, agent_id, pub_hex, registration_token);
                if (!claimed.is_valid()) throw nb::python_error();
                return claimed;
            });
        } else {
            // The agent stays unclaimed and connect() goes on.
            fn::call_method(m.attr(ORVEX_STR("logger")), ORVEX_STR("info"), {ORVEX_STR(kSkipClaim)});
        }
    }

    // A new client every call, asynchronous or not, built from the same config.
    return new_client(
        m, host::truthy(async_client) ? ORVEX_STR("AsyncOrvexCloudClient") : ORVEX_STR("OrvexCloudClient"),
        config);
}

}  // namespace

NB_MODULE(connect, m) {
    m.doc() =
        "Quick Connect and diagnostics: decode a Quick Connect token, apply it to the process "
        "environment, claim the agent it binds, check the set-up with doctor() and return a ready "
        "Cloud API client with connect(). Credentials never appear in reports or log lines.";
    // The functions reach these modules and classes through the module attributes, so a lookup
    // sees any replacement.
    for (const char *name : {"base64", "json", "logging", "os"}) m.attr(name) = host::import_module(name);
    for (const char *name : {"AsyncOrvexCloudClient", "OrvexCloudClient"})
        m.attr(name) = host::import_from("orvex_cloud.client", name);
    for (const char *name : {"AuthenticationError", "OrvexCloudError"})
        m.attr(name) = host::import_from("orvex_cloud.exceptions", name);
    for (const char *name :
         {"BootstrapCheck", "BootstrapReport", "ClaimAgentResult", "ConnectConfig", "ConnectTokenPayload"})
        m.attr(name) = host::import_from("orvex_cloud.models", name);
    // The logger is stored as m.logger; every log call above looks it up there.
    m.attr("logger") = m.attr("logging").attr("getLogger")(kModule);
    // One prefix for the whole system: the redaction pattern and this parser must agree.
    m.attr("_CONNECT_PREFIX") = host::import_from("orvex_cloud.redaction", "_CONNECT_PREFIX");
    // A password in the endpoint's URL never reaches a report.
    m.attr("_redact_urls") = host::import_from("orvex_cloud.redaction", "_redact_urls");
    // Stored under the underscore name _redact_text, which scrub_checks reads.
    m.attr("_redact_text") = host::import_from("orvex_cloud.redaction", "redact_text");
    // Names of the environment variables, read by the functions through these module attributes.
    m.attr("_ENV_CONNECT_TOKEN") = nb::str("ORVEX_CONNECT_TOKEN");
    m.attr("_ENV_API_KEY") = nb::str("ORVEX_API_KEY");
    m.attr("_ENV_CONTROL_PLANE_URL") = nb::str("ORVEX_CONTROL_PLANE_URL");
    // Used whenever no base URL is given or set, and when stripping leaves one empty.
    m.attr("_DEFAULT_API_BASE_URL") = host::import_from("orvex_cloud.client", "DEFAULT_BASE_URL");

    // Built only after every attribute above is set, since Records reads the model classes.
    ConnectModule mod(m);

    // Each lambda captures a copy of mod; the copies share one set of functions and records.
    fn::def(m, "parse_connect_token",
            "Decode a Quick Connect token into a ConnectTokenPayload.\n\n"
            "Raises OrvexCloudError for a wrong prefix, broken base64, a payload that is not a UTF-8\n"
            "JSON object (or whose version is no integer), or a missing endpoint or API key.",
            {"token"}, [mod](nb::object token) { return parse_connect_token(mod, token); });
    fn::def(m, "connect_config_from_token",
            "The ConnectConfig of a Quick Connect token: endpoint without trailing \"/\", empty agent\n"
            "fields as None. Raises what parse_connect_token raises.",
            {"token"}, [mod](nb::object token) { return connect_config_from_token(mod, token); });
    // overwrite is keyword-only and defaults to false.
    fn::def(m, "apply_connect_config",
            "Write ORVEX_API_KEY, ORVEX_CONTROL_PLANE_URL and (when set) ORVEX_AGENT_ID into the\n"
            "process environment. Variables holding a non-empty value are kept unless `overwrite`.\n"
            "The registration token is never written; nothing is ever removed.",
            {"config", fn::kw_only, fn::opt("overwrite", false)},
            [mod](nb::object config, nb::object overwrite) { apply_connect_config(mod, config, overwrite); });
    // The three claim fields are keyword-only and have no default.
    fn::def(m, "claim_agent",
            "Register the agent's public key with POST /v1/agents/claim; returns a ClaimAgentResult.",
            {"client", fn::kw_only, "agent_id", "public_key_hex", "registration_token"},
            [mod](nb::object client, nb::object agent_id, nb::object public_key_hex,
                  nb::object registration_token) {
                return claim_agent(mod, client, agent_id, public_key_hex, registration_token);
            });
    fn::def(m, "_claim_or_already_active",
            "claim_agent(), with an agent that was already claimed reported as active.",
            {"client", fn::kw_only, "agent_id", "public_key_hex", "registration_token"},
            [mod](nb::object client, nb::object agent_id, nb::object public_key_hex,
                  nb::object registration_token) {
                return claim_or_already_active(mod, client, agent_id, public_key_hex, registration_token);
            });
    // Needs no module state, so the lambda captures nothing.
    fn::def(m, "_already_claimed",
            "Whether a claim error says the agent is already claimed (HTTP 409 or \"agent_not_pending\").",
            {"exc"}, [](nb::object exc) { return already_claimed(exc); });
    fn::def(m, "_resolve_public_key_hex",
            "The agent's public key as hex: ORVEX_AGENT_PUBLIC_KEY, else derived from ORVEX_SIGNING_KEY\n"
            "or ORVEX_ISSUER_KEY with the core library; None when there is none.",
            {}, [mod]() { return resolve_public_key_hex(mod); });
    // Every argument has a default; claim and apply_env default to false.
    fn::def(m, "doctor",
            "Check step by step whether this process can work with Orvex Cloud.\n\n"
            "Returns a BootstrapReport with the checks config, cloud_reachable, tenant_access,\n"
            "approval_policy_access and agent_claim; problems become checks, not errors.",
            {fn::opt("token"), fn::kw_only, fn::opt("api_key"), fn::opt("base_url"),
             fn::opt("public_key_hex"), fn::opt("claim", false), fn::opt("apply_env", false)},
            [mod](nb::object token, nb::object api_key, nb::object base_url, nb::object public_key_hex,
                  nb::object claim, nb::object apply_env) {
                return doctor(mod, token, api_key, base_url, public_key_hex, claim, apply_env);
            });
    // Each Python call gets its own DoctorEnv, so environment values are read afresh.
    fn::def(m, "_resolve_doctor_config",
            "The configuration doctor() works with; appends one \"config\" check to `checks`.",
            {"token", fn::kw_only, "api_key", "base_url", "checks"},
            [mod](nb::object token, nb::object api_key, nb::object base_url, nb::object checks) {
                DoctorEnv env(mod);
                return resolve_doctor_config(mod, token, api_key, base_url, checks, env);
            });
    fn::def(m, "_probe_health", "Append the \"cloud_reachable\" check.", {"client", "checks"},
            [mod](nb::object client, nb::object checks) { probe_health(mod, client, checks); });
    fn::def(m, "_probe_tenant", "Append the \"tenant_access\" check.", {"client", "checks"},
            [mod](nb::object client, nb::object checks) { probe_tenant(mod, client, checks); });
    fn::def(m, "_probe_approval_policies", "Append the \"approval_policy_access\" check.",
            {"client", "checks"},
            [mod](nb::object client, nb::object checks) { probe_approval_policies(mod, client, checks); });
    fn::def(m, "_probe_agent_claim",
            "Append the \"agent_claim\" check; returns the ClaimAgentResult when the agent was claimed.",
            {"client", "config", fn::kw_only, "public_key_hex", "claim", "checks"},
            [mod](nb::object client, nb::object config, nb::object public_key_hex, nb::object claim,
                  nb::object checks) {
                return probe_agent_claim(mod, client, config, public_key_hex, claim, checks);
            });
    fn::def(m, "_report",
            "BootstrapReport over `checks` (the same list), ok when no check has status \"error\".",
            {"config", "checks", fn::opt("claimed_agent")},
            [mod](nb::object config, nb::object checks, nb::object claimed_agent) {
                return report(mod, config, checks, claimed_agent);
            });
    // claim and apply_env default to true, verify and async_client to false.
    fn::def(m, "connect",
            "Bootstrap this process from a Quick Connect token and return a new Cloud API client.\n\n"
            "Optionally verifies the set-up with doctor() first (RuntimeError naming the failed check),\n"
            "applies the settings to the environment and claims the agent the token binds when a\n"
            "public key is available. The caller owns and closes the returned client.",
            {fn::opt("token"), fn::kw_only, fn::opt("public_key_hex"), fn::opt("claim", true),
             fn::opt("apply_env", true), fn::opt("async_client", false), fn::opt("verify", false)},
            [mod](nb::object token, nb::object public_key_hex, nb::object claim, nb::object apply_env,
                  nb::object async_client, nb::object verify) {
                return connect(mod, token, public_key_hex, claim, apply_env, async_client, verify);
            });

    // Must stay after the last fn::def, so that every name in the list is recorded as the module's
    // own function.
    mod.remember_originals();
}
