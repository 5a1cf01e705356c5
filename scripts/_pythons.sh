# Sourced by the release scripts: the supported CPython versions and where this machine has them.
SUPPORTED_PYTHONS=(3.9 3.10 3.11 3.12 3.13)

# find_python X.Y: prints the path of a working CPython X.Y interpreter, or nothing. pyenv's
# versions come first; a shim on PATH may name a version it cannot run, so each is tried.
find_python() {
  local version="$1" candidate
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version" \
    "$(command -v "python$version" || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] &&
      "$candidate" -c "import sys; assert sys.version_info[:2] == tuple(map(int, '$version'.split('.')))" \
        2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 0
}
