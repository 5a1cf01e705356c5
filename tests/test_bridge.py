"""The shared native machinery: native coroutines, native functions and dataclass records."""

import asyncio
import collections.abc
import dataclasses
import gc
import inspect
import os
import subprocess
import sys
import textwrap
import traceback
import types
import warnings
import weakref

import pytest

from orvex_cloud import _bridge


async def value_after(value, delay=0.0):
    await asyncio.sleep(delay)
    return value


async def fail_with(exc):
    await asyncio.sleep(0)
    raise exc


# ---- native coroutines ------------------------------------------------------------------------


def test_native_coroutine_is_a_coroutine_for_asyncio_and_inspect():
    coro = _bridge._await_each([])
    try:
        assert asyncio.iscoroutine(coro)
        assert inspect.isawaitable(coro)
        assert isinstance(coro, types.CoroutineType) is False  # a native type, not a Python frame
        assert coro.__name__ == "_await_each" and "coroutine object _await_each" in repr(coro)
        assert coro.cr_running is False and coro.cr_await is None
    finally:
        coro.close()


def test_runs_under_run_create_task_gather_and_wait_for():
    async def main():
        task = asyncio.create_task(_bridge._await_each([value_after(1), value_after(2)]))
        gathered = await asyncio.gather(*(_bridge._await_each([value_after(i)]) for i in range(3)))
        waited = await asyncio.wait_for(_bridge._await_each([value_after("w", 0.01)]), 5)
        return await task, gathered, waited

    assert asyncio.run(main()) == ([1, 2], [[0], [1], [2]], ["w"])
    assert asyncio.run(_bridge._await_each([value_after("x")])) == ["x"]


def test_send_drives_the_protocol_by_hand():
    @types.coroutine
    def yields_then_returns():
        received = yield "first"
        return received * 2

    coro = _bridge._await_each([yields_then_returns()])
    assert coro.send(None) == "first"
    with pytest.raises(StopIteration) as stop:
        coro.send(21)
    assert stop.value.value == [42]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_send_non_none_into_fresh_coroutine_is_refused():
    coro = _bridge._await_each([])
    with pytest.raises(TypeError, match="just-started coroutine"):
        coro.send(1)
    coro.close()


def test_exception_from_awaited_code_keeps_object_and_traceback():
    err = KeyError("k")
    with pytest.raises(KeyError) as info:
        asyncio.run(_bridge._await_each([fail_with(err)]))
    assert info.value is err
    frames = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "fail_with" in frames


def test_native_code_catches_python_exceptions_by_type():
    caught = asyncio.run(_bridge._await_catching(fail_with(ValueError("v")), ValueError))
    assert caught[0] == "caught" and isinstance(caught[1], ValueError)
    assert asyncio.run(_bridge._await_catching(value_after(3), ValueError)) == ("returned", 3)
    with pytest.raises(KeyError):
        asyncio.run(_bridge._await_catching(fail_with(KeyError("k")), ValueError))


@pytest.mark.parametrize("outcome", ["return", "raise", "cancel"])
def test_cleanup_runs_once_on_every_exit(outcome):
    log = []

    async def cleanup():
        await asyncio.sleep(0)
        log.append("cleanup")

    async def main():
        make = {"return": lambda: value_after("ok"), "raise": lambda: fail_with(OSError("x")),
                "cancel": lambda: asyncio.sleep(10)}
        inner = make[outcome]()
        task = asyncio.create_task(_bridge._await_with_cleanup(inner, types.SimpleNamespace(close=cleanup)))
        if outcome == "cancel":
            await asyncio.sleep(0.01)
            task.cancel()
        return await task

    if outcome == "return":
        assert asyncio.run(main()) == "ok"
    else:
        with pytest.raises(asyncio.CancelledError if outcome == "cancel" else OSError):
            asyncio.run(main())
    assert log == ["cleanup"]


def test_throw_and_close_follow_generator_rules():
    # throw into a coroutine that never started raises straight back and closes it
    coro = _bridge._await_each([])
    with pytest.raises(ZeroDivisionError):
        coro.throw(ZeroDivisionError())
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    # throw while suspended reaches the awaited iterator; the legacy three-argument form works
    @types.coroutine
    def suspended():
        yield "waiting"

    coro = _bridge._await_each([suspended()])
    coro.send(None)
    with pytest.raises(LookupError, match="boom"):
        coro.throw(LookupError, "boom", None)

    fresh = _bridge._await_each([])
    with pytest.raises(TypeError, match="deriving from BaseException"):
        fresh.throw(42)
    fresh.close()


