/*
 * Builds value records as real Python dataclasses and makes their instances quickly from native
 * code. make_record turns field specs into the arguments of dataclasses.make_dataclass and queues
 * native methods in a PendingMethods before the class exists. When any field has a mask or filter,
 * it also queues a native __repr__, and it binds the queue to the finished class. Builder captures
 * the class's own __init__ and each field's default or factory once; make then repeats what
 * calling the class would do, or calls the class by keyword when the class has been changed.
 * Fields reads an instance's fields from its __dict__ when its type is exactly the record class,
 * and otherwise as attributes.
 */
#include "records.hpp"

#include <stdexcept>
#include <string>

#include "classes.hpp"
#include "host.hpp"

namespace orvex::records {

namespace {

// One field that appears in the representation, kept in field order; mask and filter are copied
// from the field's spec and may be invalid handles.
struct ShownField {
    nb::object name;
    nb::object mask;    // invalid: shown as it is
    nb::object filter;  // invalid: shown as it is
};

// The dataclass representation, with masked fields replaced when their value is true. The text
// is joined from its pieces in one step: formatting each "name=value" through str.format made it
// several times slower than the dataclass's own representation.
nb::object masked_repr(nb::handle self, const std::vector<ShownField> &shown) {
    // Py_ReprEnter returns 1 when this object is already being represented further up the stack,
    // so a record that contains itself prints "..." instead of recursing; Leave pairs the enter
    // with a leave even when an exception escapes.
    int entered = Py_ReprEnter(self.ptr());
    if (entered < 0) throw nb::python_error();
    if (entered > 0) return nb::str("...");
    struct Leave {
        PyObject *obj;
        ~Leave() { Py_ReprLeave(obj); }
    } leave{self.ptr()};

    nb::object cls = getattr(self, ORVEX_STR("__class__"));
    nb::object qualname = getattr(cls, ORVEX_STR("__qualname__"));
    // Every piece handed to PyUnicode_Join must be a str, so a non-str __qualname__ is formatted
    // with an empty spec first.
    if (!PyUnicode_CheckExact(qualname.ptr())) {
        PyObject *text = PyObject_Format(qualname.ptr(), ORVEX_STR("").ptr());
        if (!text) throw nb::python_error();
        qualname = nb::steal(text);
    }
    // qualname "(" {", " name "=" repr} ")"
    size_t count = 3 + 4 * shown.size() - (shown.empty() ? 0 : 1);
    // Slots: qualname, "(" and ")" make three; each field adds ", ", name, "=" and repr, less one
    // separator overall. Two fields need 3 + 8 - 1 = 10 slots, and none need 3.
    PyObject *made = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (!made) throw nb::python_error();
    nb::object pieces = nb::steal(made);
    Py_ssize_t at = 0;
    auto put = [&](nb::handle piece) {
        // PyTuple_SET_ITEM steals a reference, so the borrowed piece is given a new one first; the
        // count above makes every slot filled before the join.
        PyTuple_SET_ITEM(pieces.ptr(), at++, nb::borrow(piece).release().ptr());
    };
    put(qualname);
    put(ORVEX_STR("("));
    for (const ShownField &f : shown) {
        nb::object value = getattr(self, f.name);
        // The filter runs only on str values, including subclasses; its result then goes through
        // the mask test below.
        if (f.filter.is_valid() && PyUnicode_Check(value.ptr())) value = fn::call(f.filter, {value});
        // Only a truthy value is masked, so an empty string or None still shows as itself.
        nb::handle show = (f.mask.is_valid() && host::truthy(value)) ? nb::handle(f.mask) : value;
        PyObject *text = PyObject_Repr(show.ptr());
        if (!text) throw nb::python_error();
        // Slots 0 and 1 hold qualname and "(", so at > 2 means a field was already written and a
        // separator is due.
        if (at > 2) put(ORVEX_STR(", "));
        put(f.name);
        put(ORVEX_STR("="));
        // The new reference from PyObject_Repr goes straight into the tuple, which takes it over.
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
        // Only fields with repr set are shown, in declared order, as the dataclass repr orders
        // them.
        if (f.repr) shown.push_back({nb::str(f.name), f.repr_mask, f.repr_filter});
        // A mask or filter on a field left out of the repr still installs the native __repr__.
        masked = masked || f.repr_mask.is_valid() || f.repr_filter.is_valid();
        nb::dict options;
        // A factory takes precedence over a default: dataclasses.field rejects both together.
        if (f.default_factory.is_valid())
            options["default_factory"] = f.default_factory;
        else if (f.default_.is_valid())
            options["default"] = f.default_;
        if (!f.repr) options["repr"] = nb::bool_(false);
        // A bare (name, type) pair makes a required field with repr on, the same as field() with
        // no options.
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
    // Methods go into ns through pending now; pending.bind(cls) runs only after make_dataclass has
    // built the class.
    for (const fn::MethodDef &m : methods) pending.add(mod, name, m, ns);
    if (masked) {
        // dataclass keeps a __repr__ the class already defines.
        pending.add(mod, name,
                    fn::method("__repr__", "Return repr(self).", {"self", fn::pos_only},
                               [shown](nb::handle self) { return masked_repr(self, shown); }),
                    ns);
    }

    // bases is passed only when given, otherwise make_dataclass uses its own default.
    nb::dict options = host::kwargs({{ORVEX_STR("namespace"), ns}, {ORVEX_STR("frozen"), nb::bool_(frozen)}});
    if (bases.is_valid()) options[ORVEX_STR("bases")] = bases;
    nb::object cls =
        host::call(dataclasses.attr("make_dataclass"), nb::make_tuple(nb::str(name), field_list), options);
    // Newer hosts set __module__ from the calling frame after building the class.
    cls.attr("__module__") = module;
    pending.bind(cls);
    return cls;
}

Builder::Builder(nb::handle cls, std::initializer_list<const char *> field_names) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    // The class's own dict is read, not an attribute lookup, so an inherited __init__ is not
    // captured; when absent, init_ stays invalid and original() is always false.
    PyObject *init = PyDict_GetItemWithError(type->tp_dict, ORVEX_STR("__init__").ptr());
    if (!init && PyErr_Occurred()) throw nb::python_error();
    init_ = nb::borrow(init);
    // make fills fixed arrays of kMaxFields plus one slot.
    if (field_names.size() > kMaxFields) throw std::logic_error("a record builder takes at most 32 fields");

    // The class's own description of its fields: their order and defaults must be the builder's.
    nb::object dataclasses = host::import_module("dataclasses");
    nb::object missing = dataclasses.attr("MISSING");
    nb::object fields = cls.attr("__dataclass_fields__");
    if (nb::len(fields) != field_names.size())
        throw std::logic_error("a record builder names every field of its record");
    nb::list names, defaults;
    size_t i = 0;
    for (const char *n : field_names) {
        nb::object name = nb::steal(host::intern_or_die(n));
        nb::object f = fields[name];
        nb::object factory = f.attr("default_factory");
        nb::object value = f.attr("default");
        // A field is required only with neither factory nor default; for factory fields defaults_
        // holds the factory itself, not a value.
        factory_[i] = !factory.is(missing);
        required_[i] = !factory_[i] && value.is(missing);
        defaults.append(factory_[i] ? factory : value);
        names.append(name);
        ++i;
    }
    // __dataclass_fields__ iterates in declaration order; matching it makes position i in make the
    // i-th __init__ parameter. A name absent from the class already failed at fields[name].
    nb::list order = nb::list(fields);
    for (size_t k = 0; k < order.size(); ++k)
        if (!host::equal(order[k], names[k]))
            throw std::logic_error("a record builder names the fields in order");
    names_ = nb::tuple(names);
    defaults_ = nb::tuple(defaults);
    // The generated __init__ of a frozen record without __post_init__ does nothing but store.
    direct_stores_ = host::truthy(cls.attr("__dataclass_params__").attr("frozen")) &&
                     !host::getattr_or(cls, ORVEX_STR("__post_init__"), nb::handle()).is_valid();
}

bool Builder::original(nb::handle current_cls) const {
    if (!init_.is_valid() || !PyType_Check(current_cls.ptr())) return false;
    auto *type = reinterpret_cast<PyTypeObject *>(current_cls.ptr());
    PyObject *init = PyDict_GetItemWithError(type->tp_dict, ORVEX_STR("__init__").ptr());
    if (!init && PyErr_Occurred()) throw nb::python_error();
    // Identity, not equality: assigning any new __init__ to the class makes this false.
    return init == init_.ptr();
}

nb::object Builder::make(nb::handle current_cls, std::initializer_list<nb::handle> values) const {
    size_t count = static_cast<size_t>(PyTuple_GET_SIZE(names_.ptr()));
    size_t given = values.size();
    // With 3 fields and 2 values, slot 3 must be a non-required field, or make refuses.
    if (given > count) throw std::logic_error("a record builder takes one value per field");
    for (size_t i = given; i < count; ++i)
        if (required_[i]) throw std::logic_error("a record builder needs a value for every required field");

    // Slot 0 is left free for self when __init__ is called; the values start at slot 1.
    PyObject *args[kMaxFields + 1];
    size_t at = 1;
    for (nb::handle v : values) args[at++] = v.ptr();
    if (!original(current_cls)) {
        // A class rebound or changed from Python is called as written, by keyword.
        nb::object kwnames = given == count ? names_ : nb::steal(PyTuple_GetSlice(names_.ptr(), 0, given));
        if (!kwnames.is_valid()) throw nb::python_error();
        PyObject *made = PyObject_Vectorcall(current_cls.ptr(), args + 1, 0, kwnames.ptr());
        if (!made) throw nb::python_error();
        return nb::steal(made);
    }
    auto *type = reinterpret_cast<PyTypeObject *>(current_cls.ptr());
    // The defaults of the fields left out: a new value from each factory, as __init__ makes it.
    nb::object made_defaults[kMaxFields];
    for (size_t i = given; i < count; ++i) {
        PyObject *d = PyTuple_GET_ITEM(defaults_.ptr(), i);
        if (factory_[i]) {
            made_defaults[i] = nb::steal(
                d == reinterpret_cast<PyObject *>(&PyDict_Type) ? PyDict_New() : PyObject_CallNoArgs(d));
            if (!made_defaults[i].is_valid()) throw nb::python_error();
            args[i + 1] = made_defaults[i].ptr();
        } else {
            // A plain default is borrowed from defaults_, which outlives the call.
            args[i + 1] = d;
        }
    }
    // A custom metaclass call or __new__ means the class is called with all count values by
    // position, defaults included.
    if (Py_TYPE(current_cls.ptr())->tp_call != PyType_Type.tp_call ||
        type->tp_new != PyBaseObject_Type.tp_new) {
        PyObject *made = PyObject_Vectorcall(current_cls.ptr(), args + 1, count, nullptr);
        if (!made) throw nb::python_error();
        return nb::steal(made);
    }
    // What calling the class does (its metaclass and __new__ being the plain ones): a new
    // instance, then the generated __init__ on it.
    nb::object empty = nb::steal(PyTuple_New(0));
    if (!empty.is_valid()) throw nb::python_error();
    // object's tp_new with empty arguments only allocates; the fields are set below.
    PyObject *made = type->tp_new(type, empty.ptr(), nullptr);
    if (!made) throw nb::python_error();
    nb::object instance = nb::steal(made);
    if (direct_stores_) {
        // A frozen record's __init__ stores each field with object.__setattr__(self, name,
        // value), one call per field: the same stores, made from here.
        for (size_t i = 0; i < count; ++i)
            if (PyObject_GenericSetAttr(made, PyTuple_GET_ITEM(names_.ptr(), i), args[i + 1]) < 0)
                throw nb::python_error();
        return instance;
    }
    // Any other generated __init__ stores the fields itself: storing them from here measured
    // slower on hosts that specialise its attribute stores.
    args[0] = made;
    // The captured __init__ is called as a plain function with the new instance in slot 0.
    nb::object returned = nb::steal(PyObject_Vectorcall(init_.ptr(), args, count + 1, nullptr));
    if (!returned.is_valid()) throw nb::python_error();
    // Calling a type raises this TypeError for a non-None __init__ result; the same check is made
    // here.
    if (!returned.is_none())
        host::raise_new(PyExc_TypeError, std::string("__init__() should return None, not '") +
                                             Py_TYPE(returned.ptr())->tp_name + "'");
    return instance;
}

Fields::Fields(nb::handle self, nb::handle own_cls) : self_(self) {
    // Only an exact type match reads the namespace: a subclass could define properties or
    // descriptors over the field names.
    if (!own_cls.is_valid() || Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject *>(own_cls.ptr())) return;
    // A new reference to the instance dict.
    PyObject *ns = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!ns) throw nb::python_error();
    ns_ = nb::steal(ns);
}

nb::object Fields::operator[](nb::handle name) const {
    if (ns_.is_valid()) {
        PyObject *value = PyDict_GetItemWithError(ns_.ptr(), name.ptr());
        // The dict lends the value; the returned object takes its own reference.
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    // A name missing from the dict falls through to attribute lookup, which raises AttributeError
    // when nothing is found.
    PyObject *value = PyObject_GetAttr(self_.ptr(), name.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

nb::object optional(nb::handle t) { return host::import_module("typing").attr("Optional")[t]; }

nb::object typing_form(const char *name, std::initializer_list<nb::handle> args) {
    nb::object form = host::import_module("typing").attr(name);
    nb::list items;
    for (nb::handle a : args) items.append(a);
    // One argument is subscripted bare and several as a tuple, as form[x] and form[x, y] do.
    if (items.size() == 1) return form[items[0]];
    return form[nb::tuple(items)];
}

}  // namespace orvex::records
