// Host calls whose failure is an expected answer (a refused request): the `try_` forms leave the
// error pending and return an empty object, which costs far less than a C++ exception (calls
// that raise are fn::call / fn::call_method). Plus the two other steps that native helpers
// repeat per item: iterating a list and comparing a text with a constant.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "function.hpp"
#include "host.hpp"

namespace orvex::host {

namespace nb = nanobind;

namespace detail {

// The values as an argument array, with room for one slot in front of them when `self` is given.
class ArgArray {
public:
    ArgArray(nb::handle self, std::initializer_list<nb::handle> values) {
        size_t total = values.size() + (self.is_valid() ? 1 : 0);
        argv_ = total > kOnStack ? (heap_.resize(total), heap_.data()) : stack_;
        if (self.is_valid()) argv_[size_++] = self.ptr();
        for (nb::handle v : values) argv_[size_++] = v.ptr();
    }
    PyObject *const *data() const { return argv_; }
    size_t size() const { return size_; }

private:
    static constexpr size_t kOnStack = 12;
    PyObject *stack_[kOnStack];
    std::vector<PyObject *> heap_;
    PyObject **argv_;
    size_t size_ = 0;
};

inline size_t keyword_count(nb::handle kwnames) {
    return kwnames.is_valid() ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
}

inline nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace detail

// fn.call without raising: `values` holds the positional arguments followed by one value per
// name of `kwnames` (an ORVEX_NAMES tuple, or none). Returns an empty object with the call's
// error pending when it raised.
inline nb::object try_invoke(nb::handle fn, std::initializer_list<nb::handle> values,
                             nb::handle kwnames = nb::handle()) {
    detail::ArgArray args(nb::handle(), values);
    size_t keywords = detail::keyword_count(kwnames);
    return nb::steal(PyObject_Vectorcall(fn.ptr(), args.data(), args.size() - keywords,
                                         keywords ? kwnames.ptr() : nullptr));
}

// obj.<name>(...) as try_invoke, without a bound method object where the host can avoid one.
inline nb::object try_call_method(nb::handle obj, nb::handle name,
                                  std::initializer_list<nb::handle> values = {},
                                  nb::handle kwnames = nb::handle()) {
    detail::ArgArray args(obj, values);
    size_t keywords = detail::keyword_count(kwnames);
    return nb::steal(PyObject_VectorcallMethod(name.ptr(), args.data(),
                                               (args.size() - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               keywords ? kwnames.ptr() : nullptr));
}

// getattr(obj, name) with an interned name.
inline nb::object get_attr(nb::handle obj, nb::handle name) {
    return detail::checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// for item in iterable: fn(item). A plain list is read by index exactly as its iterator reads it
// (the length checked before every step, so items appended meanwhile are visited), without
// creating the iterator.
template <typename F>
void for_each(nb::handle iterable, F &&fn) {
    if (PyList_CheckExact(iterable.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable.ptr()); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(iterable.ptr(), i));  // held while fn runs
            fn(nb::handle(item));
        }
        return;
    }
    PyObject *it = PyObject_GetIter(iterable.ptr());
    if (!it) throw nb::python_error();
    nb::object iterator = nb::steal(it);
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(next);
        fn(nb::handle(item));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// `value == text` as a condition, where `text` is an exact str; a value that is an exact str too
// is compared without the rich-comparison machinery (str's own == cannot be replaced).
inline bool equals_text(nb::handle value, nb::handle text) {
    PyObject *v = value.ptr(), *t = text.ptr();
    if (v == t) return true;
    if (PyUnicode_CheckExact(v)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(v) < 0) throw nb::python_error();
#endif
        if (PyUnicode_GET_LENGTH(v) != PyUnicode_GET_LENGTH(t) || PyUnicode_KIND(v) != PyUnicode_KIND(t))
            return false;
        return memcmp(PyUnicode_DATA(v), PyUnicode_DATA(t),
                      static_cast<size_t>(PyUnicode_GET_LENGTH(v)) * PyUnicode_KIND(v)) == 0;
    }
    int r = PyObject_RichCompareBool(v, t, Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

}  // namespace orvex::host
