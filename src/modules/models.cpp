// orvex_cloud.models: the records exchanged with the Orvex Cloud API — the Quick Connect
// bootstrap records (token payload, resolved configuration, diagnostic checks and report, agent
// claim result) and the approval records (response, request, policy). All are host dataclasses
// with native methods; `from_dict` turns a decoded JSON object into a record and never fails on a
// missing key.
//
// A record printed in a log or a traceback never shows a credential: the representation of the
// token payload and of the configuration masks a set API key and registration token, and the
// redacted views pass every free text and raw mapping through the redaction module.
#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

#include "calls.hpp"
#include "function.hpp"
#include "host.hpp"
#include "records.hpp"

namespace nb = nanobind;
namespace host = orvex::host;
namespace rec = orvex::records;
namespace fn = orvex::fn;
using host::Module;

namespace {

// Defines the Orvex Cloud record classes when the module is imported, and gives each one native
// from_dict, redacted_dict and property methods. The module init first puts the dataclass helpers
// and the redaction functions on the module, then builds the shared annotation objects. It then
// creates the bootstrap classes and the approval classes in order, since later classes name
// earlier ones in their annotations or look them up by name. Each from_dict reads a decoded JSON
// object through get and the text helpers, then passes positional values to a Builder. That
// Builder is put into a shared BuilderSlot only after its class exists. The redacted_dict methods
// build new dicts and leave the records untouched.
constexpr const char *kModule = "orvex_cloud.models";
// The mask shown in place of a credential, both in the masked field representations and in the
// redacted_dict views.
constexpr const char *kRedacted = "<redacted>";

// Every name below is an interned string (ORVEX_STR / ORVEX_NAMES) and every call goes through
// vectorcall: these readers run once per Cloud API answer, and building a string, a keyword dict
// or a bound method per field made them slower than the same dataclass written in Python.

// ---- reading a decoded JSON object -------------------------------------------------------------

// data.get(key, fallback); a plain dict is read without a method call.
nb::object get(nb::handle data, nb::handle key, nb::handle fallback) {
    // Only an exact dict takes the fast path; a dict subclass may override get, so it goes through
    // the method call below. A key that is present with a JSON null value returns None, not the
    // fallback: {"e": None} read with fallback "x" gives None.
    if (PyDict_CheckExact(data.ptr())) {
        // A null result means either a missing key or a failed hash or compare, so PyErr_Occurred
        // tells the two apart before the fallback is used.
        PyObject *value = PyDict_GetItemWithError(data.ptr(), key.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    // Any other mapping is read through its own get method with the same two arguments.
    return fn::call_method(data, ORVEX_STR("get"), {key, fallback});
}

nb::handle empty_text() { return ORVEX_STR(""); }

nb::object text_of(nb::handle value) { return host::str(value); }

// Text of the value, empty text when it is absent or JSON null.
nb::object text_or_empty(nb::handle value) {
    // Only None becomes empty text; other false values are kept as text, so 0 gives "0" and False
    // gives "False".
    if (value.is_none()) return nb::borrow(empty_text());
    return host::str(value);
}

// Text of the value when it is true, else empty text.
nb::object text_if_true(nb::handle value) {
    // Every false value becomes empty text, so 0, "", [] and None all give "", while 7 gives "7".
    if (!host::truthy(value)) return nb::borrow(empty_text());
    return host::str(value);
}

// A byte string as lower-case hexadecimal, anything else as its text.
nb::object hex_or_text(nb::handle value) {
    // For example, the bytes 0x01 0xab give "01ab"; a value that is already text is returned as
    // its str.
    if (host::is_bytes_like(value)) return fn::call_method(value, ORVEX_STR("hex"));
    return host::str(value);
}

// dict(data); a plain dict is copied directly (a subclass may define its own iteration).
nb::object shallow_copy(nb::handle data) {
    if (PyDict_CheckExact(data.ptr())) {
        // PyDict_Copy returns a new reference, so the result is stolen rather than borrowed.
        PyObject *copy = PyDict_Copy(data.ptr());
        if (!copy) throw nb::python_error();
        return nb::steal(copy);
    }
    return host::to_dict(data);
}

// `a == b` as the operator gives it (not necessarily a bool).
nb::object equals(nb::handle a, nb::handle b) {
    // The result is the object the comparison returns, so the ok and warning properties return
    // whatever the status type's == gives.
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// A set credential becomes "<redacted>", and an unset one keeps the caller's "otherwise" value, so
// the view still shows whether it was set without showing it.
nb::object marker_if_true(nb::handle value, nb::handle otherwise) {
    return nb::borrow(host::truthy(value) ? ORVEX_STR(kRedacted) : otherwise);
}

nb::object field(nb::handle self, nb::handle name) { return host::get_attr(self, name); }

void put(nb::handle dict, nb::handle key, nb::handle value) {
    // PyDict_SetItem does not steal references, so the caller keeps ownership of key and value; a
    // failure is raised as a Python error.
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// ---- bootstrap records -----------------------------------------------------------------------

nb::object token_payload_from_dict(const rec::Builder &make, nb::handle cls, nb::handle data) {
    nb::object none = nb::none();
    // Version falls back to 1 when "v" is absent, and any value found is passed through
    // host::to_int.
    nb::object version = host::to_int(get(data, ORVEX_STR("v"), nb::int_(1)));
    // JSON null counts as absent: never the text "None" as an endpoint or a key.
    nb::object endpoint = text_or_empty(get(data, ORVEX_STR("e"), none));
    nb::object api_key = text_or_empty(get(data, ORVEX_STR("k"), none));
    // The agent id and the registration token use truthiness, unlike the endpoint and the key, so
    // a stored 0 or "" becomes "".
    nb::object agent_id = text_if_true(get(data, ORVEX_STR("a"), none));
    nb::object registration_token = text_if_true(get(data, ORVEX_STR("t"), none));
    // The values are read in a different order from how they are passed; this list must match the
    // field-name order given to payload->fill: endpoint, api_key, agent_id, registration_token,
    // version.
    return make.make(cls, {endpoint, api_key, agent_id, registration_token, version});
}

// Both values must be true: agent_id "a1" with registration_token None or "" is not agent mode.
bool is_agent_mode(const rec::Fields &f) {
    return host::truthy(f[ORVEX_STR("agent_id")]) && host::truthy(f[ORVEX_STR("registration_token")]);
}

nb::object config_redacted_dict(const Module &m, const rec::Fields &f) {
    nb::dict view;
    nb::object base_url = f[ORVEX_STR("api_base_url")];
    // Only a str base URL goes through _redact_urls, which is looked up on the module at each
    // call; any other value is copied into the view unchanged.
    if (PyUnicode_Check(base_url.ptr())) base_url = fn::call(m.attr(ORVEX_STR("_redact_urls")), {base_url});
    put(view, ORVEX_STR("api_base_url"), base_url);
    put(view, ORVEX_STR("api_key"), marker_if_true(f[ORVEX_STR("api_key")], empty_text()));
    // The agent id is not a credential and is copied as it is.
    put(view, ORVEX_STR("agent_id"), f[ORVEX_STR("agent_id")]);
    // The two masks differ in the unset case: an empty api_key stays "", but an empty or None
    // registration token becomes None in the view.
    put(view, ORVEX_STR("registration_token"), marker_if_true(f[ORVEX_STR("registration_token")], Py_None));
    return view;
}

// Name and status are copied as they are, message and remediation pass through redact_text, and
// raw passes through redact_dict; all three are read from the module at each call.
nb::object check_redacted_dict(const Module &m, nb::handle self) {
    nb::dict view;
    put(view, ORVEX_STR("name"), field(self, ORVEX_STR("name")));
    put(view, ORVEX_STR("status"), field(self, ORVEX_STR("status")));
    for (nb::handle name : {ORVEX_STR("message"), ORVEX_STR("remediation")}) {
        nb::object text = field(self, name);
        put(view, name, fn::call(m.attr(ORVEX_STR("redact_text")), {text}));
    }
    nb::object raw = field(self, ORVEX_STR("raw"));
    put(view, ORVEX_STR("raw"), fn::call(m.attr(ORVEX_STR("redact_dict")), {raw}));
    return view;
}

nb::object raise_for_error(nb::handle self) {
    // Checks are visited in order and the first one whose status equals "error" raises, so
    // statuses ok, error, error raise for the second check only. If none fails, the report itself
    // is returned, so a call can be chained.
    nb::object checks = field(self, ORVEX_STR("checks"));
    host::for_each(checks, [](nb::handle check) {
        if (!host::equals_text(field(check, ORVEX_STR("status")), ORVEX_STR("error"))) return;
        nb::object name = field(check, ORVEX_STR("name")), message = field(check, ORVEX_STR("message"));
        nb::object text = nb::str("{}: {}").format(name, message);
        // The RuntimeError is built by calling the exception type with the "name: message" text,
        // then raised through host::raise.
        host::raise(fn::call(nb::handle(PyExc_RuntimeError), {text}));
    });
    return nb::borrow(self);
}

// Each part is redacted by its own record's redacted_dict, so every check and the config must
// offer that method.
nb::object report_redacted_dict(nb::handle self) {
    nb::dict view;
    put(view, ORVEX_STR("ok"), field(self, ORVEX_STR("ok")));
    nb::object config = field(self, ORVEX_STR("config"));
    put(view, ORVEX_STR("config"), fn::call_method(config, ORVEX_STR("redacted_dict")));
    nb::list checks;
    nb::object items = field(self, ORVEX_STR("checks"));
    host::for_each(
        items, [&](nb::handle check) { checks.append(fn::call_method(check, ORVEX_STR("redacted_dict"))); });
    put(view, ORVEX_STR("checks"), checks);
    nb::object claimed = field(self, ORVEX_STR("claimed_agent"));
    put(view, ORVEX_STR("claimed_agent"),
        host::truthy(claimed) ? fn::call_method(claimed, ORVEX_STR("redacted_dict")) : nb::none());
    return view;
}

nb::object claim_from_dict(const rec::Builder &make, nb::handle cls, nb::handle data) {
    nb::object none = nb::none();
    // A null "id" falls back to "agent_id", as an absent one does.
    nb::object id = get(data, ORVEX_STR("id"), none);
    // "id" wins when it is not null and is kept as text: {"id": 7, "agent_id": "a"} gives "7".
    // {"id": null, "agent_id": "a"} gives "a", and with neither key the result is "".
    nb::object agent_id = id.is_none() ? text_or_empty(get(data, ORVEX_STR("agent_id"), none)) : text_of(id);
    // The empty fallback covers only a missing key; a stored null goes through str, so {"name":
    // null} gives "None".
    nb::object name = text_of(get(data, ORVEX_STR("name"), empty_text()));
    nb::object status = text_of(get(data, ORVEX_STR("status"), empty_text()));
    nb::object key_id = text_of(get(data, ORVEX_STR("key_id"), empty_text()));
    // registered_at is stored as it is found, without conversion to text.
    nb::object registered_at = get(data, ORVEX_STR("registered_at"), none);
    // raw is a shallow copy, so later changes to the caller's top-level mapping do not reach the
    // record, while nested objects are still shared.
    nb::object raw = shallow_copy(data);
    // This order must match the names given to claim->fill: agent_id, name, status, key_id,
    // registered_at, raw.
    return make.make(cls, {agent_id, name, status, key_id, registered_at, raw});
}

// The five plain fields are copied unchanged; only raw is redacted, through the module's
// redact_dict.
nb::object claim_redacted_dict(const Module &m, nb::handle self) {
    nb::dict view;
    for (nb::handle name :
         {ORVEX_STR("agent_id"), ORVEX_STR("name"), ORVEX_STR("status"), ORVEX_STR("key_id"),
          ORVEX_STR("registered_at")})
        put(view, name, field(self, name));
    nb::object raw = field(self, ORVEX_STR("raw"));
    put(view, ORVEX_STR("raw"), fn::call(m.attr(ORVEX_STR("redact_dict")), {raw}));
    return view;
}

// ---- approval records ------------------------------------------------------------------------

nb::object response_from_dict(const rec::Builder &make, nb::handle cls, nb::handle data) {
    // A missing key gives "" through hex_or_text, bytes become lower-case hex, and anything else
    // becomes its text.
    nb::object approver_key = hex_or_text(get(data, ORVEX_STR("approver_key"), empty_text()));
    nb::object signed_approval = hex_or_text(get(data, ORVEX_STR("signed_approval"), empty_text()));
    nb::object external_id = text_if_true(get(data, ORVEX_STR("external_id"), empty_text()));
    // received_at keeps its found value, None when absent.
    nb::object received_at = get(data, ORVEX_STR("received_at"), Py_None);
    return make.make(cls, {approver_key, signed_approval, external_id, received_at});
}

// The value, or an empty list when it is absent or false.
nb::object list_or_empty(nb::handle data, nb::handle key) {
    nb::object value = get(data, key, Py_None);
    // A true value is returned as it is, not converted to a list, so a tuple stays a tuple. A
    // missing key, null, [] or {} each give a new empty list.
    return host::truthy(value) ? value : nb::object(nb::list());
}

nb::object request_from_dict(const Module &m, const rec::Builder &make, nb::handle cls, nb::handle data) {
    nb::list responses;
    nb::object items = list_or_empty(data, ORVEX_STR("responses"));
    host::for_each(items, [&](nb::handle item) {
        // PyDict_Check also accepts dict subclasses; strings, numbers and nulls in the list are
        // dropped, so [{...}, "x", null] yields one response.
        if (!PyDict_Check(item.ptr())) return;  // not an object: skipped
        // The response class is read from the module for each item, so it must be defined before
        // any request is parsed.
        nb::object record_cls = m.attr(ORVEX_STR("ApprovalResponseRecord"));
        responses.append(fn::call_method(record_cls, ORVEX_STR("from_dict"), {item}));
    });
    nb::object policy_id = get(data, ORVEX_STR("policy_id"), Py_None);
    // A false policy id such as "" or 0 becomes None; any true value is kept as it is, without
    // conversion to text.
    if (!host::truthy(policy_id)) policy_id = nb::none();
    nb::object id = text_of(get(data, ORVEX_STR("id"), empty_text()));
    nb::object status = text_of(get(data, ORVEX_STR("status"), empty_text()));
    nb::object warrant_id = text_of(get(data, ORVEX_STR("warrant_id"), empty_text()));
    nb::object tool = text_of(get(data, ORVEX_STR("tool"), empty_text()));
    // threshold, denied_reason and expires_at are stored as found, with None when absent.
    nb::object threshold = get(data, ORVEX_STR("threshold"), Py_None);
    nb::object denied_reason = get(data, ORVEX_STR("denied_reason"), Py_None);
    nb::object expires_at = get(data, ORVEX_STR("expires_at"), Py_None);
    nb::object raw = shallow_copy(data);
    // This order must match the names given to request->fill, with responses and raw last.
    return make.make(
        cls, {id, status, warrant_id, tool, policy_id, threshold, denied_reason, expires_at, responses, raw});
}

nb::object policy_from_dict(const rec::Builder &make, nb::handle cls, nb::handle data) {
    nb::list approver_keys;
    nb::object keys = list_or_empty(data, ORVEX_STR("approver_keys"));
    host::for_each(keys, [&](nb::handle key) { approver_keys.append(hex_or_text(key)); });
    // enabled is True when absent and reduced to a real bool otherwise: null gives False, and the
    // text "no" gives True because it is not empty.
    nb::object enabled = nb::bool_(host::truthy(get(data, ORVEX_STR("enabled"), Py_True)));
    nb::object id = text_of(get(data, ORVEX_STR("id"), empty_text()));
    nb::object name = text_of(get(data, ORVEX_STR("name"), empty_text()));
    nb::object tool_pattern = text_of(get(data, ORVEX_STR("tool_pattern"), empty_text()));
    // threshold falls back to 1 and ttl_seconds to 300 when absent; found values pass through
    // host::to_int.
    nb::object threshold = host::to_int(get(data, ORVEX_STR("threshold"), nb::int_(1)));
    nb::object ttl_seconds = host::to_int(get(data, ORVEX_STR("ttl_seconds"), nb::int_(300)));
    nb::object raw = shallow_copy(data);
    // This order must match the names given to policy->fill: id, name, tool_pattern, threshold,
    // approver_keys, ttl_seconds, enabled, raw.
    return make.make(cls, {id, name, tool_pattern, threshold, approver_keys, ttl_seconds, enabled, raw});
}

// ---- class construction ----------------------------------------------------------------------

struct Types {
    // These annotation objects are built once in the module init and shared by both define
    // functions: raw is Dict[str, Any] and opt_str is the optional form of str.
    nb::object str_t = nb::borrow((PyObject *) &PyUnicode_Type);
    nb::object int_t = nb::borrow((PyObject *) &PyLong_Type);
    nb::object bool_t = nb::borrow((PyObject *) &PyBool_Type);
    nb::object dict_t = nb::borrow((PyObject *) &PyDict_Type);
    nb::object list_t = nb::borrow((PyObject *) &PyList_Type);
    nb::object any = host::import_module("typing").attr("Any");
    nb::object raw = rec::typing_form("Dict", {str_t, any});
    nb::object opt_str = rec::optional(str_t);
};

// An empty default marks a field with no default; each field list below puts its required fields
// before its defaulted ones.
rec::Field required(const char *name, nb::handle type) { return {name, nb::borrow(type), {}}; }
rec::Field with_default(const char *name, nb::handle type, nb::handle value) {
    return {name, nb::borrow(type), nb::borrow(value)};
}
// Each default_factory is a type that is called to give a new empty dict or list, so records do
// not share one mutable default; raw fields pass repr as false.
rec::Field fresh(const char *name, nb::handle type, nb::handle factory, bool repr = true) {
    rec::Field f{name, nb::borrow(type), {}, repr};
    f.default_factory = nb::borrow(factory);
    return f;
}
// A URL field: shown with any password in it masked.
rec::Field url(rec::Field f, nb::handle redact_urls) {
    // The field's representation is filtered through the given function, here the module's
    // _redact_urls.
    f.repr_filter = nb::borrow(redact_urls);
    return f;
}
rec::Field credential(rec::Field f) {
    // The field's representation shows the mask instead of its value.
    f.repr_mask = nb::str(kRedacted);
    return f;
}

template <typename F>
fn::MethodDef method(const char *name, const char *doc, F &&impl) {
    // The methods take only self; property uses the same signature with the Property kind.
    return fn::method(name, doc, {"self"}, std::forward<F>(impl));
}
template <typename F>
fn::MethodDef property(const char *name, const char *doc, F &&impl) {
    return fn::method(name, doc, {"self"}, std::forward<F>(impl), fn::MethodKind::Property);
}
// A record's builder, made once its class exists: the class's from_dict makes instances with it.
struct BuilderSlot {
    // Stays empty until fill runs after make_record; the from_dict lambda copies the shared
    // pointer, so the slot lives as long as the method.
    std::unique_ptr<const rec::Builder> builder;
    void fill(nb::handle cls, std::initializer_list<const char *> field_names) {
        // The names are kept in the same order as the positional values the matching from_dict
        // passes to make.
        builder = std::make_unique<const rec::Builder>(cls, field_names);
    }
    // With the shared pointer, **slot first reaches the BuilderSlot and then the Builder.
    const rec::Builder &operator*() const { return *builder; }
};
using Slot = std::shared_ptr<BuilderSlot>;

template <typename F>
fn::MethodDef from_dict(const char *doc, F &&impl) {
    // A class method taking cls and data, which passes cls on to the Builder.
    return fn::method("from_dict", doc, {"cls", "data"}, std::forward<F>(impl), fn::MethodKind::Class);
}

void define_bootstrap_records(nb::module_ &m, const Types &t) {
    // The Module wrapper is captured by value in the method lambdas, so they keep it after this
    // function returns.
    Module mod(m);
    nb::object empty = nb::str("");
    nb::object none = nb::none();

    auto payload = std::make_shared<BuilderSlot>();
    // The payload is the only record built with frozen set to true.
    m.attr("ConnectTokenPayload") =
        rec::make_record(mod, "ConnectTokenPayload", "Decoded Quick Connect token payload.",
                         {
                             url(required("endpoint", t.str_t), m.attr("_redact_urls")),
                             credential(required("api_key", t.str_t)),
                             with_default("agent_id", t.str_t, empty),
                             credential(with_default("registration_token", t.str_t, empty)),
                             with_default("version", t.int_t, nb::int_(1)),
                         },
                         {from_dict("Payload from the token's JSON object (keys v, e, k, a, t).",
                                    [payload](nb::handle cls, nb::handle data) {
                                        return token_payload_from_dict(**payload, cls, data);
                                    })},
                         /*frozen=*/true);
    // Filled right after the class is stored on the module, because the Builder needs the finished
    // class.
    payload->fill(m.attr("ConnectTokenPayload"),
                  {"endpoint", "api_key", "agent_id", "registration_token", "version"});

    // ConnectConfig has no from_dict; unlike the payload, its unset agent id and token default to
    // None rather than "".
    m.attr("ConnectConfig") = rec::make_record(
        mod, "ConnectConfig", "Resolved configuration from a Quick Connect token.",
        {
            url(required("api_base_url", t.str_t), m.attr("_redact_urls")),
            credential(required("api_key", t.str_t)),
            with_default("agent_id", t.opt_str, none),
            credential(with_default("registration_token", t.opt_str, none)),
        },
        {
            property("is_agent_mode", "True when the token binds an agent (agent id and registration token).",
                     [](const fn::Ctx &ctx, nb::handle self) {
                         return is_agent_mode(rec::Fields(self, ctx.cls));
                     }),
            method("redacted_dict", "The configuration with both credentials replaced by \"<redacted>\".",
                   [](const fn::Ctx &ctx, nb::handle self) {
                       return config_redacted_dict(ctx.mod, rec::Fields(self, ctx.cls));
                   }),
        });

    // A check's raw mapping gets a new dict for each instance and is left out of its
    // representation.
    m.attr("BootstrapCheck") = rec::make_record(
        mod, "BootstrapCheck", "A single Quick Connect / SDK bootstrap verification check.",
        {
            required("name", t.str_t),
            required("status", t.str_t),
            required("message", t.str_t),
            with_default("remediation", t.str_t, empty),
            fresh("raw", t.raw, t.dict_t, /*repr=*/false),
        },
        {
            property(
                "ok", "status == \"ok\"",
                [](nb::handle self) { return equals(field(self, ORVEX_STR("status")), ORVEX_STR("ok")); }),
            property("warning", "status == \"warning\"",
                     [](nb::handle self) {
                         return equals(field(self, ORVEX_STR("status")), ORVEX_STR("warning"));
                     }),
            method("redacted_dict", "The check with its texts and raw mapping redacted.",
                   [mod](nb::handle self) { return check_redacted_dict(mod, self); }),
        });

    // Reading ClaimAgentResult from the module inside fill needs the assignment below to be done
    // first.
    auto claim = std::make_shared<BuilderSlot>();
    m.attr("ClaimAgentResult") = rec::make_record(
        mod, "ClaimAgentResult", "Result of POST /v1/agents/claim.",
        {
            required("agent_id", t.str_t),
            required("name", t.str_t),
            required("status", t.str_t),
            with_default("key_id", t.str_t, empty),
            with_default("registered_at", t.opt_str, none),
            fresh("raw", t.raw, t.dict_t, /*repr=*/false),
        },
        {
            from_dict(
                "Result from the claim response's JSON body.",
                [claim](nb::handle cls, nb::handle data) { return claim_from_dict(**claim, cls, data); }),
            method("redacted_dict", "The result with its raw mapping redacted.",
                   [mod](nb::handle self) { return claim_redacted_dict(mod, self); }),
        });

    claim->fill(m.attr("ClaimAgentResult"), {"agent_id", "name", "status", "key_id", "registered_at", "raw"});

    // Defined last because its annotations read ConnectConfig, BootstrapCheck and ClaimAgentResult
    // from the module.
    m.attr("BootstrapReport") = rec::make_record(
        mod, "BootstrapReport", "Result from ``orvex_cloud.doctor()``.",
        {
            required("ok", t.bool_t),
            required("config", m.attr("ConnectConfig")),
            required("checks", rec::typing_form("List", {m.attr("BootstrapCheck")})),
            with_default("claimed_agent", rec::optional(m.attr("ClaimAgentResult")), none),
        },
        {
            method("raise_for_error",
                   "Return the report; raise RuntimeError(\"<name>: <message>\") for the first check "
                   "whose status is \"error\".",
                   [](nb::handle self) { return raise_for_error(self); }),
            method("redacted_dict", "The report with every part redacted.",
                   [](nb::handle self) { return report_redacted_dict(self); }),
        });
}

void define_approval_records(nb::module_ &m, const Types &t) {
    Module mod(m);
    nb::object none = nb::none();

    auto response = std::make_shared<BuilderSlot>();
    // Must exist before ApprovalRequestRecord, which names it in an annotation and calls its
    // from_dict.
    m.attr("ApprovalResponseRecord") = rec::make_record(
        mod, "ApprovalResponseRecord", "A single approver response on an approval request.",
        {
            required("approver_key", t.str_t),
            required("signed_approval", t.str_t),
            with_default("external_id", t.str_t, nb::str("")),
            with_default("received_at", t.opt_str, none),
        },
        {from_dict("Response from its JSON object.", [response](nb::handle cls, nb::handle data) {
            return response_from_dict(**response, cls, data);
        })});
    response->fill(m.attr("ApprovalResponseRecord"),
                   {"approver_key", "signed_approval", "external_id", "received_at"});

    auto request = std::make_shared<BuilderSlot>();

    // The responses list and the raw dict each get a new default per instance.
    m.attr("ApprovalRequestRecord") = rec::make_record(
        mod, "ApprovalRequestRecord", "Approval request returned by the Orvex Cloud API.",
        {
            required("id", t.str_t),
            required("status", t.str_t),
            required("warrant_id", t.str_t),
            required("tool", t.str_t),
            with_default("policy_id", t.opt_str, none),
            with_default("threshold", rec::optional(t.int_t), none),
            with_default("denied_reason", t.opt_str, none),
            with_default("expires_at", t.opt_str, none),
            fresh("responses", rec::typing_form("List", {m.attr("ApprovalResponseRecord")}), t.list_t),
            fresh("raw", t.raw, t.dict_t, /*repr=*/false),
        },
        {from_dict("Request from its JSON object; responses that are not objects are skipped.",
                   [mod, request](nb::handle cls, nb::handle data) {
                       return request_from_dict(mod, **request, cls, data);
                   })});
    request->fill(m.attr("ApprovalRequestRecord"),
                  {"id", "status", "warrant_id", "tool", "policy_id", "threshold", "denied_reason",
                   "expires_at", "responses", "raw"});

    auto policy = std::make_shared<BuilderSlot>();

    // threshold and approver_keys are required in the constructor, while from_dict always supplies
    // them with fallbacks.
    m.attr("ApprovalPolicyRecord") = rec::make_record(
        mod, "ApprovalPolicyRecord", "Approval policy returned by the Orvex Cloud API.",
        {
            required("id", t.str_t),
            required("name", t.str_t),
            required("tool_pattern", t.str_t),
            required("threshold", t.int_t),
            required("approver_keys", rec::typing_form("List", {t.str_t})),
            with_default("ttl_seconds", t.int_t, nb::int_(300)),
            with_default("enabled", t.bool_t, nb::bool_(true)),
            fresh("raw", t.raw, t.dict_t, /*repr=*/false),
        },
        {from_dict(
            "Policy from its JSON object (threshold 1, ttl_seconds 300, enabled when absent).",
            [policy](nb::handle cls, nb::handle data) { return policy_from_dict(**policy, cls, data); })});
    policy->fill(m.attr("ApprovalPolicyRecord"), {"id", "name", "tool_pattern", "threshold", "approver_keys",
                                                  "ttl_seconds", "enabled", "raw"});
}

}  // namespace

// The redaction functions must be on the module before the classes are defined: URL fields read
// _redact_urls at definition, and redacted_dict reads all three at call time.
NB_MODULE(models, m) {
    m.doc() =
        "Records exchanged with the Orvex Cloud API: Quick Connect bootstrap records and approval "
        "records, as dataclasses with native methods. Representations and redacted views never show "
        "a credential.";
    nb::object dataclasses = host::import_module("dataclasses");
    m.attr("dataclass") = nb::object(dataclasses.attr("dataclass"));
    m.attr("field") = nb::object(dataclasses.attr("field"));
    m.attr("redact_dict") = host::import_from("orvex_cloud.redaction", "redact_dict");
    m.attr("redact_text") = host::import_from("orvex_cloud.redaction", "redact_text");
    m.attr("_redact_urls") = host::import_from("orvex_cloud.redaction", "_redact_urls");

    // Building Types imports typing; it is passed by reference to both define functions and lives
    // until the init returns.
    Types types;
    define_bootstrap_records(m, types);
    define_approval_records(m, types);
}
