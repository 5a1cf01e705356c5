"""The shared bounds-checked byte reader (src/native/bytes.hpp), built on its own and run under the
address and undefined-behaviour sanitizers."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
COMPILER = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
def test_reads_stay_within_the_buffer(tmp_path):
    # The program is a sanitized binary of its own: the host's preloaded sanitizers are not its.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    program = tmp_path / "byte_reader"
    build = subprocess.run(
        [COMPILER, "-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Werror",
         "-fsanitize=address,undefined", "-fno-sanitize-recover=all",
         f"-I{ROOT / 'src' / 'native'}", str(ROOT / "tests" / "native" / "byte_reader.cpp"),
         "-o", str(program)],
        capture_output=True, text=True, env=env, timeout=300,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(program)], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
