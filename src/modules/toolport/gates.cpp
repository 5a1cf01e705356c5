#include "toolport.hpp"

namespace orvex::toolport {

// ---- CBOR readers ----------------------------------------------------------------------------

// A bytes-like argument, held for the reader's run (a bytearray cannot be resized meanwhile).
class Buffer {
public:
    explicit Buffer(nb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) < 0) throw nb::python_error();
        held_ = true;
    }
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    std::span<const uint8_t> bytes() const {
        return {static_cast<const uint8_t *>(view_.buf), static_cast<size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

static nb::object decode_key(std::span<const uint8_t> key) {
    PyObject *text = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(key.data()),
                                          static_cast<Py_ssize_t>(key.size()), "replace");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

static bool is_key(std::span<const uint8_t> key, const char *name, size_t name_len) {
    return key.size() == name_len && std::memcmp(key.data(), name, name_len) == 0;
}

// Whether a gate (an encoded value already read whole) has "args" exactly CBOR null (its last
// "args"). Reading inside a value that was skipped without error cannot fail.
static bool whole_tool_gate(std::span<const uint8_t> gate) {
    std::span<const uint8_t> args;
    bool found = false;
    StrictDecoder(gate).map_entries([&](const cbor::Entry &e) {
        if (is_key(e.key, "args", 4)) {
            found = true;
            args = e.value;
        }
    });
    return found && args.size() == 1 && args[0] == 0xF6;
}

// The whole-tool gate keys of an extension. A gate map's entries are read only after the whole
// top-level map has been skipped without error, so every failure (and so its text) comes from the
// top-level walk, in byte order.
static nb::object whole_tool_gate_keys(std::span<const uint8_t> data) {
    nb::object result = nb::steal(PySet_New(nullptr));
    if (!result.is_valid()) throw nb::python_error();
    std::vector<cbor::Entry> entries;
    StrictDecoder(data).map_entries([&](const cbor::Entry &e) { entries.push_back(e); });
    // A later entry with the same (decoded) key replaces an earlier one: walk backwards and
    // take each key's last entry only.
    nb::object seen = nb::steal(PySet_New(nullptr));
    if (!seen.is_valid()) throw nb::python_error();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        nb::object key = decode_key(it->key);
        int present = PySet_Contains(seen.ptr(), key.ptr());
        if (present < 0) throw nb::python_error();
        if (present) continue;
        if (PySet_Add(seen.ptr(), key.ptr()) < 0) throw nb::python_error();
        if (whole_tool_gate(it->value) && PySet_Add(result.ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    return result;
}

// Whether `name` (UTF-8 without U+FFFD, so only a key of exactly these bytes decodes to it) is
// a whole-tool gate key, without building the set. Throws cbor::Error as the set reader does.
static bool name_is_whole_tool_gate(std::span<const uint8_t> data, const char *name, size_t name_len) {
    bool found = false;
    std::span<const uint8_t> last;
    StrictDecoder(data).map_entries([&](const cbor::Entry &e) {
        if (is_key(e.key, name, name_len)) {
            found = true;
            last = e.value;
        }
    });
    return found && whole_tool_gate(last);
}

nb::object gate_keys_of(nb::handle data) {
    if (data.is_none()) return nb::steal(PySet_New(nullptr));
    Buffer buf(data);
    try {
        return whole_tool_gate_keys(buf.bytes());
    } catch (cbor::Error &e) {
        raise_text(PyExc_ValueError, e.message);
    }
}

// The text keys of a top-level map, every value skipped: the first kMaxItems entries, up to a key
// cut short or a nested container too large to read whole.
static nb::object map_text_keys(std::span<const uint8_t> data) {
    nb::object result = nb::steal(PySet_New(nullptr));
    if (!result.is_valid()) throw nb::python_error();
    LenientDecoder in(data);
    if (in.at_end() || (data[0] >> 5) != cbor::kMap) return result;
    uint64_t count = in.argument(in.initial());
    uint64_t entries = count < cbor::kMaxItems ? count : cbor::kMaxItems;
    try {
        for (uint64_t i = 0; i < entries && !in.at_end(); ++i) {
            uint8_t key_initial = in.initial();
            if ((key_initial >> 5) == cbor::kText) {
                uint64_t length = in.argument(key_initial);
                if (length > in.remaining()) break;
                nb::object key = decode_key(in.take(length));
                if (PySet_Add(result.ptr(), key.ptr()) < 0) throw nb::python_error();
            } else {
                in.skip_rest(key_initial);
            }
            in.skip_item();
        }
    } catch (cbor::StopScan &) {}
    return result;
}

nb::object map_text_keys_of(nb::handle data) {
    if (data.is_none()) return nb::steal(PySet_New(nullptr));
    Buffer buf(data);
    try {
        return map_text_keys(buf.bytes());
    } catch (cbor::Error &e) {
        raise_text(PyExc_ValueError, e.message);
    }
}

// Whether `tool_name` is among the whole-tool gate keys of `raw`; errors propagate.
static bool raw_gates_tool(const Module &m, const Helpers &own, nb::handle raw, nb::handle tool_name) {
    fn::OwnFunctions::Function keys_fn = own.get(m, kGateKeys);
    if (keys_fn.own && PyUnicode_CheckExact(tool_name.ptr())) {
        Py_ssize_t name_len = 0;
        const char *name = PyUnicode_AsUTF8AndSize(tool_name.ptr(), &name_len);
        if (!name) throw nb::python_error();  // lone surrogates: no decoded key equals it
        // A name holding U+FFFD could equal a key decoded with replacements: use the set.
        if (!std::strstr(name, "\xEF\xBF\xBD") && std::strlen(name) == static_cast<size_t>(name_len)) {
            Buffer buf(raw);
            try {
                return name_is_whole_tool_gate(buf.bytes(), name, static_cast<size_t>(name_len));
            } catch (cbor::Error &e) {
                raise_text(PyExc_ValueError, e.message);
            }
        }
    }
    nb::object keys = fn::call(keys_fn.fn, {raw});
    int r = PySequence_Contains(keys.ptr(), tool_name.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool is_tool_unconditionally_gated(const Module &m, const Helpers &own, nb::handle tool_name) {
    try {
        nb::object warrant_scope =
            host::import_from(ORVEX_STR("orvex.decorators"), ORVEX_STR("warrant_scope"));
        nb::object w = fn::call(warrant_scope, {});
        if (w.is_none()) return false;
        nb::object raw = fn::call_method(w, ORVEX_STR("extension"), {ORVEX_STR(kGatesExtension)});
        if (!host::truthy(raw)) return false;
        return raw_gates_tool(m, own, raw, tool_name);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return false;
    } catch (cbor::Error &) {
        return false;
    }
}

}  // namespace orvex::toolport