def test_close_runs_cleanup_and_refuses_to_be_ignored():
    log = []

    @types.coroutine
    def suspended():
        try:
            yield "waiting"
        finally:
            log.append("inner closed")

    async def cleanup():
        log.append("cleanup")

    coro = _bridge._await_with_cleanup(suspended(), types.SimpleNamespace(close=cleanup))
    coro.send(None)
    assert coro.close() is None
    assert log == ["inner closed", "cleanup"]

    @types.coroutine
    def cleanup_that_suspends():
        yield "still cleaning"

    coro = _bridge._await_with_cleanup(suspended(), types.SimpleNamespace(close=cleanup_that_suspends))
    coro.send(None)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        coro.close()


def test_bad_awaitable_raises_inside_the_native_frame():
    caught = asyncio.run(_bridge._await_catching(42, TypeError))
    assert caught[0] == "caught" and "can't be used in 'await' expression" in str(caught[1])


def test_never_awaited_coroutine_warns_like_python():
    coro = _bridge._await_each([])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        del coro
        gc.collect()
    assert any("was never awaited" in str(w.message) for w in seen)


def test_abandoned_suspended_coroutine_is_closed_and_freed():
    log = []

    @types.coroutine
    def suspended():
        try:
            yield
        finally:
            log.append("closed")

    coro = _bridge._await_each([suspended()])
    coro.send(None)
    ref = weakref.ref(coro)
    del coro
    gc.collect()
    assert ref() is None and log == ["closed"]


@types.coroutine
def suspended_once():
    yield "waiting"


async def python_awaiting(awaitable):
    return await awaitable


class RaisingSubclassCheck(type):
    def __subclasscheck__(cls, other):
        raise ZeroDivisionError("subclass check")


class RaisingInstanceCheck(type):
    def __instancecheck__(cls, other):
        raise ZeroDivisionError("instance check")


class CheckedBySubclass(Exception, metaclass=RaisingSubclassCheck):
    pass


class CheckedByInstance(Exception, metaclass=RaisingInstanceCheck):
    pass


class MakesNoException(Exception):
    def __new__(cls, *args):
        return 42


@pytest.mark.parametrize(
    "typ, value",
    [(CheckedBySubclass, ValueError("v")), (CheckedByInstance, ValueError("v")), (MakesNoException, "v")],
    ids=["subclass check raises", "instance check ignored", "class makes no exception"],
)
def test_throw_normalises_type_and_value_as_a_python_coroutine_does(typ, value):
    outcomes = []
    for coro in (python_awaiting(suspended_once()), _bridge._await_each([suspended_once()])):
        assert coro.send(None) == "waiting"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the (type, value) form, 3.12+
            with pytest.raises(BaseException) as info:
                coro.throw(typ, value)
        outcomes.append((type(info.value), str(info.value)))
        coro.close()
    python, native = outcomes
    assert native == python


def test_a_deep_chain_of_awaits_raises_recursion_error():
    chain = python_awaiting(suspended_once())
    for _ in range(100_000):  # far more levels than the C stack holds
        chain = _bridge._await_each([chain])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the levels never reached were never awaited
        with pytest.raises(RecursionError):
            chain.send(None)
        del chain
        gc.collect()


@pytest.mark.parametrize(
    "make", [python_awaiting, lambda inner: _bridge._await_each([inner])], ids=["python", "native"]
)
def test_an_abandoned_coroutine_cleans_up_after_its_weak_references_died(make):
    seen = []

    @types.coroutine
    def suspended():
        try:
            yield
        finally:
            seen.append(ref())

    coro = make(suspended())
    coro.send(None)
    ref = weakref.ref(coro)
    del coro
    gc.collect()
    assert seen == [None]


@pytest.mark.parametrize("cls", [_bridge.NativeCoroutine, _bridge.NativeFunction])
@pytest.mark.parametrize(
    "make", [lambda cls: cls(), lambda cls: cls.__new__(cls), lambda cls: object.__new__(cls)],
    ids=["call", "__new__", "object.__new__"],
)
def test_bridge_types_make_no_instances_from_python(cls, make):
    # Instances only exist with native state behind them.
    with pytest.raises(TypeError):
        make(cls)


