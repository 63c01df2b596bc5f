#!/usr/bin/env python3
"""Writes golden.json: what Python 3 itself answers for the cases pytext_test checks.

Run it with the python3 the behaviour must match, then commit the result:
    python3 tests/platform/pytext/make_golden.py
"""

import json
import math
import os
import sys


def tag(value):
    """Makes a value safe for strict JSON: non-finite floats become {"$float": text}."""
    if isinstance(value, float) and not math.isfinite(value):
        return {"$float": repr(value)}
    if isinstance(value, list):
        return [tag(v) for v in value]
    if isinstance(value, dict):
        return {k: tag(v) for k, v in value.items()}
    return value


NAN = float("nan")
INF = float("inf")

FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 2.5, 100.0, 1e15, 1e16, 1e17, 123456789012345678.0,
    9007199254740993.0, 0.0001, 0.00001, 1e-7, 1.5e-5, 5e-324, 2.2250738585072014e-308,
    1.7976931348623157e308, 1e22, 1e23, 0.30000000000000004, 1 / 3, 2 / 3, 3.141592653589793,
    1234.5, 12345678.9, 1e100, -1e-100, 4.35, 0.1 + 0.2, 999999999999999.9, 9999999999999998.0,
]

TEXTS = [
    "", "plain", "é", "😀", "\x7f", "\x00", "\x1f", "\b\f\n\r\t", "quote \" and \\ backslash",
    "it's", "both ' and \"", "/slash/", "\u2028\u2029", "\x85", "\x1c", "\xa0", "\ufeff",
    "\u00ad", "中文", "𝄞 music", "mixed é😀\x7f\x01",
]

SCALARS = [None, True, False, 0, 1, -1, 2**63 - 1, -2**63, 2**63, 2**64 - 1, *FLOATS, NAN, INF, -INF, *TEXTS]

# Every option is tried on these; the scalars above only with the defaults.
COMPOSITES = [
    "é😀\"\n", [], {}, [[]], [{}], {"a": []}, {"a": {}}, [[], {}, [[], [{}]]],
    [1, "a", None, True, 2.5],
    {"b": 1, "a": [1, 2, {"c": None}], "é": "ü", "😀": [], "A": {}, "": 0, "aa": False},
    {"key with \"quotes\"": "value\nline", "nested": {"deep": {"deeper": [1.0, -0.0, 1e16]}}},
]

OPTIONS = [
    {},
    {"indent": 2},
    {"indent": 0},
    {"indent": -1},
    {"indent": 4, "sort_keys": True},
    {"ensure_ascii": False},
    {"indent": 2, "ensure_ascii": False},
    {"sort_keys": True},
    {"separators": [",", ":"]},
    {"indent": 2, "separators": [", ", " = "]},
]


def json_cases():
    cases = []
    for opts in OPTIONS:
        kwargs = dict(opts)
        if "separators" in kwargs:
            kwargs["separators"] = tuple(kwargs["separators"])
        for value in (SCALARS + COMPOSITES if not opts else COMPOSITES):
            cases.append({"value": tag(value), "opts": opts, "out": json.dumps(value, **kwargs)})
    return cases


def main():
    golden = {
        "python": sys.version.split()[0],
        "json_dumps": json_cases(),
        "float_repr": [[tag(x), repr(x)] for x in FLOATS + [NAN, INF, -INF]],
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden.json")
    # One case per line keeps the file small and its diffs readable.
    with open(path, "w", encoding="ascii") as f:
        f.write("{\n")
        for n, (key, value) in enumerate(golden.items()):
            f.write(json.dumps(key) + ": ")
            if isinstance(value, list):
                f.write("[\n" + ",\n".join(json.dumps(v) for v in value) + "\n]")
            else:
                f.write(json.dumps(value))
            f.write(",\n" if n + 1 < len(golden) else "\n")
        f.write("}\n")


if __name__ == "__main__":
    main()
