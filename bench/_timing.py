"""Shared timing helper: best-of-N wall time per call, and a printed ratio against a baseline."""

import time


def _batch(fn, number):
    start = time.perf_counter()
    for _ in range(number):
        fn()
    return (time.perf_counter() - start) / number


def per_call(fn, *, number=2000, repeat=7):
    return min(_batch(fn, number) for _ in range(repeat))


def compare(label, native, baseline, *, number=2000, repeat=7):
    """Times both in the same run and prints native time, baseline time and the speed ratio.

    The two alternate batch by batch, so that other work on the machine weighs on both alike."""
    t_native = t_base = float("inf")
    for _ in range(repeat):
        t_native = min(t_native, _batch(native, number))
        t_base = min(t_base, _batch(baseline, number))
    ratio = t_base / t_native
    print(
        f"{label:<48} native {t_native * 1e6:9.2f} us   python {t_base * 1e6:9.2f} us"
        f"   speed-up x{ratio:5.2f}"
    )
    return ratio