def test_rebound_bridge_types_change_nothing_modules_allocate():
    # The modules look the types up once, in a fresh process; a rebound attribute must not be
    # taken for the layout they allocate.
    script = textwrap.dedent(
        """
        from orvex_cloud import _bridge
        real = _bridge.NativeCoroutine, _bridge.NativeFunction
        _bridge.NativeCoroutine = _bridge.NativeFunction = int
        from orvex_cloud import petition
        coro = _bridge._await_each([])
        assert (type(coro), type(petition._resolve_holder_key)) == real
        coro.close()
        """
    )
    run = subprocess.run([sys.executable, "-X", "dev", "-c", script], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr


# ---- native functions -------------------------------------------------------------------------


def test_async_native_functions_are_coroutine_functions():
    assert asyncio.iscoroutinefunction(_bridge._await_each)
    if sys.version_info >= (3, 12):
        assert inspect.iscoroutinefunction(_bridge._await_each)
    fn = _bridge._await_each
    assert fn.__name__ == "_await_each" and fn.__module__ == "orvex_cloud._bridge"
    assert repr(fn).startswith("<function _await_each at 0x")
    fn.custom = 1  # function objects carry a __dict__
    assert fn.__dict__["custom"] == 1
    del fn.custom


def test_native_function_binds_as_a_method():
    Point = _bridge._record("Point", ["x", "y"])

    class Sub(Point):
        pass

    assert Point(1, 2).values() == [1, 2]
    assert Sub(3).values() == [3, None]
    assert Point.values(Point(5)) == [5, None]  # unbound access through the class


# ---- records ----------------------------------------------------------------------------------


def test_records_are_host_dataclasses():
    Secretive = _bridge._record("Secretive", ["name", "size", "token"])
    a, b = Secretive("n", 1, "hidden"), Secretive("n", 1, "hidden")
    assert dataclasses.is_dataclass(Secretive)
    assert a == b and a != Secretive("n", 2, "hidden")
    assert repr(a) == "Secretive(name='n', size=1)"
    assert [f.name for f in dataclasses.fields(Secretive)] == ["name", "size", "token"]
    assert dataclasses.replace(a, size=9).size == 9
    assert Secretive.__module__ == "orvex_cloud._bridge" and Secretive.__qualname__ == "Secretive"
    with pytest.raises(TypeError):
        Secretive()  # first field is required


def test_frozen_records_refuse_assignment_and_hash():
    Frozen = _bridge._record("Frozen", ["x"], frozen=True)
    item = Frozen(1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        item.x = 2
    assert hash(item) == hash(Frozen(1))


# ---- garbage collection -----------------------------------------------------------------------


class Holder:
    """Something a native frame holds that points back at the frame's coroutine."""


@types.coroutine
def pending():
    yield "waiting"


async def returns(value):
    return value


@pytest.mark.parametrize("state", ["never started", "started", "suspended after some awaits"])
def test_a_cycle_through_a_native_frame_is_collected(state):
    # holder -> coroutine -> its frame (parameters, locals, awaited iterator) -> holder
    holder = Holder()
    if state == "never started":
        items = [holder]
    elif state == "started":
        items = [pending(), holder]
    else:
        items = [returns(holder), pending()]
    coro = _bridge._await_each(items)
    if state != "never started":
        assert coro.send(None) == "waiting"
    holder.cycle = coro
    ref = weakref.ref(holder)
    del holder, items, coro
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited"
        gc.collect()
    assert ref() is None


def test_a_suspended_frame_is_closed_by_the_collector_with_its_cleanup():
    log = []

    class Resource:
        async def close(self):
            log.append("closed")

    resource = Resource()
    coro = _bridge._await_with_cleanup(pending(), resource)
    coro.send(None)
    resource.cycle = coro
    ref = weakref.ref(resource)
    del resource, coro
    gc.collect()
    assert ref() is None and log == ["closed"]


# ---- native operations awaited in place ----------------------------------------------------------


def python_in_place(awaitable, then, depth, catching=None):
    """What `_await_in_place` does, as nested `async def`s."""

    async def then_after():
        return then(await awaitable)

    async def level(inner):
        try:
            return await inner
        except BaseException as exc:  # noqa: B036 - the probe's rule, written out
            if catching is None or not isinstance(exc, catching):
                raise
            return ("caught", type(exc))

    run = then_after()
    for _ in range(depth):
        run = level(run)
    return run


def raise_stop(value):
    raise StopIteration(value)


@pytest.mark.parametrize("depth", [0, 1, 3])
@pytest.mark.parametrize(
    "outcome, catching",
    [
        ("return", None),
        ("raise", None),
        ("raise", KeyError),
        ("StopIteration", None),
        ("StopIteration", StopIteration),
    ],
)
def test_operations_awaited_in_place_end_as_nested_coroutines_do(depth, outcome, catching):
    # A StopIteration leaving a frame is a RuntimeError for the frame awaiting it, in place or not.
    error = KeyError("k")
    awaitable = {"return": returns, "raise": fail_with, "StopIteration": returns}[outcome]
    argument = error if outcome == "raise" else 7
    then = raise_stop if outcome == "StopIteration" else (lambda v: ("then", v))
    results = []
    for make in (python_in_place, _bridge._await_in_place):
        try:
            results.append(("returned", asyncio.run(make(awaitable(argument), then, depth, catching))))
        except BaseException as exc:  # noqa: B036 - what escapes is what is compared
            cause = exc.__cause__
            results.append(("raised", exc if exc is error else (type(exc), str(exc), type(cause))))
    python, native = results
    assert native == python
    if outcome == "raise" and catching is None:
        assert native == ("raised", error)  # the same object, through every level


def test_throw_and_close_reach_the_awaitable_under_frames_awaited_in_place():
    seen = []

    @types.coroutine
    def waiting():
        try:
            yield "waiting"
        except LookupError as exc:
            seen.append(exc)
            return "recovered"
        finally:
            seen.append("closed")

    coro = _bridge._await_in_place(waiting(), lambda v: v, 3)
    assert coro.send(None) == "waiting"
    assert coro.cr_await is not None and coro.cr_await.gi_frame is not None
    with pytest.raises(StopIteration) as stop:
        coro.throw(LookupError("x"))
    assert stop.value.value == "recovered" and isinstance(seen[0], LookupError)

    seen.clear()
    coro = _bridge._await_in_place(waiting(), lambda v: v, 3)
    coro.send(None)
    assert coro.close() is None
    assert seen == ["closed"]


@pytest.mark.parametrize("state", ["never started", "suspended"])
def test_a_cycle_through_a_frame_awaited_in_place_is_collected(state):
    # holder -> coroutine -> outer frames -> the innermost frame's `then` -> holder; before the
    # run starts, the operation waiting to be awaited in place holds its parameters the same way.
    holder = Holder()
    if state == "never started":
        coro = _bridge._await_with_cleanup(returns(holder), types.SimpleNamespace())
    else:
        coro = _bridge._await_in_place(pending(), holder, 3)
        assert coro.send(None) == "waiting"
    holder.cycle = coro
    ref = weakref.ref(holder)
    del holder, coro
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # "never awaited"
        gc.collect()
    assert ref() is None


# ---- native functions: arguments --------------------------------------------------------------


def _python_probe(a, b, /, c, d=2.5, *, e, f=None):
    return (a, b, c, d, e, f)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 2, 3), {"e": 5}),
        ((1, 2, 3, 4), {"e": 5, "f": 6}),
        ((1, 2), {"c": 3, "e": 5}),
        ((1, 2), {"e": 5, "d": 4, "c": 3}),
        ((1, 2, 3, 4, 5), {}),  # too many positional
        ((1, 2, 3, 4, 5), {"e": 5}),  # too many, with a keyword-only one
        ((1,), {"e": 5}),  # missing one positional
        ((), {"e": 5}),  # missing three
        ((1, 2, 3), {}),  # missing keyword-only
        ((1, 2, 3), {"e": 5, "g": 1}),  # unexpected keyword
        ((1, 2, 3), {"c": 3, "e": 5}),  # multiple values
        ((1, 2, 3), {"b": 2, "e": 5}),  # positional-only given by keyword
        ((1, 2, 3), {**{"e": 5}, **{"".join(["f"]): 7}}),  # a keyword name built at run time
    ],
)
def test_arguments_are_bound_and_refused_as_for_a_python_function(args, kwargs):
    def outcome(fn):
        try:
            return fn(*args, **kwargs)
        except TypeError as exc:
            return str(exc).replace("_python_probe", "NAME")

    expected = outcome(_python_probe)
    assert outcome(_bridge._signature_probe) == (
        expected.replace("NAME", "_signature_probe") if isinstance(expected, str) else expected
    )


