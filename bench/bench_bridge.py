"""Call overhead of native function objects against Python `def`s doing the same (nothing), as
functions, methods of a record and calls with keywords and defaults."""

import dataclasses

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

    Native = _bridge._record("Native", ["x", "y"])

    @dataclasses.dataclass
    class Python:
        x: object
        y: object = None

        def values(self):  # what the native method does
            return [getattr(self, f.name) for f in dataclasses.fields(self)]

    n, p = Native(1, 2), Python(1, 2)
    assert n.values() == p.values()
    compare("method of a record (obj.m())", lambda: n.values(), lambda: p.values(), number=100000)
    Sub = _bridge._subclass(object, "Sub")

    class PySub:
        @staticmethod
        def twice(value):
            return value + value

    compare("static method", lambda: Sub.twice(2), lambda: PySub.twice(2), number=100000)


if __name__ == "__main__":
    main()
