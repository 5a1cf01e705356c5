"""The shared bounds-checked byte reader (src/native/bytes.hpp) and the CBOR reader on it
(src/native/cbor.*), each built on its own and run under the address and undefined-behaviour
sanitizers."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
NATIVE = ROOT / "src" / "native"
COMPILER = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
@pytest.mark.parametrize(
    "program, sources",
    [("byte_reader", []), ("cbor_reader", [NATIVE / "cbor.cpp"])],
)
def test_reads_stay_within_the_buffer(tmp_path, program, sources):
    # The program is a sanitized binary of its own: the host's preloaded sanitizers are not its.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    binary = tmp_path / program
    build = subprocess.run(
        [COMPILER, "-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Werror",
         "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
         f"-I{NATIVE}", str(ROOT / "tests" / "native" / f"{program}.cpp"),
         *map(str, sources), "-o", str(binary)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
