#!/usr/bin/env python3
"""`nfcradio driver`'s three outputs agree, as the conformance kit's do: the text and the JUnit
XML of one run, the --json lines and the JUnit XML of another, and the two runs with each other.
The XML is read with python3's own xml module, as a CI system reads it. The runs are made with
the test driver in three modes that together give every status (pass, fail, warn and skip):
answering at once with success, failing at once, and holding each request until it is
cancelled. The test driver and the real radio store are the prefix's: the test takes the
driver's lock, and leaves the driver reset and the store removed.

Usage: outputs_agree.py RUN_IN_PREFIX NFCRADIO_EXE QELTESTNFC_MODE_EXE
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conform"))
from check_outputs import junit, text_checks, windows  # noqa: E402  (the kit's own readings)

def product_value(runner, name):
    """A value of the build's product, from the harness's settings (prefix.conf) and the
    product's values for the scripts (qel_product.sh) they name."""
    conf = os.path.join(os.path.dirname(runner), "prefix.conf")
    script = f'. "{conf}" && . "$QEL_PRODUCT_VALUES" && printf %s "${name}"'
    return subprocess.run(["bash", "-c", script], check=True, capture_output=True,
                          text=True).stdout


# Mode of the test driver, extra arguments, and the status of each check in that mode.
MODES = [
    ("immediate_success", [], {"cancel": "skip", "bad_input": "warn"}),
    ("immediate_error", [], {"request": "fail", "cancel": "skip", "concurrent": "fail"}),
    ("hold", ["--limit", "1"], {"request": "fail", "bad_input": "warn", "concurrent": "fail"}),
]


def wine(runner, *args, check=True):
    result = subprocess.run([runner, *args], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, encoding="utf-8", timeout=120)
    if check and result.returncode != 0:
        sys.exit(f"failed: {args}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    return result


def check_mode(runner, exe, mode_exe, work, mode, extra, statuses):
    wine(runner, mode_exe, "reset")
    wine(runner, mode_exe, "mode", mode)
    base = ["driver", "--rounds", "2", *extra]
    text_xml, json_xml = os.path.join(work, mode + ".xml"), os.path.join(work, mode + "-json.xml")
    text_run = wine(runner, exe, *base, "--junit", windows(text_xml), check=False)
    json_run = wine(runner, exe, *base, "--json", "--junit", windows(json_xml), check=False)
    failing = any(s == "fail" for s in statuses.values())
    for run in (text_run, json_run):
        assert run.returncode == (1 if failing else 0), (mode, run.returncode, run.stdout, run.stderr)

    lines = text_run.stdout.splitlines()
    assert lines[0].startswith("driver: this switches the NFC radio: 2 rounds of off and on"), lines[0]
    summary, text = text_checks(lines)
    assert text[-1][:2] == ("restore", "state"), lines[-1]
    assert text[-1][3].startswith("sent RadioState 1 = off (software), the state the store holds "
                                  "for Radio1"), lines[-1]
    checks = text[:-1]
    assert [c[:2] for c in checks] == [("driver", n) for n in (
        "interface", "open", "request", "cancel", "bad_input", "concurrent", "close")], checks
    for c in checks:
        assert c[2] == statuses.get(c[1], "pass"), (mode, c)
    counts = {s: sum(c[2] == s for c in checks) for s in ("pass", "fail", "warn", "skip")}
    assert summary.startswith(
        f"summary: 7 checks: {counts['pass']} pass, {counts['fail']} fail, "
        f"{counts['warn']} warn, {counts['skip']} skip, in "), (summary, counts)

    xml_of_text = junit(text_xml, "driver")
    assert [c[:4] for c in xml_of_text] == text, (xml_of_text, text)

    # With --json, stdout holds the objects alone; the first line goes to stderr.
    assert json_run.stderr.startswith("driver: this switches the NFC radio: "), json_run.stderr
    objects = [json.loads(l) for l in json_run.stdout.splitlines()]
    assert all(list(o) == ["group", "name", "status", "seen", "ms"] for o in objects)
    xml_of_json = junit(json_xml, "driver")
    assert [(o["group"], o["name"], o["status"], o["seen"]) for o in objects] == \
        [c[:4] for c in xml_of_json]
    for o, c in zip(objects, xml_of_json):
        assert abs(o["ms"] - c[4]) <= 1.0, (o, c)

    # Two runs on the same driver: the same checks with the same outcomes.
    assert [c[:3] for c in text] == [(o["group"], o["name"], o["status"]) for o in objects]
    return counts


def main():
    runner, exe, mode_exe = sys.argv[1:4]
    store = "HKLM\\" + product_value(runner, "QEL_STORE_KEY")
    wine(runner, "reg", "delete", store, "/f", check=False)
    wine(runner, "reg", "add", store + "\\Radio1", "/v", "Name", "/d", "Front reader", "/f")
    wine(runner, "reg", "add", store + "\\Radio1", "/v", "RadioState", "/t", "REG_DWORD", "/d",
         "1", "/f")
    work = tempfile.mkdtemp(prefix="driver-outputs-", dir=os.getcwd())
    try:
        seen = set()
        for mode, extra, statuses in MODES:
            counts = check_mode(runner, exe, mode_exe, work, mode, extra, statuses)
            seen |= {s for s, n in counts.items() if n}
            print(f"{mode}: the outputs agree: {counts}")
        assert seen == {"pass", "fail", "warn", "skip"}, f"every status must appear: {seen}"
    finally:
        wine(runner, mode_exe, "reset", check=False)
        wine(runner, "reg", "delete", store, "/f", check=False)
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