def _python_collector(a, /, b, *args, c, d=1, **kwargs):
    return (a, b, args, c, d, kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 2), {"c": 3}),
        ((1, 2, 3, 4), {"c": 5, "d": 6, "x": 7}),
        ((1,), {"b": 2, "c": 3, "a": "into kwargs", "args": "too", "kwargs": "also"}),
        ((1, 2), {}),  # missing keyword-only
        ((), {"b": 2, "c": 3}),  # missing positional
        ((1, 2), {"b": 2, "c": 3}),  # multiple values
    ],
)
def test_star_args_and_star_kwargs_collect_as_for_a_python_function(args, kwargs):
    def outcome(fn):
        try:
            return fn(*args, **kwargs)
        except TypeError as exc:
            return str(exc).replace("_python_collector", "NAME")

    expected = outcome(_python_collector)
    assert outcome(_bridge._collect_probe) == (
        expected.replace("NAME", "_collect_probe") if isinstance(expected, str) else expected
    )
    assert str(inspect.signature(_bridge._collect_probe)) == str(inspect.signature(_python_collector))


def test_the_declared_signature_is_what_inspect_shows():
    assert str(inspect.signature(_bridge._signature_probe)) == str(inspect.signature(_python_probe))


# ---- native classes ---------------------------------------------------------------------------


