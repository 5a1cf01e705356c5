# Sourced by the other scripts: make (or reuse) virtual environments. Every requirement is read
# from pyproject.toml (scripts/_requirements.py), the one place that names them.
# pip, with the notices about package folders this machine lists but lacks left out.
quiet_pip() {
  "$@" 2> >(grep -v "^WARNING: Location '.*' is ignored" >&2)
}

# make_venv DIR PART...: a virtual environment with the requirements of the pyproject.toml parts
# named (`build-system`, `project`, or a dependency group), on $PYTHON or python3.
make_venv() {
  local venv="$1"; shift
  local python="${PYTHON:-python3}"
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
  fi
  quiet_pip "$venv/bin/python" -m pip install -q --upgrade pip
  # The TOML reader arrived in the standard library in 3.11.
  if ! "$venv/bin/python" -c "import tomllib" 2>/dev/null; then
    quiet_pip "$venv/bin/python" -m pip install -q "tomli>=1.1"
  fi
  local requirements="$venv/requirements.txt"
  "$venv/bin/python" scripts/_requirements.py "$@" > "$requirements"
  quiet_pip "$venv/bin/python" -m pip install -q -r "$requirements"
}

# ensure_venv DIR [extra pip install args...]: the package installed with everything its tests
# and the demo need. The build requirements are installed up front so the package can be built
# without isolation, reusing its build folder between runs.
ensure_venv() {
  local venv="$1"; shift
  make_venv "$venv" build-system test
  quiet_pip "$venv/bin/python" -m pip install -q --no-build-isolation "$@" .
}
