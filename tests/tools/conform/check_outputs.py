#!/usr/bin/env python3
"""`nfcradio conform`'s three outputs agree: the text and the JUnit XML of one run, the --json
lines and the JUnit XML of another, and the two runs with each other. The XML is read with
python3's own xml module, as a CI system reads it. The runs check the faulty radio manager of
the test tree with faults that give every status (pass, fail, warn and skip), and with one that
crashes the process: the kit's own fail line, the summary and the restore in all three.

Usage: check_outputs.py RUN_IN_PREFIX NFCRADIO_EXE FAULTY_DLL
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

CLSID = "{5C2E7A1D-9B43-4F6E-8D21-7A0B3C4D5E6F}"
SET = "outputs"
CONFIG = "HKCU\\Software\\QelConformFixture\\" + SET
LINE = re.compile(r"^(pass|fail|warn|skip)  ([a-z_]+)\.([a-z_]+): (.*)$")


def windows(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(runner, *args, check=True):
    result = subprocess.run([runner, *args], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, encoding="utf-8", timeout=120,
                            env=dict(os.environ, QEL_CONFORM_FIXTURE=SET))
    if check and result.returncode != 0:
        sys.exit(f"failed: {args}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    return result


def junit(path, command="conform"):
    """(group, name, status, seen, ms) per testcase, checking the counts of every suite."""
    root = ET.parse(path).getroot()
    assert root.tag == "testsuites", root.tag
    assert root.get("name") == "nfcradio " + command, root.attrib
    cases = []
    for suite in root.findall("testsuite"):
        group = suite.get("name")
        mine = []
        for case in suite.findall("testcase"):
            assert case.get("classname") == command + "." + group, case.attrib
            failure, skipped, out = case.find("failure"), case.find("skipped"), case.find("system-out")
            if failure is not None:
                status, seen = "fail", failure.get("message")
                assert failure.text == seen, (failure.text, seen)
            elif skipped is not None:
                status, seen = "skip", skipped.get("message")
            else:
                status, _, seen = out.text.partition(": ")
                assert status in ("pass", "warn"), out.text
            mine.append((group, case.get("name"), status, seen, float(case.get("time")) * 1000))
        assert int(suite.get("tests")) == len(mine), suite.attrib
        assert int(suite.get("failures")) == sum(c[2] == "fail" for c in mine), suite.attrib
        assert int(suite.get("skipped")) == sum(c[2] == "skip" for c in mine), suite.attrib
        cases += mine
    assert int(root.get("tests")) == len(cases), root.attrib
    assert int(root.get("failures")) == sum(c[2] == "fail" for c in cases), root.attrib
    return cases


def runs(runner, exe, work, name):
    """The text run with its JUnit file and the --json run with its JUnit file, both exit 1."""
    base = ["conform", "--clsid", CLSID, "--quick", "--limit", "1"]
    text_xml, json_xml = os.path.join(work, name + "-text.xml"), os.path.join(work, name + "-json.xml")
    text_run = wine(runner, exe, *base, "--junit", windows(text_xml), check=False)
    json_run = wine(runner, exe, *base, "--json", "--junit", windows(json_xml), check=False)
    assert text_run.returncode == 1 and json_run.returncode == 1, (
        text_run.returncode, json_run.returncode, text_run.stdout, json_run.stdout)
    return text_run, text_xml, json_run, json_xml


def text_checks(lines):
    """The text form's summary line, and its check lines after the first line as (group, name,
    status, what was seen); any other line fails."""
    summary = [l for l in lines if l.startswith("summary: ")]
    assert len(summary) == 1, lines
    text = []
    for l in lines[1:]:
        if l.startswith("summary: "):
            continue
        m = LINE.match(l)
        assert m, "not a check line: " + l
        text.append((m[2], m[3], m[1], m[4]))
    return summary[0], text


def agree(text_run, text_xml, json_run, json_xml, ended=""):
    """The three outputs say the same; the counts of the text's checks by status."""
    lines = text_run.stdout.splitlines()
    assert lines[0].startswith("conform: class " + CLSID), lines[0]
    summary, text = text_checks(lines)
    assert text[-1][:2] == ("restore", "states") and text[-1][2] == "pass", lines[-1]
    assert lines[-1].startswith("pass  restore.states: the restore succeeded"), lines[-1]
    checks = text[:-1]
    counts = {s: sum(c[2] == s for c in checks) for s in ("pass", "fail", "warn", "skip")}
    assert summary.startswith(
        f"summary: {len(checks)} checks: {counts['pass']} pass, {counts['fail']} fail, "
        f"{counts['warn']} warn, {counts['skip']} skip, in "), (summary, counts)
    assert ended in summary, (ended, summary)

    xml_of_text = junit(text_xml)
    assert [c[:4] for c in xml_of_text] == text, (xml_of_text, text)

    objects = [json.loads(l) for l in json_run.stdout.splitlines()]
    assert all(list(o) == ["group", "name", "status", "seen", "ms"] for o in objects)
    xml_of_json = junit(json_xml)
    assert [(o["group"], o["name"], o["status"], o["seen"]) for o in objects] == \
        [c[:4] for c in xml_of_json]
    for o, c in zip(objects, xml_of_json):
        assert abs(o["ms"] - c[4]) <= 1.0, (o, c)

    # Two runs of the same radio manager: the same checks with the same outcomes.
    assert [c[:3] for c in text] == [(o["group"], o["name"], o["status"]) for o in objects]
    return text, counts


def main():
    runner, exe, dll = sys.argv[1:4]
    key = "HKLM\\Software\\Classes\\CLSID\\" + CLSID + "\\InprocServer32"
    wine(runner, "reg", "add", key, "/ve", "/d", windows(dll), "/f")
    wine(runner, "reg", "add", key, "/v", "ThreadingModel", "/d", "Both", "/f")
    wine(runner, "reg", "delete", CONFIG, "/f", check=False)
    # Aggregation accepted (a fail) and no radios (a warn, and skips for every radio check);
    # the rest passes. Quick, since nothing waits for an event that never comes.
    wine(runner, "reg", "add", CONFIG, "/v", "Fault", "/d", "aggregation,no_radios", "/f")
    for radio, state in (("Radio1", 0), ("Radio2", 1)):
        wine(runner, "reg", "add", f"{CONFIG}\\{radio}", "/v", "Name", "/d", radio, "/f")
        wine(runner, "reg", "add", f"{CONFIG}\\{radio}", "/v", "State", "/t", "REG_DWORD",
             "/d", str(state), "/f")
    work = tempfile.mkdtemp(prefix="conform-outputs-", dir=os.getcwd())
    try:
        text, counts = agree(*runs(runner, exe, work, "statuses"))
        assert all(counts.values()), f"every status must appear: {counts}"

        # A crash on the kit's main thread: its line is the check's failure in every output.
        wine(runner, "reg", "add", CONFIG, "/v", "Fault", "/d", "crash_main", "/f")
        crashed, _ = agree(*runs(runner, exe, work, "crash"), ended="the run ended at the crash")
        last = crashed[-2]
        assert last[:3] == ("instance", "friendly_name", "fail"), last
        assert last[3].startswith("the process crashed: EXCEPTION_ACCESS_VIOLATION"), last
        print(f"conform outputs agree: {len(text)} checks, {counts}; a crash after "
              f"{len(crashed) - 1}")
    finally:
        wine(runner, "reg", "delete", CONFIG, "/f", check=False)
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)

if __name__ == "__main__":
    main()
