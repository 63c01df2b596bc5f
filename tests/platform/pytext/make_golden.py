#!/usr/bin/env python3
"""Writes golden.json: what Python 3 itself answers for the cases pytext_test checks.

Run it with the python3 the behaviour must match, then commit the result:
    python3 tests/platform/pytext/make_golden.py
"""

import json
import math
import os
import sys
import zlib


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


REPR_VALUES = [
    *SCALARS,
    "\u200b", "\u0378", "\u0cf3", "\ue000", "\x80", "\x9f", "\U000e0001", "\U0010ffff", "\ud7ff", "\u3000",
    "tab\there", "'", '"', "\\", "'\"", "\U0001f600\u00e9",
    [], {}, [[]], [{}], [1, "a", None, True, 2.5], {"a": 1, "b": [None, False], "c": {"d": "it's"}},
    [[], {}, [[], [{}]]], {"": ""}, [-0.0, 1e16, 1e-7],
]

STR_VALUES = ["", "it's \"x\"", "\u00e9\n", None, True, 7, 1e16, NAN, ["a", "b'"], {"k": "v"}, [[]]]

PRINTABLE_TEXTS = ["abc", "\u00e9\U0001f600", "\u200b", "\u0378", "\u0cf3", "\ue000", "\x7f", "\xad", "\U000e0001"]

TRUTHY_VALUES = [None, True, False, 0, 1, -1, 0.0, -0.0, 0.5, NAN, "", " ", "0", "False", [], [0], {}, {"": None}]

SLICE_TEXTS = ["", "abc", "h\u00e9llo w\u00f6rld", "\U0001f600a\U0001f600b\u00e9"]
SLICE_BOUNDS = [None, 0, 2, 100, -1, -3, -100]

SPACE_TEXTS = [
    "", " ", "  a  ", "\t\n a b \r\n", "\x1c\x1d\x1e\x1fx\x85", "\xa0x\u3000", "\u2000\u200a\u200b",
    "\u2028a\u2029", "\u202f\u205fa\u1680", "\x0b\x0ca\x0b", "x", "a  b\tc\n\nd", "\ufeffa\ufeff",
    "  many   spaced    words  ", "\u00e9 \U0001f600  \u00e9", "\x00a\x00",
]

STRIP_CASES = ([[t, None] for t in SPACE_TEXTS] +
               [[t, c] for t in ["", "aaxbaa", "xaxax", "\u00e9\u00e9 mid \u00e9", "\U0001f600\U0001f600x\U0001f600", " a "]
                for c in ["", "a", "xa", " \u00e9", "\U0001f600"]])

SEP_TEXTS = ["", "a,b,,c,", ",a,", "a--b--c", "----", "\u00e9\U0001f600\u00e9\U0001f600", "no sep", "  a  b "]
SPLIT_CASES = ([[t, None, n] for t in SPACE_TEXTS for n in (-1, 0, 1, 2)] +
               [[t, sep, n] for t in SEP_TEXTS for sep, n in
                [[",", -1], [",", 1], ["--", -1], ["--", 1], ["\U0001f600", -1], [" ", -1], [" ", 2]]])

LINE_TEXTS = [
    "", "a", "a\n", "a\nb", "a\r\nb\rc\n", "\n", "\n\n", "\r\n\r\n", "\r\r\n", "a\x0bb\x0cc", "a\x1cb\x1dc\x1ed",
    "a\x85b\u2028c\u2029d", "a\x1fb", "trailing\u2029", "a\n\rb", "\u00e9\n\U0001f600\r\n",
]

CASE_TEXTS = [
    "", "Hello World", "\u00df", "stra\u00dfe", "\u0130stanbul", "\ufb01ne \ufb03", "\u0149", "\u01c5\u01c6\u01c4",
    "\u03a3", "A\u03a3", "\u03a3A", "\u039f\u0394\u039f\u03a3", "\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3.",
    "A\u03a3'", "A'\u03a3", "A\u03a3'B", "A\u03a3\u0301", "1\u03a3", "A\u03a3\u03a3", "\u03a3\u03a3\u03a3",
    "\u1f80\u1fb3\u0390", "\u1e9e", "\u0587", "\u00b5", "\u2160\u24d0", "\U00010400\U00010428", "\u0345",
    "MiXeD \u00c9\u00e9 \u00dc\u00fc", "\u0cf3", "\U0001df25", "1\u0345\u03a3", "A\u0345\u03a3", "\u02b0\u03a3",
    "1\u02b0\u03a3", "A\u03a3\u0345", "A\u03a3\u02b0", "A\u03a3\u0345B", "\u00aa\u03a3 \u03a3\u00aa", "A\xff\u03a3",
]

FLOAT_TEXTS = [
    "0", "1", "-1", "+1.5", "1.", ".5", ".", "", " ", "1e5", "1E5", "1e+5", "1e-5", "1.e5", "e5", "1e", "1e+",
    "  3.25  ", "\x85 2 \u3000", "\x1c7\x1f", "1_000.000_1", "1e1_0", "1__0", "_1", "1_", "1_.5", "1._5",
    "1e_5", "1e5_", "inf", "-Infinity", "+iNf", "nan", "-nan", "NaN", "infinit", "in f", "nan(1)", "0x1p3",
    "0x10", "1e400", "-1e400", "1e-400", "-1e-400", "5e-324", "2e-324", "1.7976931348623157e308",
    "1.7976931348623159e308", "0e99999", "1e-99999999999999999999", "1e99999999999999999999",
    "\u0661\u0662\u0663", "\u0661.\u0665", "\uff11\uff12", "\U0001d7ce\U0001d7d9", "1 2", "+-1", "--1",
    "1\x00", "\u00b2", "\u2167", "0.1", "2.675", "12345678901234567890", "0000.0001", "1,5", "١٢e٣",
]