class Greeter:
    def __init__(self, name="base"):
        self.name = name

    def greet(self, who):
        return f"{self.name} greets {who}"

    async def agreet(self, who):
        await asyncio.sleep(0)
        return f"{self.name} greets {who} later"


def test_native_subclass_calls_its_base_through_super():
    Native = _bridge._subclass(Greeter, "Native", "make.<locals>.Native")
    assert issubclass(Native, Greeter) and Native.__mro__[1] is Greeter
    assert (Native.__name__, Native.__qualname__, Native.__module__) == (
        "Native", "make.<locals>.Native", "orvex_cloud._bridge")

    class Further(Native):  # super() is bound to the defining class, not type(self)
        def greet(self, who):
            return "further:" + super().greet(who)

    item = Further("f")
    assert item.greet("x") == "further:native:f greets x"
    assert asyncio.run(item.agreet("y")) == "native:f greets y later"
    assert asyncio.iscoroutinefunction(Native.agreet)
    assert type(Further.create()) is Further and Native.twice(21) == 42 and item.twice("a") == "aa"
    assert item.same(5) == 5 and Native.same(item, 6) == 6  # bound through the instance or not


def test_native_subclass_of_a_dataclass_runs_both_post_inits():
    @dataclasses.dataclass
    class Config:
        name: str = "default"

        def __post_init__(self):
            self.base_post_init = True

    Native = _bridge._subclass(Config, "NativeConfig")
    made = Native("given")
    assert dataclasses.is_dataclass(Native) and made.name == "given"
    assert made.base_post_init and made.native_post_init
    assert type(Native.create()) is Native and Native.create().name == "default"


def test_records_take_bases():
    Base = _bridge._record("Base", ["x"])
    Child = _bridge._record("Child", ["y"], bases=(Base,))
    child = Child(1, 2)
    assert isinstance(child, Base) and (child.x, child.y) == (1, 2) and child.values() == [1, 2]


# ---- closing, settings, warnings --------------------------------------------------------------


class Closable:
    def __init__(self, fail=None):
        self.closed, self.fail = 0, fail

    def close(self):
        self.closed += 1
        if self.fail:
            raise self.fail


def test_close_after_closes_on_every_exit_and_the_close_error_wins():
    ok = Closable()
    assert _bridge._close_after(ok, lambda: "result") == "result" and ok.closed == 1

    run_error, close_error = KeyError("run"), OSError("close")
    both = Closable(close_error)
    with pytest.raises(OSError) as info:
        _bridge._close_after(both, lambda: (_ for _ in ()).throw(run_error))
    assert info.value is close_error and info.value.__context__ is run_error and both.closed == 1

    only_run = Closable()
    with pytest.raises(KeyError) as info:
        _bridge._close_after(only_run, lambda: (_ for _ in ()).throw(run_error))
    assert info.value is run_error and only_run.closed == 1


@pytest.mark.parametrize(
    "explicit, env, expected",
    [
        ("arg", "env", "arg"),
        (None, "env", "env"),
        ("", "env", "env"),
        (None, "", "fallback"),
        (None, None, "fallback"),
        (0.0, "env", 0.0),
    ],
)
def test_setting_rule(monkeypatch, explicit, env, expected):
    if env is None:
        monkeypatch.delenv("ORVEX_TEST_SETTING", raising=False)
    else:
        monkeypatch.setenv("ORVEX_TEST_SETTING", env)
    assert _bridge._setting(explicit, "ORVEX_TEST_SETTING", "fallback") == expected


