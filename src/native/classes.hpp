// Classes built at import time through the host's class machinery: the metaclass of the bases,
// __prepare__, __init_subclass__ and __set_name__ run as for a class statement, so a class can
// subclass another library's class. Its methods are native functions whose zero-argument
// `super()` equivalent (`ctx.super(self)`) is bound to the class that defines them.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "function.hpp"
#include "host.hpp"

namespace orvex::classes {

namespace nb = nanobind;

struct ClassDef {
    const char *name;
    const char *doc = nullptr;
    nb::object bases = nb::object();  // a tuple; invalid or empty: (object,)
    std::vector<fn::MethodDef> methods = {};
    nb::object namespace_ = nb::object();  // extra class attributes (a dict), copied first
    const char *qualname = nullptr;        // defaults to name
    const char *module = nullptr;          // defaults to the module's __name__
};

// `class <name>(*bases): ...` in `mod`.
nb::object make_class(const host::Module &mod, const ClassDef &def);

// Methods made for a class not yet created (records build theirs through dataclasses): put
// into `ns`, then `bind` once the class exists.
class PendingMethods {
public:
    void add(const host::Module &mod, const char *class_qualname, const fn::MethodDef &def, nb::handle ns);
    // Gives every method its defining class (the target of ctx.super()).
    void bind(nb::handle cls) const;

private:
    std::vector<nb::object> functions_;
};

}  // namespace orvex::classes
