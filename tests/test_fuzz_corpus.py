"""The fuzz targets (fuzz/targets.py) over the checked-in seeds and every input a fuzzing run
found to break something (fuzz/regressions/TARGET/): what the fuzzers check holds for them in
every test run, the sanitizer run included. scripts/fuzz does the fuzzing itself."""

import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))

import targets  # noqa: E402


@pytest.mark.parametrize("name", sorted(targets.TARGETS))
def test_the_seed_corpus_and_the_regressions_pass(name):
    folders = [FUZZ / "corpus" / name, FUZZ / "regressions" / name]
    assert targets.replay(name, [str(f) for f in folders if f.exists()]) > 0


def test_the_oracle_catches_a_redaction_that_differs(monkeypatch):
    # A target that cannot fail finds nothing: break the native rule and the target must say so.
    from orvex_cloud import redaction

    monkeypatch.setattr(redaction, "redact_text", lambda text: text)
    with pytest.raises(AssertionError):
        targets.redact_text(b"key ok_abcdefgh12")
    monkeypatch.setattr(redaction, "redact", lambda value, key="": value)
    with pytest.raises(AssertionError):
        targets.redact(b"\x05\x00\x0d")  # the word "ok_abcdefgh12"
