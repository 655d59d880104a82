#!/usr/bin/env python3
"""The README's table of checks is `nfcradio conform --list`: the same checks in the same order,
each with what breaking it gives, where its rule comes from and the rule, word for word. With
--write, the table in the README is made anew from the list instead.

Usage: readme_checks.py RUN_IN_PREFIX NFCRADIO_EXE README [--write]
"""
import json
import subprocess
import sys

HEADER = "| Check | Breaking it | Rule from | Rule |"
RULE = "| --- | --- | --- | --- |"


def listed(runner, exe):
    result = subprocess.run([runner, exe, "conform", "--list", "--json"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, encoding="utf-8", timeout=120)
    if result.returncode != 0:
        sys.exit(f"nfcradio conform --list --json: exit {result.returncode}\n{result.stderr}")
    rows = []
    for line in result.stdout.splitlines():
        if not line.strip():
            continue
        c = json.loads(line)
        assert "|" not in c["rule"], c
        rows.append(f"| `{c['id']}` | {c['breaking']} | {c['from']} | {c['rule']} |")
    return rows


def table_span(lines):
    """The first and one past the last line of the table's rows (after its header)."""
    try:
        start = lines.index(HEADER)
    except ValueError:
        sys.exit(f"the README has no table of checks (a line {HEADER!r})")
    assert lines[start + 1] == RULE, lines[start + 1]
    end = start + 2
    while end < len(lines) and lines[end].startswith("| "):
        end += 1
    return start + 2, end


def main():
    if len(sys.argv) not in (4, 5) or (len(sys.argv) == 5 and sys.argv[4] != "--write"):
        sys.exit(__doc__)
    runner, exe, readme = sys.argv[1:4]
    rows = listed(runner, exe)
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    first, end = table_span(lines)
    if len(sys.argv) == 5:
        lines[first:end] = rows
        with open(readme, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        print(f"{readme}: the table of checks written, {len(rows)} rows")
        return
    if lines[first:end] != rows:
        have, want = lines[first:end], rows
        for i in range(max(len(have), len(want))):
            h = have[i] if i < len(have) else "(nothing)"
            w = want[i] if i < len(want) else "(nothing)"
            if h != w:
                print(f"row {i + 1}:\n  README: {h}\n  --list: {w}")
        sys.exit(f"the README's table of checks differs from `nfcradio conform --list`: "
                 f"{sys.argv[0]} {runner} {exe} {readme} --write makes it anew")
    print(f"the README's table of checks is `nfcradio conform --list`: {len(rows)} checks")


if __name__ == "__main__":
    main()
