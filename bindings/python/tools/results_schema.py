#!/usr/bin/env python3
"""The JSON result types of bindings/results.json, for Python.

    python3 tools/results_schema.py          write src/orvanel/results.py
    python3 tools/results_schema.py --check  exit 1 when it is out of date

Also imported by the tests, which check real engine output with
:func:`validate`. Standard library only.
"""

from __future__ import annotations

import json
import keyword
import os
import re
import sys
from typing import Any, Dict, List, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_FILE = os.path.normpath(os.path.join(HERE, "..", "..", "results.json"))
RESULTS_MODULE = os.path.normpath(os.path.join(HERE, "..", "src", "orvanel", "results.py"))

PRIMITIVES = {"boolean": "bool", "integer": "int", "number": "float", "string": "str", "null": "None"}


def load(path: str = SCHEMA_FILE) -> Dict[str, Any]:
    with open(path, encoding="utf-8") as f:
        schema: Dict[str, Any] = json.load(f)
    check(schema)
    return schema


def alternatives(expression: str) -> List[str]:
    return [part.strip() for part in expression.split("|")]


def check(schema: Dict[str, Any]) -> None:
    """Raises ValueError when a type names something the file does not define."""
    types = schema["types"]
    for name, result in schema["results"].items():
        if result not in types:
            raise ValueError(f"results.{name}: unknown type {result!r}")
    for name, entry in types.items():
        base = entry.get("extends")
        if base is not None and base not in types:
            raise ValueError(f"{name} extends unknown type {base!r}")
        for key, expression in entry["keys"].items():
            for part in alternatives(expression):
                core = part[:-2] if part.endswith("[]") else part
                if core in PRIMITIVES or re.fullmatch(r"'[^']*'", core) or core in types:
                    continue
                raise ValueError(f"{name}.{key}: unknown type {part!r}")
            if not key.rstrip("?").isidentifier() or keyword.iskeyword(key.rstrip("?")):
                raise ValueError(f"{name}.{key}: not a Python name; results.py needs the functional TypedDict form")


def keys_of(schema: Dict[str, Any], name: str) -> List[Tuple[str, str, bool]]:
    """(key, type expression, required) of a type, its base's keys first."""
    entry = schema["types"][name]
    found = keys_of(schema, entry["extends"]) if "extends" in entry else []
    for key, expression in entry["keys"].items():
        optional = key.endswith("?")
        found.append((key.rstrip("?"), expression, not optional))
    return found


def _matches(schema: Dict[str, Any], part: str, value: Any, where: str) -> List[str]:
    if part.endswith("[]"):
        if not isinstance(value, list):
            return [f"{where}: {value!r} is not an array"]
        problems: List[str] = []
        for i, item in enumerate(value):
            problems += validate(schema, part[:-2], item, f"{where}[{i}]")
        return problems
    if part in schema["types"]:
        return validate_object(schema, part, value, where)
    if part.startswith("'"):
        ok = value == part[1:-1]
    elif part == "boolean":
        ok = isinstance(value, bool)
    elif part == "integer":
        ok = isinstance(value, int) and not isinstance(value, bool)
    elif part == "number":
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    elif part == "string":
        ok = isinstance(value, str)
    else:
        ok = value is None
    return [] if ok else [f"{where}: {value!r} is not {part}"]


def validate(schema: Dict[str, Any], expression: str, value: Any, where: str = "$") -> List[str]:
    """What in value does not fit the type expression ([] when it fits)."""
    best: List[str] = []
    for i, part in enumerate(alternatives(expression)):
        problems = _matches(schema, part, value, where)
        if not problems:
            return []
        if i == 0:
            best = problems
    return best if len(alternatives(expression)) == 1 else [f"{where}: {value!r} is not {expression}"]


def validate_object(schema: Dict[str, Any], name: str, value: Any, where: str = "$") -> List[str]:
    if not isinstance(value, dict):
        return [f"{where}: {value!r} is not an object ({name})"]
    problems: List[str] = []
    known = set()
    for key, expression, required in keys_of(schema, name):
        known.add(key)
        if key not in value:
            if required:
                problems.append(f"{where}: {name} lacks {key!r}")
            continue
        problems += validate(schema, expression, value[key], f"{where}.{key}")
    for key in value:
        if key not in known:
            problems.append(f"{where}: {key!r} is not a key of {name} in bindings/results.json")
    return problems


def python_type(expression: str) -> str:
    parts = alternatives(expression)
    literals = [p for p in parts if p.startswith("'")]
    rest = [p for p in parts if not p.startswith("'")]
    names = []
    if literals:
        names.append("Literal[" + ", ".join('"' + p[1:-1] + '"' for p in literals) + "]")
    for part in rest:
        if part.endswith("[]"):
            names.append(f"List[{python_type(part[:-2])}]")
        else:
            names.append(PRIMITIVES.get(part, part))
    if "None" in names and len(names) == 2:
        return f"Optional[{[n for n in names if n != 'None'][0]}]"
    return names[0] if len(names) == 1 else "Union[" + ", ".join(names) + "]"


def render(schema: Dict[str, Any]) -> str:
    lines = [
        '"""The parsed JSON results of the engine as TypedDicts.',
        "",
        "Generated by tools/results_schema.py from bindings/results.json; run",
        "``python3 tools/results_schema.py`` after changing that file.",
        '"""',
        "",
        "from typing import List, Literal, Optional, TypedDict",
        "",
        "__all__ = [",
        *[f'    "{name}",' for name in schema["types"]],
        "]",
        "",
        "#: The type of each ...Json export's parsed text.",
        "RESULT_TYPES = {",
        *[f'    "{k}": "{v}",' for k, v in schema["results"].items()],
        "}",
    ]
    for name, entry in schema["types"].items():
        own = [(k.rstrip("?"), t, not k.endswith("?")) for k, t in entry["keys"].items()]
        required = [(k, t) for k, t, r in own if r]
        optional = [(k, t) for k, t, r in own if not r]
        base = entry.get("extends", "TypedDict")

        def body(fields: List[Tuple[str, str]]) -> List[str]:
            return [f"    {key}: {python_type(expression)}" for key, expression in fields] or ["    pass"]

        lines += ["", ""]
        if optional:
            # Keys that may be absent live in a total=False subclass (Python 3.8
            # has no NotRequired).
            lines += [f"class _{name}Keys({base}):", f'    """Keys {name} always has."""', ""]
            lines += body(required)
            lines += ["", "", f"class {name}(_{name}Keys, total=False):", f'    """{entry["doc"]}"""', ""]
            lines += body(optional)
        else:
            lines += [f"class {name}({base}):", f'    """{entry["doc"]}"""', ""]
            lines += body(required)
    text = "\n".join(lines) + "\n"
    # Literal is imported only where a type needs it.
    if "Literal[" not in text:
        text = text.replace("List, Literal, Optional", "List, Optional")
    return text


def main(argv: List[str]) -> int:
    text = render(load())
    current = None
    if os.path.exists(RESULTS_MODULE):
        with open(RESULTS_MODULE, encoding="utf-8") as f:
            current = f.read()
    if current == text:
        return 0
    if "--check" in argv:
        print(f"{RESULTS_MODULE} is out of date with {SCHEMA_FILE}: run python3 {__file__}", file=sys.stderr)
        return 1
    with open(RESULTS_MODULE, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"wrote {RESULTS_MODULE}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
