"""Call overhead of native function objects against Python `def`s doing the same, as functions
(with keywords and defaults) and as methods. (Methods of the product's records are measured in
bench_models and bench_approval.)"""

from _timing import compare

from orvex_cloud import _bridge


def python_probe(a, b, /, c, d=2.5, *, e, f=None):
    return (a, b, c, d, e, f)


def main():
    native = _bridge._signature_probe
    compare("function, all positional and keyword", lambda: native(1, 2, 3, 4, e=5, f=6),
            lambda: python_probe(1, 2, 3, 4, e=5, f=6), number=100000)
    compare("function, defaults filled in", lambda: native(1, 2, 3, e=5), lambda: python_probe(1, 2, 3, e=5),
            number=100000)

    Sub = _bridge._subclass(object, "Sub")

    class PySub:
        @staticmethod
        def twice(value):
            return value + value

        def same(self, value):
            return value

    native_obj, python_obj = Sub(), PySub()
    compare("instance method (obj.m(x))", lambda: native_obj.same(1), lambda: python_obj.same(1),
            number=100000)
    compare("static method", lambda: Sub.twice(2), lambda: PySub.twice(2), number=100000)


if __name__ == "__main__":
    main()
