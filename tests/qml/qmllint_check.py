#!/usr/bin/env python3
"""qmllint over every QML file of the window; any warning fails.

One exception: qmllint 6.4 reports a delegate's use of an id of its own file as "Unqualified
access" (the delegate is a component of its own and 6.4 has no way to declare it bound). Such a
use is accepted only when the name is an id declared in the same file. A name read as
on a line that tests "typeof X" first (an optional singleton) is accepted too. Any other unqualified name
(a typo, a missing singleton) still fails.

Usage: qmllint_check.py <qmllint> <import dir> <qml files...>
"""
import json
import re
import subprocess
import sys


def main():
    qmllint, import_dir, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not files:
        print("no QML files given", file=sys.stderr)
        return 1
    run = subprocess.run([qmllint, "-I", import_dir, "--json", "-", *files],
                         capture_output=True, text=True)
    try:
        report = json.loads(run.stdout)
    except json.JSONDecodeError:
        print(run.stdout, run.stderr, sep="\n", file=sys.stderr)
        return 1
    failures = 0
    for entry in report["files"]:
        name = entry["filename"]
        with open(name, encoding="utf-8") as f:
            text = f.read()
        ids = set(re.findall(r"\bid:\s*([A-Za-z_]\w*)", text))
        for w in entry.get("warnings", []):
            if w["type"] not in ("warning", "critical"):
                continue
            ident = text[w["charOffset"]:w["charOffset"] + w["length"]] if "charOffset" in w else ""
            if w["message"] == "Unqualified access" and ident in ids:
                continue
            # An optional singleton: the line itself checks "typeof X" before it uses X.
            line_start = text.rfind("\n", 0, w.get("charOffset", 0)) + 1
            line = text[line_start:text.find("\n", line_start)]
            if w["message"] == "Unqualified access" and ident and f"typeof {ident} " in line:
                continue
            failures += 1
            print(f"{name}:{w.get('line', 0)}:{w.get('column', 0)}: {w['message']} [{ident}]")
    if failures:
        print(f"qmllint: {failures} warning(s)", file=sys.stderr)
        return 1
    print(f"qmllint: {len(files)} files clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
