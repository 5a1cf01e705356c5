#include "records.hpp"

#include <stdexcept>
#include <string>

#include "classes.hpp"
#include "host.hpp"

namespace orvex::records {

namespace {

struct ShownField {
    nb::object name;
    nb::object mask;    // invalid: shown as it is
    nb::object filter;  // invalid: shown as it is
};

// The dataclass representation, with masked fields replaced when their value is true. The text
// is joined from its pieces in one step: formatting each "name=value" through str.format made it
// several times slower than the dataclass's own representation.
nb::object masked_repr(nb::handle self, const std::vector<ShownField> &shown) {
    int entered = Py_ReprEnter(self.ptr());
    if (entered < 0) throw nb::python_error();
    if (entered > 0) return nb::str("...");
    struct Leave {
        PyObject *obj;
        ~Leave() { Py_ReprLeave(obj); }
    } leave{self.ptr()};

    nb::object cls = getattr(self, ORVEX_STR("__class__"));
    nb::object qualname = getattr(cls, ORVEX_STR("__qualname__"));
    if (!PyUnicode_CheckExact(qualname.ptr())) {
        PyObject *text = PyObject_Format(qualname.ptr(), ORVEX_STR("").ptr());
        if (!text) throw nb::python_error();
        qualname = nb::steal(text);
    }
    // qualname "(" {", " name "=" repr} ")"
    size_t count = 3 + 4 * shown.size() - (shown.empty() ? 0 : 1);
    PyObject *made = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (!made) throw nb::python_error();
    nb::object pieces = nb::steal(made);
    Py_ssize_t at = 0;
    auto put = [&](nb::handle piece) {
        PyTuple_SET_ITEM(pieces.ptr(), at++, nb::borrow(piece).release().ptr());
    };
    put(qualname);
    put(ORVEX_STR("("));
    for (const ShownField &f : shown) {
        nb::object value = getattr(self, f.name);
        if (f.filter.is_valid() && PyUnicode_Check(value.ptr())) value = fn::call(f.filter, {value});
        nb::handle show = (f.mask.is_valid() && host::truthy(value)) ? nb::handle(f.mask) : value;
        PyObject *text = PyObject_Repr(show.ptr());
        if (!text) throw nb::python_error();
        if (at > 2) put(ORVEX_STR(", "));
        put(f.name);
        put(ORVEX_STR("="));
        PyTuple_SET_ITEM(pieces.ptr(), at++, text);
    }
    put(ORVEX_STR(")"));
    PyObject *joined = PyUnicode_Join(ORVEX_STR("").ptr(), pieces.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

}  // namespace

nb::object make_record(const host::Module &mod, const char *name, const char *doc,
                       const std::vector<Field> &fields, const std::vector<fn::MethodDef> &methods,
                       bool frozen, nb::handle extra_namespace, nb::handle bases) {
    nb::object dataclasses = host::import_module("dataclasses");
    nb::object field_fn = dataclasses.attr("field");
    nb::object module = mod.attr(ORVEX_STR("__name__"));

    nb::list field_list;
    std::vector<ShownField> shown;
    bool masked = false;
    for (const Field &f : fields) {
        if (f.repr) shown.push_back({nb::str(f.name), f.repr_mask, f.repr_filter});
        masked = masked || f.repr_mask.is_valid() || f.repr_filter.is_valid();
        nb::dict options;
        if (f.default_factory.is_valid())
            options["default_factory"] = f.default_factory;
        else if (f.default_.is_valid())
            options["default"] = f.default_;
        if (!f.repr) options["repr"] = nb::bool_(false);
        if (options.size() == 0)
            field_list.append(nb::make_tuple(nb::str(f.name), f.type));
        else
            field_list.append(
                nb::make_tuple(nb::str(f.name), f.type, host::call(field_fn, nb::tuple(), options)));
    }

    nb::dict ns;
    if (extra_namespace.is_valid())
        for (auto [key, value] : nb::borrow<nb::dict>(extra_namespace)) ns[key] = value;
    ns["__module__"] = module;
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    classes::PendingMethods pending;
    for (const fn::MethodDef &m : methods) pending.add(mod, name, m, ns);
    if (masked) {
        // dataclass keeps a __repr__ the class already defines.
        pending.add(mod, name,
                    fn::method("__repr__", "Return repr(self).", {"self", fn::pos_only},
                               [shown](nb::handle self) { return masked_repr(self, shown); }),
                    ns);
    }

    nb::dict options = host::kwargs({{ORVEX_STR("namespace"), ns}, {ORVEX_STR("frozen"), nb::bool_(frozen)}});
    if (bases.is_valid()) options[ORVEX_STR("bases")] = bases;
    nb::object cls =
        host::call(dataclasses.attr("make_dataclass"), nb::make_tuple(nb::str(name), field_list), options);
    // Newer hosts set __module__ from the calling frame after building the class.
    cls.attr("__module__") = module;
    pending.bind(cls);
    return cls;
}

Builder::Builder(nb::handle cls, std::initializer_list<const char *> field_names) : cls_(nb::borrow(cls)) {
    PyObject *init = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict,
                                             ORVEX_STR("__init__").ptr());
    if (!init && PyErr_Occurred()) throw nb::python_error();
    init_ = nb::borrow(init);
    nb::list names;
    for (const char *n : field_names) names.append(nb::steal(host::intern_or_die(n)));
    names_ = nb::tuple(names);
    if (names.size() > kMaxFields) throw std::logic_error("a record builder takes at most 32 fields");
}

nb::object Builder::make(nb::handle current_cls, std::initializer_list<nb::handle> values) const {
    if (values.size() != static_cast<size_t>(PyTuple_GET_SIZE(names_.ptr())))
        throw std::logic_error("a record builder needs one value per field");
    // The generated __init__ takes the fields in order, so while the class and its __init__ are
    // the ones made here, a call by position is the same call as one by keyword.
    bool original = false;
    if (current_cls.ptr() == cls_.ptr() && init_.is_valid()) {
        auto *type = reinterpret_cast<PyTypeObject *>(current_cls.ptr());
        PyObject *init = PyDict_GetItemWithError(type->tp_dict, ORVEX_STR("__init__").ptr());
        if (!init && PyErr_Occurred()) throw nb::python_error();
        original = init == init_.ptr();
    }
    if (!original) {
        // A class rebound or changed from Python is called as written, by keyword.
        PyObject *args[kMaxFields];
        size_t count = 0;
        for (nb::handle v : values) args[count++] = v.ptr();
        PyObject *made = PyObject_Vectorcall(current_cls.ptr(), args, 0, names_.ptr());
        if (!made) throw nb::python_error();
        return nb::steal(made);
    }
    // What calling the class does (its metaclass and __new__ being the plain ones), with the
    // fields by position: a new instance, then the generated __init__ on it.
    auto *type = reinterpret_cast<PyTypeObject *>(current_cls.ptr());
    PyObject *args[kMaxFields + 1];
    size_t count = 1;
    for (nb::handle v : values) args[count++] = v.ptr();
    if (Py_TYPE(current_cls.ptr())->tp_call != PyType_Type.tp_call ||
        type->tp_new != PyBaseObject_Type.tp_new) {
        PyObject *made = PyObject_Vectorcall(current_cls.ptr(), args + 1, count - 1, nullptr);
        if (!made) throw nb::python_error();
        return nb::steal(made);
    }
    nb::object empty = nb::steal(PyTuple_New(0));
    if (!empty.is_valid()) throw nb::python_error();
    PyObject *made = type->tp_new(type, empty.ptr(), nullptr);
    if (!made) throw nb::python_error();
    nb::object instance = nb::steal(made);
    args[0] = made;
    nb::object returned = nb::steal(PyObject_Vectorcall(init_.ptr(), args, count, nullptr));
    if (!returned.is_valid()) throw nb::python_error();
    if (!returned.is_none())
        host::raise_new(PyExc_TypeError, std::string("__init__() should return None, not '") +
                                             Py_TYPE(returned.ptr())->tp_name + "'");
    return instance;
}

Fields::Fields(nb::handle self, nb::handle own_cls) : self_(self) {
    if (!own_cls.is_valid() || Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(own_cls.ptr())) return;
    PyObject *ns = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!ns) throw nb::python_error();
    ns_ = nb::steal(ns);
}

nb::object Fields::operator[](nb::handle name) const {
    if (ns_.is_valid()) {
        PyObject *value = PyDict_GetItemWithError(ns_.ptr(), name.ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    PyObject *value = PyObject_GetAttr(self_.ptr(), name.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

nb::object optional(nb::handle t) { return host::import_module("typing").attr("Optional")[t]; }

nb::object typing_form(const char *name, std::initializer_list<nb::handle> args) {
    nb::object form = host::import_module("typing").attr(name);
    nb::list items;
    for (nb::handle a : args) items.append(a);
    if (items.size() == 1) return form[items[0]];
    return form[nb::tuple(items)];
}

}  // namespace orvex::records
