"""Prints requirements named in pyproject.toml, one a line, for `pip install -r`.

Usage: python scripts/_requirements.py PART...  where a PART is `build-system` (the build
backend's requirements), `project` (the runtime dependencies) or the name of a dependency group.
pyproject.toml is the one place these are written; the shell scripts read them from here.
"""

import pathlib
import sys

try:
    import tomllib
except ImportError:  # before 3.11; scripts/_venv.sh installs tomli on those hosts
    import tomli as tomllib

PYPROJECT = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"


def group_requirements(groups: dict, name: str, seen: tuple = ()) -> list:
    if name not in groups:
        raise SystemExit(f"{PYPROJECT}: no dependency group {name!r}")
    if name in seen:
        raise SystemExit(f"{PYPROJECT}: dependency group {name!r} includes itself")
    lines = []
    for entry in groups[name]:
        if isinstance(entry, dict):
            lines += group_requirements(groups, entry["include-group"], (*seen, name))
        else:
            lines.append(entry)
    return lines


def requirements(data: dict, part: str) -> list:
    if part == "build-system":
        return list(data["build-system"]["requires"])
    if part == "project":
        return list(data["project"].get("dependencies", []))
    return group_requirements(data.get("dependency-groups", {}), part)


def main(parts: list) -> None:
    if not parts:
        raise SystemExit(__doc__)
    data = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))
    lines: list = []
    for part in parts:
        lines += [line for line in requirements(data, part) if line not in lines]
    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1:])
