// orvex_cloud.redaction: removes credentials from values before they are shown, logged or
// returned as a "redacted" view. A value stored under a secret key name is replaced whole; any
// text anywhere in a nested value is scrubbed of credential-shaped substrings.
//
// The token prefixes are the scanner's constants, published here and nowhere else: the connect
// module reads _CONNECT_PREFIX and _CREDENTIAL_PREFIXES from this module.
//
// redact_text runs the native single-pass scanner (secret_scanner.hpp) that gives exactly the
// text the host's `re` would give for the four patterns of _TOKEN_PATTERNS applied one after the
// other, followed by the bearer-tail rule. _TOKEN_PATTERNS holds the same four patterns as compiled
// host patterns: they describe the scanner, and they are used instead of it when a caller
// rebinds _TOKEN_PATTERNS or _REDACTED (so monkeypatching works as with a Python module).
#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "function.hpp"
#include "guard.hpp"
#include "host.hpp"
#include "secret_scanner.hpp"

namespace nb = nanobind;
namespace host = orvex::host;
namespace fn = orvex::fn;
namespace secrets = orvex::secrets;

namespace {

constexpr const char *kModule = "orvex_cloud.redaction";

// ---- the chosen constants (one value each for the whole system) ----------------------------

using secrets::kConnectPrefix;
using secrets::kCredentialMinTail;
using secrets::kCredentialPrefixes;
using secrets::kMarker;

constexpr const char *kSecretKeys[] = {
    "api_key", "apikey", "authorization", "client_secret", "connect_token", "registration_token",
    "secret",  "token",  "password",
};
// Tested after the set, in this order.
constexpr std::string_view kSecretSuffixes[] = {"_token", "_secret", "_password", "_api_key"};

// ---- module state and per-call view of the module's attributes --------------------------------

// Set once at load: the objects the module starts with, to tell whether a caller rebound them.
struct State {
    nb::object module;
    nb::object marker;
    nb::object patterns[4];
    nb::object redact, redact_text, is_secret_key;
};
using StatePtr = std::shared_ptr<State>;

// The module's attributes as one top-level call sees them (read on first use, as a Python
// function reads its globals).
class Call {
public:
    explicit Call(const StatePtr &state) : s_(*state) {}

    nb::handle marker() {
        if (!marker_.is_valid()) marker_ = s_.module.attr(ORVEX_STR("_REDACTED"));
        return marker_;
    }
    nb::handle secret_keys() {
        if (!secret_keys_.is_valid()) secret_keys_ = s_.module.attr(ORVEX_STR("_SECRET_KEYS"));
        return secret_keys_;
    }
    nb::handle redact_fn() {
        if (!redact_.is_valid()) redact_ = s_.module.attr(ORVEX_STR("redact"));
        return redact_;
    }
    nb::handle redact_text_fn() {
        if (!redact_text_.is_valid()) redact_text_ = s_.module.attr(ORVEX_STR("redact_text"));
        return redact_text_;
    }
    nb::handle is_secret_key_fn() {
        if (!is_secret_key_.is_valid()) is_secret_key_ = s_.module.attr(ORVEX_STR("_is_secret_key"));
        return is_secret_key_;
    }
    bool own_redact() { return redact_fn().ptr() == s_.redact.ptr(); }
    bool own_redact_text() { return redact_text_fn().ptr() == s_.redact_text.ptr(); }
    bool own_is_secret_key() { return is_secret_key_fn().ptr() == s_.is_secret_key.ptr(); }

    nb::object re() { return s_.module.attr(ORVEX_STR("re")); }

    nb::handle patterns() {
        if (!patterns_.is_valid()) patterns_ = s_.module.attr(ORVEX_STR("_TOKEN_PATTERNS"));
        return patterns_;
    }

