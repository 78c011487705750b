#!/usr/bin/env python3
"""Writes a fuzz target's seed corpus: the string literals of the tests of
its decoder, one file each, so the fuzzers start from every case the tests
know. Zip seeds are small archives made here, in the shapes the tests use.

usage: seeds.py TARGET OUTPUT_FOLDER
"""
import hashlib
import io
import pathlib
import re
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

SOURCES = {
    "json_text": ["tests/base/json_reader_test.cc", "tests/base/json_record_test.cc",
                  "tests/base/json_writer_test.cc"],
    "url": ["tests/base/url_test.cc"],
    "base64": ["tests/base/codecs_test.cc"],
    "records": ["tests/protocol/*.cc", "tests/agent/*queue*_test.cc", "tests/agent/*diagnostics*_test.cc"],
    "safe_name": ["tests/desktop/tools/safe_name_test.cc", "tests/desktop/tools/*extract*_test.cc"],
}

LITERAL = re.compile(r'R"([^()\\ ]{0,16})\((.*?)\)\1"|"((?:\\.|[^"\\\n])*)"', re.S)
ESCAPE = re.compile(r'\\(x[0-9a-fA-F]+|[0-7]{1,3}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)', re.S)
SIMPLE = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v"}


def unescape(text):
    out = bytearray()
    pos = 0
    for m in ESCAPE.finditer(text):
        out += text[pos:m.start()].encode()
        e = m.group(1)
        if e[0] == "x":
            out.append(int(e[1:], 16) & 0xFF)
        elif e[0] in "uU":
            out += chr(int(e[1:], 16)).encode("utf-8", "surrogatepass")
        elif e[0] in "01234567" and e not in SIMPLE:
            out.append(int(e, 8) & 0xFF)
        else:
            out += SIMPLE.get(e, e.encode())
        pos = m.end()
    out += text[pos:].encode()
    return bytes(out)


def literals(paths):
    for pattern in paths:
        for path in sorted(ROOT.glob(pattern)):
            for m in LITERAL.finditer(path.read_text(encoding="utf-8", errors="surrogateescape")):
                if m.group(2) is not None:
                    yield m.group(2).encode("utf-8", "surrogateescape")
                else:
                    yield unescape(m.group(3))


def zips():
    def make(entries, method):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            for name, data in entries:
                z.writestr(name, data)
        return buf.getvalue()
    shapes = [
        [("tovik-tool.json", b'{"entrypoint":"bin/tool"}'), ("bin/tool", b"\x7fELF" + bytes(64))],
        [("a/", b""), ("a/b.txt", b"hello " * 50)],
        [("../escape", b"x"), ("C:/x", b"y"), ("\\\\srv\\share", b"z")],
        [("empty", b"")],
    ]
    for entries in shapes:
        for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            yield make(entries, method)


def main():
    target, out = sys.argv[1], pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    seeds = zips() if target == "zip" else literals(SOURCES[target])
    count = 0
    for seed in seeds:
        (out / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
        count += 1
    if count == 0:
        sys.exit(f"no seeds for {target}")
    print(f"{target}: {count} seeds")


if __name__ == "__main__":
    main()
