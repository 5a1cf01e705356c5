/*
 * Builds classes through `types.new_class`, so the bases' metaclass runs as for a class statement.
 * `make_class` fills a dict with the extra namespace, `__module__`, `__qualname__`, `__doc__` and
 * the native methods. A callback then copies that dict into whatever namespace the metaclass
 * prepared. Once the class exists, `PendingMethods::bind` gives each method's context the class.
 * `wrap` turns a function into a classmethod, staticmethod or property according to its kind.
 */
#include "classes.hpp"

#include <string>

namespace orvex::classes {

namespace {

nb::object wrap(const fn::MethodDef &def, nb::handle fn) {
    switch (def.kind) {
        case fn::MethodKind::Class: {
            PyObject *method = PyClassMethod_New(fn.ptr());
            if (!method) throw nb::python_error();
            return nb::steal(method);
        }
        case fn::MethodKind::Static: {
            PyObject *method = PyStaticMethod_New(fn.ptr());
            if (!method) throw nb::python_error();
            return nb::steal(method);
        }
        case fn::MethodKind::Property: {
            // `property(fn)`: the function becomes the getter, with no setter or deleter.
            PyObject *prop = PyObject_CallOneArg((PyObject *) &PyProperty_Type, fn.ptr());
            if (!prop) throw nb::python_error();
            return nb::steal(prop);
        }
        case fn::MethodKind::Instance: break;
    }
    return nb::borrow(fn);
}

}  // namespace

void PendingMethods::add(const host::Module &mod, const char *class_qualname, const fn::MethodDef &def,
                         nb::handle ns) {
    std::string qualname = std::string(class_qualname) + "." + def.name;
    // The context has no class yet; `bind` fills `ctx.cls` once `new_class` has returned.
    nb::object function = def.make(fn::Ctx{mod, {}, {}}, qualname);
    if (PyDict_SetItemString(ns.ptr(), def.name, wrap(def, function).ptr()) < 0) throw nb::python_error();
    // The plain function is kept rather than its wrapper, so that `bind` can reach its body.
    functions_.push_back(std::move(function));
}

void PendingMethods::bind(nb::handle cls) const {
    for (const nb::object &function : functions_)
        if (fn::Body *body = fn::body_of(function)) body->ctx.cls = nb::borrow(cls);
}

nb::object make_class(const host::Module &mod, const ClassDef &def) {
    // With no qualname, a class named "Foo" gives its method "bar" the qualname "Foo.bar".
    const char *qualname = def.qualname ? def.qualname : def.name;
    nb::dict body;
    if (def.namespace_.is_valid())
        for (auto [key, value] : nb::borrow<nb::dict>(def.namespace_)) body[key] = value;
    // Set after `namespace_` is copied, so these keys override the same keys given there.
    body[ORVEX_STR("__module__")] =
        def.module ? nb::object(nb::str(def.module)) : mod.attr(ORVEX_STR("__name__"));
    body[ORVEX_STR("__qualname__")] = nb::str(qualname);
    if (def.doc) body[ORVEX_STR("__doc__")] = nb::str(def.doc);
    PendingMethods pending;
    for (const fn::MethodDef &m : def.methods) pending.add(mod, qualname, m, body);

    // types.new_class resolves the metaclass and runs __prepare__ like a class statement; the
    // body callback fills the namespace it prepared.
    nb::object fill = nb::cpp_function([body](nb::handle ns) {
        for (auto [key, value] : body)
            if (PyObject_SetItem(ns.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    });
    nb::object bases = def.bases.is_valid() ? def.bases : nb::object(nb::tuple());
    nb::object new_class = host::import_module("types").attr(ORVEX_STR("new_class"));
    nb::object cls = new_class(nb::str(def.name), bases, nb::none(), fill);
    pending.bind(cls);
    return cls;
}

}  // namespace orvex::classes