    // The scanner stands for the four original patterns and the "<redacted>" marker only.
    bool scanner_applies() {
        if (!scanner_applies_.has_value()) {
            nb::handle list = patterns();
            bool same = PyList_CheckExact(list.ptr()) && PyList_GET_SIZE(list.ptr()) == 4;
            for (Py_ssize_t k = 0; same && k < 4; ++k)
                same = PyList_GET_ITEM(list.ptr(), k) == s_.patterns[k].ptr();
            nb::handle mark = marker();
            same =
                same && (mark.ptr() == s_.marker.ptr() ||
                         (PyUnicode_CheckExact(mark.ptr()) &&
                          PyUnicode_CompareWithASCIIString(mark.ptr(), std::string(kMarker).c_str()) == 0));
            scanner_applies_ = same;
        }
        return *scanner_applies_;
    }

private:
    const State &s_;
    nb::object marker_, secret_keys_, redact_, redact_text_, is_secret_key_, patterns_;
    std::optional<bool> scanner_applies_;
};

// ---- redact_text -----------------------------------------------------------------------------

// The bearer-tail rule as a host pattern, for a marker other than the scanner's.
nb::object bearer_tail_pattern(nb::handle re, nb::handle marker) {
    nb::object escaped = re.attr("escape")(marker);
    nb::object source = nb::str("(?i)(bearer\\s+(?-i:{0}))(?:[A-Za-z0-9._~+/=-]|(?-i:{0}))*").format(escaped);
    return re.attr("compile")(source);
}

// The passes through the host's `re`: used when the module's patterns or marker were rebound,
// and for a value that is not text (the host then raises its own TypeError).
nb::object redact_text_by_host(Call &call, nb::handle value) {
    nb::object text = nb::borrow(value);
    nb::handle marker = call.marker();
    nb::object iterator = nb::steal(PyObject_GetIter(call.patterns().ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject *item = PyIter_Next(iterator.ptr())) {
        nb::object pattern = nb::steal(item);
        text = pattern.attr("sub")(marker, text);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return bearer_tail_pattern(call.re(), marker).attr("sub")(nb::str("\\1"), text);
}

nb::object redact_text(Call &call, nb::handle value) {
    if (PyUnicode_Check(value.ptr()) && call.scanner_applies()) return secrets::redact(value.ptr());
    return redact_text_by_host(call, value);
}

// ---- _is_secret_key --------------------------------------------------------------------------

bool contains(nb::handle container, nb::handle item) {
    // A plain set needs no trip through the sequence protocol (and a str probe runs no code).
    int r = PyAnySet_CheckExact(container.ptr()) ? PySet_Contains(container.ptr(), item.ptr())
                                                 : PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool has_secret_suffix(std::string_view name) {
    for (std::string_view suffix : kSecretSuffixes)
        if (name.ends_with(suffix)) return true;
    return false;
}

// Whether any of the 8 ASCII characters in `word` is an upper-case letter or "-".
inline bool upper_or_dash(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const uint64_t upper = (word + ones * (0x80 - 'A')) & ~(word + ones * (0x80 - 'Z' - 1));
    const uint64_t dash = word ^ (ones * '-');
    return ((upper | ((dash - ones) & ~dash)) & high) != 0;
}

// Whether lower-casing with "-" turned into "_" changes the ASCII text.
bool changes_when_normalized(const char *data, size_t size) {
    size_t k = 0;
    for (; k + 8 <= size; k += 8) {
        uint64_t word;
        std::memcpy(&word, data + k, 8);
        if (upper_or_dash(word)) return true;
    }
    uint64_t rest = 0;  // zero bytes are neither
    std::memcpy(&rest, data + k, size - k);
    return upper_or_dash(rest);
}

// An ASCII key (exact str) lower-cased with "-" turned into "_", without a round trip through
// the host, and whether it ends with a secret suffix. Both depend on the text only.
struct NormalizedKey {
    nb::object key;  // held, so that its address names it for as long as the entry lives
    nb::object text;
    bool secret_suffix = false;
};

void normalize(nb::handle key, NormalizedKey &out) {
    const char *data = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(key.ptr()));
    const size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(key.ptr()));
    out.key = nb::object();  // until the entry is whole
    if (!changes_when_normalized(data, size)) {
        out.text = nb::borrow(key);
    } else {
        PyObject *text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
        if (!text) throw nb::python_error();
        char *lowered = reinterpret_cast<char *>(PyUnicode_1BYTE_DATA(text));
        for (size_t k = 0; k < size; ++k) {
            char c = data[k];
            lowered[k] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : (c == '-' ? '_' : c);
        }
        out.text = nb::steal(text);
    }
    out.secret_suffix = has_secret_suffix(
        std::string_view(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(out.text.ptr())), size));
    out.key = nb::borrow(key);
}

// A walk meets the same key objects again and again (a decoder shares them between records):
// it keeps what it worked out for each, by address, for the length of the walk.
class KeyCache {
public:
    const NormalizedKey &get(nb::handle key) {
        if (entries_.empty()) entries_.resize(kSize);
        const uintptr_t address = reinterpret_cast<uintptr_t>(key.ptr());
        const size_t home = static_cast<size_t>((address * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
        // A few slots on from the home slot, then the home slot is reused.
        for (size_t probe = 0; probe < kProbes; ++probe) {
            NormalizedKey &entry = entries_[(home + probe) % kSize];
            if (entry.key.ptr() == key.ptr()) return entry;
            if (!entry.key.is_valid()) {
                normalize(key, entry);
                return entry;
            }
        }
        NormalizedKey &entry = entries_[home];
        normalize(key, entry);
        return entry;
    }

private:
    static constexpr unsigned kBits = 8;
    static constexpr size_t kSize = size_t(1) << kBits, kProbes = 8;
    std::vector<NormalizedKey> entries_;
};

bool is_secret_key(Call &call, const NormalizedKey &key) {
    nb::handle keys = call.secret_keys();
    // With a plain set, `in` has no effects to keep in order: the suffix may answer first.
    if (key.secret_suffix && PyAnySet_CheckExact(keys.ptr())) return true;
    return contains(keys, key.text) || key.secret_suffix;
}

bool is_secret_key(Call &call, nb::handle key, KeyCache *cache = nullptr) {
    if (PyUnicode_CheckExact(key.ptr()) && PyUnicode_IS_ASCII(key.ptr())) {
        if (cache) return is_secret_key(call, cache->get(key));
        NormalizedKey normalized;
        normalize(key, normalized);
        return is_secret_key(call, normalized);
    }
    // Anything else goes through its own methods, as in Python (a key that is not text fails
    // with the host's AttributeError).
    nb::object normalized = key.attr(ORVEX_STR("lower"))().attr(ORVEX_STR("replace"))("-", "_");
    if (contains(call.secret_keys(), normalized)) return true;
    for (std::string_view suffix : kSecretSuffixes)
        if (host::truthy(normalized.attr("endswith")(nb::str(suffix.data(), suffix.size())))) return true;
    return false;
}

// ---- redact ----------------------------------------------------------------------------------

class Walker {
public:
    explicit Walker(Call &call) : call_(call) {}

    nb::object redact(nb::handle value, nb::handle key) {
        if (key_is_secret(key)) return nb::borrow(call_.marker());
        return redact_value(value);
    }

private:
    // What `redact` gives for a value whose key is not secret.
    nb::object redact_value(nb::handle value) {
        PyObject *v = value.ptr();
        if (PyUnicode_Check(v)) {
            if (scan_text()) return secrets::redact(v);
            if (call_.own_redact_text()) return redact_text(call_, value);
            return call_.redact_text_fn()(value);
        }
        bool is_dict = PyDict_Check(v), is_list = PyList_Check(v), is_tuple = PyTuple_Check(v);
        if (!is_dict && !is_list && !is_tuple) return nb::borrow(value);

        orvex::guard::Level level(depth_, stack_);
        if (is_dict) return walk_dict(value);
        if (is_list) return walk_list(value);
        return walk_tuple(value);
    }

    // Text goes straight to the scanner while the module's redact_text and patterns are its own
    // (decided once per walk, as the module attributes are read once per call).
    bool scan_text() {
        if (scan_text_ < 0) scan_text_ = call_.own_redact_text() && call_.scanner_applies();
        return scan_text_ > 0;
    }

private:
    bool key_is_secret(nb::handle key) {
        if (PyUnicode_CheckExact(key.ptr())) {
            if (PyUnicode_GET_LENGTH(key.ptr()) == 0) return false;
        } else if (!host::truthy(key)) {
            return false;
        }
        if (call_.own_is_secret_key()) return is_secret_key(call_, key, &keys_);
        return host::truthy(call_.is_secret_key_fn()(key));
    }

    // A nested value goes through the module's `redact`, as the Python function's recursion does.
    nb::object nested(nb::handle value, nb::handle key) {
        if (call_.own_redact()) return redact(value, key);
        return host::call(call_.redact_fn(), nb::make_tuple(value), host::kwargs({{ORVEX_STR("key"), key}}));
    }

    nb::object nested(nb::handle value) {
        if (call_.own_redact()) return redact_value(value);  // the empty key is never secret
        return call_.redact_fn()(value);
    }

    static nb::object key_text(nb::handle key) {
        if (PyUnicode_CheckExact(key.ptr())) return nb::borrow(key);
        return host::str(key);
    }

    void put(nb::dict &result, nb::handle key, nb::handle value) {
        nb::object text = key_text(key);
        nb::object redacted = nested(value, text);
        if (PyDict_SetItem(result.ptr(), text.ptr(), redacted.ptr()) < 0) throw nb::python_error();
    }

    static void check_size(PyObject *dict, Py_ssize_t size) {
        if (PyDict_GET_SIZE(dict) != size) {
            host::raise_new(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    }

    // A plain dict with text keys starts as a copy of itself (the host clones its table in one
    // go), and only the values the walk changed are stored again. The copy must hold exactly the
    // entries the walk meets, in order: on any other course (a key that is not text, a dict
    // changed by a callback) the result is built entry by entry from that point on.
    nb::object walk_dict(nb::handle value) {
        PyObject *source = value.ptr();
        if (!PyDict_CheckExact(source)) {
            // A subclass walks its entries through its own items().
            nb::dict result;
            nb::object items = value.attr("items")();
            for (nb::handle entry : items) {
                std::vector<nb::object> pair = host::unpack(entry, 2);
                put(result, pair[0], pair[1]);
            }
            return result;
        }
        nb::object copy = nb::steal(PyDict_Copy(source));
        if (!copy.is_valid()) throw nb::python_error();
        const Py_ssize_t size =
            PyDict_GET_SIZE(source);  // as the walk starts (a collection may run in the copy)
        Py_ssize_t pos = 0, copy_pos = 0, done = 0;
        PyObject *k, *v, *copy_key, *copy_value;
        while (PyDict_Next(source, &pos, &k, &v)) {
            nb::object key = nb::borrow(k), item = nb::borrow(v);  // held across host calls
            if (!PyUnicode_CheckExact(k) || !PyDict_Next(copy.ptr(), &copy_pos, &copy_key, &copy_value) ||
                copy_key != k) {
                nb::dict result = first_entries(copy, done);
                put(result, key, item);
                check_size(source, size);
                while (PyDict_Next(source, &pos, &k, &v)) {
                    nb::object next_key = nb::borrow(k), next_item = nb::borrow(v);
                    put(result, next_key, next_item);
                    check_size(source, size);
                }
                return result;
            }
            nb::object redacted = nested(item, key);
            // Replacing the value of a present key leaves the copy's order and positions as they are.
            if (redacted.ptr() != copy_value && PyDict_SetItem(copy.ptr(), k, redacted.ptr()) < 0)
                throw nb::python_error();
            ++done;
            check_size(source, size);
        }
        if (PyDict_GET_SIZE(copy.ptr()) != done) return first_entries(copy, done);
        return copy;
    }

    // A new dict of the first `count` entries of `dict`.
    static nb::dict first_entries(nb::handle dict, Py_ssize_t count) {
        nb::dict result;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        for (Py_ssize_t n = 0; n < count && PyDict_Next(dict.ptr(), &pos, &k, &v); ++n)
            if (PyDict_SetItem(result.ptr(), k, v) < 0) throw nb::python_error();
        return result;
    }

    // A plain list starts as a copy of itself too; an item is stored again only when the walk
    // changed it (or a callback changed the list under the walk).
    nb::object walk_list(nb::handle value) {
        PyObject *source = value.ptr();
        if (!PyList_CheckExact(source)) {
            nb::list result;
            for (nb::handle item : value) result.append(nested(item));
            return result;
        }
        nb::object result = nb::steal(PyList_GetSlice(source, 0, PyList_GET_SIZE(source)));
        if (!result.is_valid()) throw nb::python_error();
        Py_ssize_t k = 0;
        for (; k < PyList_GET_SIZE(source); ++k) {
            nb::object item = nb::borrow(PyList_GET_ITEM(source, k));
            nb::object redacted = nested(item);
            if (k >= PyList_GET_SIZE(result.ptr())) {
                if (PyList_Append(result.ptr(), redacted.ptr()) < 0) throw nb::python_error();
            } else if (PyList_GET_ITEM(result.ptr(), k) != redacted.ptr()) {
                PyList_SetItem(result.ptr(), k, redacted.release().ptr());  // steals; cannot fail here
            }
        }
        if (k < PyList_GET_SIZE(result.ptr()) &&
            PyList_SetSlice(result.ptr(), k, PyList_GET_SIZE(result.ptr()), nullptr) < 0)
            throw nb::python_error();
        return result;
    }

    nb::object walk_tuple(nb::handle value) {
        PyObject *source = value.ptr();
        if (!PyTuple_CheckExact(source)) {
            nb::list items;
            for (nb::handle item : value) items.append(nested(item));
            PyObject *tuple = PyList_AsTuple(items.ptr());
            if (!tuple) throw nb::python_error();
            return nb::steal(tuple);
        }
        const Py_ssize_t size = PyTuple_GET_SIZE(source);
        nb::object result = nb::steal(PyTuple_New(size));
        if (!result.is_valid()) throw nb::python_error();
        // Out of the collector's sight until every slot is filled.
        if (size > 0) PyObject_GC_UnTrack(result.ptr());
        for (Py_ssize_t k = 0; k < size; ++k) {
            nb::object redacted = nested(nb::handle(PyTuple_GET_ITEM(source, k)));
            PyTuple_SET_ITEM(result.ptr(), k, redacted.release().ptr());
        }
        if (size > 0) PyObject_GC_Track(result.ptr());
        return result;
    }

    Call &call_;
    int depth_ = 0;
    orvex::guard::StackGuard stack_;
    KeyCache keys_;
    int scan_text_ = -1;
};

// ---- module constants ------------------------------------------------------------------------

nb::str text_of(std::string_view s) { return nb::str(s.data(), s.size()); }

// re.compile(prefix + word class + quantifier); the prefixes hold no metacharacters.
nb::object compile_prefixed(nb::handle re, std::string_view prefix, nb::handle quantifier) {
    nb::object source = nb::str("{}[A-Za-z0-9_-]{}").format(text_of(prefix), quantifier);
    return re.attr("compile")(source);
}

nb::list token_patterns(nb::handle re) {
    nb::list patterns;
    patterns.append(compile_prefixed(re, kConnectPrefix, nb::str("+")));
    nb::object at_least = nb::str("{{{},}}").format(kCredentialMinTail);
    for (std::string_view prefix : kCredentialPrefixes)
        patterns.append(compile_prefixed(re, prefix, at_least));
    nb::object ignore_case = re.attr("IGNORECASE");
    patterns.append(re.attr("compile")(nb::str("Bearer\\s+[A-Za-z0-9._~+/=-]+"), ignore_case));
    return patterns;
}

constexpr const char *kModuleDoc =
    "Secret redaction: removes credentials from values before they are shown, logged or\n"
    "returned as a redacted view.\n\n"
    "A value stored under a secret key name (_is_secret_key) is replaced whole by _REDACTED;\n"
    "text anywhere in a nested value is scrubbed by redact_text: every match of the four\n"
    "patterns of _TOKEN_PATTERNS, applied one after the other, becomes \"<redacted>\", and then\n"
    "whatever of a credential still follows a marker standing after \"Bearer\" and white space\n"
    "(class characters [A-Za-z0-9._~+/=-] and further markers) is dropped, so that\n"
    "\"Bearer ok_...payload.sig\" becomes \"Bearer <redacted>\".\n\n"
    "redact_text is a native scanner giving exactly the text of those passes through the host's\n"
    "`re` (Unicode white space, case-insensitive \"Bearer\" and class as `re` reads them); when\n"
    "_TOKEN_PATTERNS or _REDACTED is rebound, the host's patterns run instead. Memory: the\n"
    "result, made once at its final size, and a list of the replaced spans; a str with nothing\n"
    "to replace is returned as it is. redact walks dicts, lists and tuples natively, one\n"
    "level of the host's recursion limit per level of nesting and never deeper than the thread's\n"
    "stack allows, so deep or self-containing values raise RecursionError.\n\n"
    "_CONNECT_PREFIX and _CREDENTIAL_PREFIXES are the token prefixes of the whole system.";

}  // namespace

NB_MODULE(redaction, m) {
    m.doc() = kModuleDoc;

    nb::object re = host::import_module("re");
    m.attr("re") = re;

    nb::list credential_prefixes;
    for (std::string_view prefix : kCredentialPrefixes) credential_prefixes.append(text_of(prefix));
    m.attr("_CONNECT_PREFIX") = text_of(kConnectPrefix);
    m.attr("_CREDENTIAL_PREFIXES") = nb::tuple(credential_prefixes);

    nb::set secret_keys;
    for (const char *name : kSecretKeys) {
        // Interned, as the constants of a set display in Python source are: a key spelled the
        // same way in the caller's code is then found by identity.
        PyObject *text = PyUnicode_InternFromString(name);
        if (!text) throw nb::python_error();
        secret_keys.add(nb::steal(text));
    }
    m.attr("_SECRET_KEYS") = secret_keys;
    nb::list patterns = token_patterns(re);
    m.attr("_TOKEN_PATTERNS") = patterns;
    m.attr("_REDACTED") = text_of(kMarker);

    auto state = std::make_shared<State>();
    state->module = nb::borrow(m);
    state->marker = m.attr("_REDACTED");
    for (size_t k = 0; k < 4; ++k) state->patterns[k] = patterns[k];

    fn::def(m, "_is_secret_key",
            "Whether a value stored under this key name must be hidden whole.\n\n"
            "The name is lower-cased with \"-\" turned into \"_\"; it is secret when it is one of\n"
            "_SECRET_KEYS or ends with \"_token\", \"_secret\", \"_password\" or \"_api_key\".",
            {"key"}, [state](nb::object key) {
                Call call(state);
                return is_secret_key(call, key);
            });
    fn::def(m, "redact_text", "The text with every credential-shaped substring replaced by \"<redacted>\".",
            {"value"}, [state](nb::object value) {
                Call call(state);
                return redact_text(call, value);
            });
    fn::def(m, "redact",
            "The value with its secret parts replaced (same shape; new containers where walked).\n\n"
            "A value under a secret key name is replaced whole; text is scrubbed with redact_text;\n"
            "dicts (keys made text), lists and tuples are walked; anything else is returned as it is.",
            {"value", fn::kw_only, fn::opt("key", nb::str(""))}, [state](nb::object value, nb::object key) {
                Call call(state);
                return Walker(call).redact(value, key);
            });
    fn::def(m, "redact_dict", "redact() of a mapping.", {"value"},
            [state](nb::object value) { return state->module.attr(ORVEX_STR("redact"))(value); });
    fn::def(m, "redact_list", "redact() of a list.", {"value"},
            [state](nb::object value) { return state->module.attr(ORVEX_STR("redact"))(value); });

    // A password written into a URL (scheme://user:password@host) is not credential-shaped: the
    // places that show a base URL or an endpoint mask it with this (the password may hold "@"
    // but not "/", "?" or "#").
    m.attr("_URL_PASSWORD") = fn::call_method(
        re, ORVEX_STR("compile"), {ORVEX_STR("(?i)\\b([a-z][a-z0-9+.\\-]*://[^/?#@\\s:]*):[^/?#\\s]*@")});
    fn::def(m, "_redact_urls",
            "The text with the password of every URL in it masked: https://user:<redacted>@host.", {"text"},
            [](const fn::Ctx &ctx, nb::handle text) -> nb::object {
                // Text without "@" holds no password to mask (the pattern needs one): most base
                // URLs, returned as they are without a pattern run.
                if (PyUnicode_Check(text.ptr())) {
                    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '@', 0, PY_SSIZE_T_MAX, 1);
                    if (at == -2) throw nb::python_error();
                    if (at == -1) return nb::borrow(text);
                }
                nb::object replacement = host::add(ORVEX_STR("\\1:"), ctx.mod.attr(ORVEX_STR("_REDACTED")));
                replacement = host::add(replacement, ORVEX_STR("@"));
                return fn::call_method(ctx.mod.attr(ORVEX_STR("_URL_PASSWORD")), ORVEX_STR("sub"),
                                       {replacement, text});
            });

    state->redact = m.attr("redact");
    state->redact_text = m.attr("redact_text");
    state->is_secret_key = m.attr("_is_secret_key");
}