ENV_NAME = "ORVEX_TEST_ENVIRON"


def _patched_environ(monkeypatch, how):
    """os.environ after one way of patching or replacing it; returns the mapping a module reads."""
    monkeypatch.setenv(ENV_NAME, "real")
    if how == "dict in its place":
        monkeypatch.setattr(os, "environ", {ENV_NAME: "from dict"})
    elif how == "instance get":
        monkeypatch.setattr(os.environ, "get", lambda name, default=None: "instance get", raising=False)
    elif how == "class __getitem__":
        monkeypatch.setattr(os._Environ, "__getitem__", lambda self, name: "class getitem")
    elif how == "mapping get":
        monkeypatch.setattr(collections.abc.Mapping, "get", lambda self, name, default=None: "mapping get")
    elif how == "data descriptor":
        monkeypatch.setattr(os._Environ, "_data", property(lambda self: {ENV_NAME.encode(): b"descriptor"}),
                            raising=False)
    elif how == "value decoder":
        monkeypatch.setattr(os.environ, "decodevalue", lambda value: "decoded:" + value.decode())
    elif how == "another backing dict":
        monkeypatch.setattr(os.environ, "_data", {ENV_NAME.encode(): b"other data"})
    elif how == "subclass instance":
        sub = type("SubEnviron", (os._Environ,), {"__getitem__": lambda self, name: "subclass"})
        env = os.environ
        monkeypatch.setattr(os, "environ", sub(env._data, env.encodekey, env.decodekey, env.encodevalue,
                                               env.decodevalue))
    return os.environ


@pytest.mark.parametrize(
    "how",
    ["unpatched", "dict in its place", "instance get", "class __getitem__", "mapping get", "data descriptor",
     "value decoder", "another backing dict", "subclass instance"],
)
def test_environ_reads_honour_whatever_stands_in_for_os_environ(monkeypatch, how):
    environ = _patched_environ(monkeypatch, how)
    missing = ENV_NAME + "_MISSING"
    for args in [(ENV_NAME,), (ENV_NAME, "fallback"), (missing,), (missing, "fallback")]:
        assert _bridge._environ_get(environ, *args) == environ.get(*args), args


@pytest.mark.parametrize(
    "raw",
    [b"plain", b"", "gr\u00fc\u00dfe \u2603".encode(), b"not utf-8: \xff\xfe", b"with = and spaces "],
)
def test_environ_values_are_decoded_as_os_environ_decodes_them(monkeypatch, raw):
    monkeypatch.setitem(os.environb, ENV_NAME.encode(), raw)
    assert _bridge._environ_get(os.environ, ENV_NAME) == os.environ[ENV_NAME]


def test_environ_reads_see_what_os_environ_sees(monkeypatch):
    # A variable changed behind os.environ's back (putenv) is as invisible as to Python code; one
    # removed through it is gone.
    name = ENV_NAME + "_PUTENV"
    monkeypatch.delenv(name, raising=False)
    os.putenv(name, "behind its back")
    try:
        assert _bridge._environ_get(os.environ, name, "unset") == os.environ.get(name, "unset") == "unset"
    finally:
        os.unsetenv(name)
    monkeypatch.setenv(ENV_NAME, "set")
    assert _bridge._environ_get(os.environ, ENV_NAME) == "set"
    monkeypatch.delenv(ENV_NAME)
    assert _bridge._environ_get(os.environ, ENV_NAME) is None
    # Names os.environ cannot hold: the same answer, or the same error.
    for name in (1, b"bytes", "nul\0name", "surrogate \udcff"):
        native = _call_outcome(_bridge._environ_get, os.environ, name)
        assert native == _call_outcome(os.environ.get, name), name


def _call_outcome(fn, *args):
    try:
        return "returned", fn(*args)
    except Exception as exc:  # noqa: BLE001 - the error's type and text are the outcome
        return "raised", type(exc), str(exc)


def test_warning_points_at_the_line_python_code_would():
    # A native function warning with stacklevel=2 (as its Python twin would write it) points at
    # the line that called it.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _bridge._warn(DeprecationWarning, "old", 2); line = sys._getframe().f_lineno  # noqa: E702
    assert [(w.category, str(w.message), w.lineno, w.filename) for w in caught] == [
        (DeprecationWarning, "old", line, __file__)]