INT_TEXTS = [
    "0", "-0", "+0", "007", "0_0", "00_1", "+1_000", " 12 ", "\u3000-5\x85", "1_", "_1", "1__0", "1.0",
    "1e3", "", " ", "+", "-", "+ 1", "0b1", "0x10", "\u0661\u0662\u0663", "\uff11\uff12", "\u00b2",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "-9223372036854775809",
    "99999999999999999999999", "1 2", "12a", "\U0001d7ce\U0001d7d9", "\x1c7", "7\x1f", "\x0b7\x0c",
]

MONEY = [
    0.0, -0.0, 1234.5, 2.675, 0.125, 0.375, 1.005, 999.995, 0.5, 1.5, 2.5, -2.5, 1234567.891, -1234.5, 100.0,
    999.0, 1000.0, 999999.999, 1e22, 1e16, 0.001, -0.001, 12.345, 1e-10, 123456789.125, NAN, INF, -INF,
]
MONEY_DECIMALS = [0, 2, 3]

DECODE_BYTES = [
    b"", b"plain", "\u00e9\U0001f600".encode(), b"\xff", b"a\x80b", b"\xc3", b"\xc3(", b"\xe2\x82", b"\xe2\x82\xac",
    b"\xe2\x28\xa1", b"\xf0\x9f\x98", b"\xf0\x9f\x98\x80", b"\xed\xa0\x80", b"\xed\x9f\xbf", b"\xc0\xaf",
    b"\xe0\x80\xaf", b"\xf0\x80\x80\x80", b"\xf4\x90\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xf5\x80", b"\xfe\xff",
    b"\xe1\x80\xe2\xf0\x91\x92\xf1\xbf\x41",
]


def crc(values):
    """CRC-32 of the values' UTF-8 forms, each followed by a NUL byte."""
    total = 0
    for v in values:
        total = zlib.crc32(v.encode("utf-8", "surrogatepass") + b"\0", total)
    return total


def int_or_error(c):
    try:
        return str(int(c))
    except ValueError:
        return "E"


def every_code_point():
    """One checksum per behaviour over every code point but the surrogates."""
    cps = [chr(cp) for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
    return {
        "repr": crc(repr(c) for c in cps),
        "upper": crc(c.upper() for c in cps),
        "lower": crc(c.lower() for c in cps),
        "isspace": crc("1" if c.isspace() else "0" for c in cps),
        "isprintable": crc("1" if c.isprintable() else "0" for c in cps),
        # Which characters count as cased and as case-ignorable around a capital sigma.
        "sigma": crc(("A\u03a3" + c + "B").lower() + "|" + ("A\u03a3" + c).lower() for c in cps),
        "splitlines": crc(str(len(("a" + c + "b").splitlines())) for c in cps),
        "int": crc(int_or_error(c) for c in cps),
        "json_ascii": crc(json.dumps(c) for c in cps),
        "json_utf8": crc(json.dumps(c, ensure_ascii=False) for c in cps),
    }


def parse_or_none(fn, text):
    try:
        return fn(text)
    except ValueError:
        return None


def long_long_or_none(v):
    return v if v is not None and -2**63 <= v < 2**63 else None


def main():
    golden = {
        "python": sys.version.split()[0],
        "json_dumps": json_cases(),
        "float_repr": [[tag(x), repr(x)] for x in FLOATS + [NAN, INF, -INF]],
        "py_repr": [[tag(v), repr(v)] for v in REPR_VALUES],
        "py_str": [[tag(v), str(v)] for v in STR_VALUES],
        "truthy": [[tag(v), bool(v)] for v in TRUTHY_VALUES],
        "cp_len": [[t, len(t)] for t in SLICE_TEXTS + CASE_TEXTS],
        "cp_slice": [[t, a, b, t[a:b]] for t in SLICE_TEXTS for a in SLICE_BOUNDS for b in SLICE_BOUNDS],
        "decode_replace": [[b.hex(), b.decode("utf-8", "replace")] for b in DECODE_BYTES],
        "strip": [[t, c, t.strip(c), t.lstrip(c), t.rstrip(c)] for t, c in STRIP_CASES],
        "split": [[t, sep, n, t.split(sep, n)] for t, sep, n in SPLIT_CASES],
        "splitlines": [[t, t.splitlines(), t.splitlines(True)] for t in LINE_TEXTS + SPACE_TEXTS],
        "isspace": [[t, t.isspace(), t.isprintable()] for t in SPACE_TEXTS + PRINTABLE_TEXTS],
        "case": [[t, t.lower(), t.upper()] for t in CASE_TEXTS + SPACE_TEXTS],
        "parse_py_float": [[t, tag(parse_or_none(float, t))] for t in FLOAT_TEXTS],
        "parse_py_int": [[t, long_long_or_none(parse_or_none(int, t))] for t in INT_TEXTS],
        "format_thousands": [[tag(x), d, format(x, f",.{d}f")] for x in MONEY for d in MONEY_DECIMALS],
        "every_code_point": every_code_point(),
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
