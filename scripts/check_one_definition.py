#!/usr/bin/env python3
"""Fails when a helper that has one home is written again elsewhere. Each entry names the
helper, the one file that defines it, and a pattern that finds a copy: a definition of
the same function, or the hand-written loop it replaces. Files an entry exempts do a
different job that only looks alike (the JSON writer's own escaping, for one)."""
import re
import sys
from pathlib import Path

SOURCES = ["core/src", "server/src", "tests", "core/tests", "server/tests", "bench"]

HELPERS = [
    {
        "helper": "unix_now (whole Unix seconds)",
        "home": "core/src/base/unix_time.cpp",
        "copy": re.compile(r"\bunix_now\s*\(\s*\)\s*\{"),
    },
    {
        "helper": "write_all (every byte to a descriptor)",
        "home": "core/src/base/write_all.cpp",
        # A write(2) inside a loop: a loop header, then the call within the next lines.
        "copy": re.compile(r"\b(?:while|for)\s*\([^\n]*\)\s*\{[^\n]*\n(?:[^\n]*\n){0,2}[^\n]*(?<![\w.])(?:::)?write\("),
        # Writes to a child's input as poll says it can take them: not one blocking write.
        "exempt": {"tests/support/process_run.cpp"},
    },
    {
        "helper": "debug_quoted (text between quotes in errors and logs)",
        "home": "core/src/base/debug_quote.cpp",
        "copy": re.compile(r"""case '"':\s*out\s*\+=\s*"\\\\\\"";"""),
        # JSON's own string rules.
        "exempt": {"core/src/json/json_writer.cpp"},
    },
    {
        "helper": "WendrillProcess::serving (a wait until the program's API answers)",
        "home": "tests/support/wendrill_process.cpp",
        "copy": re.compile(r"""eventually\(\s*\[[^\]]*\]\s*\{\s*return\s+[\w>.-]+(?:\.|->)request\("GET",\s*"/api/health"\)"""),
    },
    {
        "helper": "file_reply (a folder served as it lies)",
        "home": "tests/support/http_test_server.cpp",
        "copy": re.compile(r"""\.header\("Content-Type",\s*"application/vnd\.apple\.mpegurl"\)"""),
    },
]


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    problems = []
    for folder in SOURCES:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h"):
                continue
            rel = path.relative_to(root).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            for h in HELPERS:
                if rel == h["home"] or rel in h.get("exempt", set()):
                    continue
                for m in h["copy"].finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    problems.append(f"{rel}:{line}: a copy of {h['helper']}; use the one in {h['home']}")
    for h in HELPERS:
        if not (root / h["home"]).is_file():
            problems.append(f"{h['home']}: the home of {h['helper']} is missing")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
