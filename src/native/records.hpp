// Records helper: value records built with the host's dataclasses, so equality, repr, frozen
// errors, hashing, dataclasses.replace and fields behave exactly as for a Python dataclass.
// Their methods are native functions placed in the class namespace.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <vector>

#include "function.hpp"
#include "host.hpp"

namespace orvex::records {

namespace nb = nanobind;

struct Field {
    const char *name;
    nb::object type;      // annotation object (a class or a typing form)
    nb::object default_;  // invalid handle: required field
    bool repr = true;     // false: left out of the representation
    // Called for every new instance that omits the field (a new list or mapping each time);
    // takes the place of `default_`.
    nb::object default_factory = nb::object();
    // When set, a true value of the field is shown as repr(repr_mask) in the representation
    // (a credential in a record printed to a log). Equality and hashing are unchanged.
    nb::object repr_mask = nb::object();
    // When set, a text value of the field is shown as repr(repr_filter(value)) (a URL with its
    // password masked).
    nb::object repr_filter = nb::object();
};

// Builds `@dataclass(frozen=frozen) class <name>(*bases): ...` in module `mod`, its methods
// native (fn::method). When a field has a repr_mask, the class gets a native __repr__ laid out as
// the dataclass one (qualified class name, `name=value` for every field shown, "..." on
// recursion) with the masked values replaced.
nb::object make_record(const host::Module &mod, const char *name, const char *doc,
                       const std::vector<Field> &fields, const std::vector<fn::MethodDef> &methods,
                       bool frozen = false, nb::handle extra_namespace = nb::handle(),
                       nb::handle bases = nb::handle());

// Makes instances of a record class built by make_record without a keyword dict. While the
// caller's class still holds that class's generated __init__ (and plain type call and __new__),
// an instance is made as calling the class makes it, with the fields by position: omitted
// trailing fields take their defaults (a new value from the field's factory, as __init__ makes
// it). Otherwise the class found is called through vectorcall with the given fields as keywords
// (a rebound class or __init__ runs as written, with its own defaults).
class Builder {
public:
    Builder(nb::handle cls, std::initializer_list<const char *> field_names);
    // `values`: the leading fields, in order; the fields left out must have defaults.
    nb::object make(nb::handle current_cls, std::initializer_list<nb::handle> values) const;
    // Whether `current_cls` holds the generated __init__ of the class this builder was made for.
    bool original(nb::handle current_cls) const;

private:
    static constexpr size_t kMaxFields = 32;
    // The class's generated __init__ (not the class: a record's own methods hold the builder, and
    // the class would hold itself through them). What makes instances is that function.
    nb::object init_;
    nb::object names_;     // tuple of interned field names
    nb::object defaults_;  // tuple: the default of each field, or the factory when `factory_`
    bool factory_[kMaxFields] = {};
    bool required_[kMaxFields] = {};
    bool direct_stores_ = false;  // the fields are stored from here (see make)
};

// The fields of a record instance, for its own methods: read from the instance's namespace when
// it is exactly `own_cls` (a record class made here defines no descriptor for its fields, so an
// attribute read would find them there too), else as attributes. A field missing from the
// namespace is read as an attribute (class default, AttributeError).
class Fields {
public:
    Fields(nb::handle self, nb::handle own_cls);
    nb::object operator[](nb::handle name) const;

private:
    nb::handle self_;
    nb::object ns_;  // invalid: read as attributes
};

// typing.Optional[t]
nb::object optional(nb::handle t);

// A typing form such as typing.Dict[str, typing.Any]: typing.<name>[args...]
nb::object typing_form(const char *name, std::initializer_list<nb::handle> args);

}  // namespace orvex::records
