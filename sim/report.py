"""The JUnit XML report of kelosim update and matrix, the form CI systems render: one test
suite, one test case per installed release; a case that did not end as expected carries a
failure with its message, and the update log and error lines go to its system-out.

The files of several shards merge as CI systems merge them: each is a suite of its own
cases, named by the release, so the merged report holds every release once."""

import os
import re
import socket
import tempfile
import time
import xml.etree.ElementTree as ElementTree


# What XML 1.0 cannot carry (control characters an update log may hold).
NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def clean(text):
    return NOT_XML.sub("\ufffd", text)


def junit_tree(suite_name, cases):
    """An ElementTree of CASES: dicts of classname, name, time (seconds), failure ((message,
    type) or None) and system_out (text)."""
    failures = sum(1 for case in cases if case["failure"])
    root = ElementTree.Element("testsuites", name=suite_name, tests=str(len(cases)), failures=str(failures),
                               errors="0", time=f"{sum(case['time'] for case in cases):.1f}")
    suite = ElementTree.SubElement(root, "testsuite", name=suite_name, tests=str(len(cases)),
                                   failures=str(failures), errors="0", skipped="0",
                                   time=f"{sum(case['time'] for case in cases):.1f}",
                                   timestamp=time.strftime("%Y-%m-%dT%H:%M:%S"), hostname=socket.gethostname())
    for case in cases:
        element = ElementTree.SubElement(suite, "testcase", classname=case["classname"], name=case["name"],
                                         time=f"{case['time']:.1f}")
        if case["failure"]:
            message, kind = clean(case["failure"][0]), case["failure"][1]
            ElementTree.SubElement(element, "failure", message=message, type=kind).text = message
        if case.get("system_out"):
            ElementTree.SubElement(element, "system-out").text = clean(case["system_out"])
    return ElementTree.ElementTree(root)


def write_junit(path, suite_name, cases):
    """Writes the report to PATH whole or not at all: a CI system never reads half a file."""
    tree = junit_tree(suite_name, cases)
    ElementTree.indent(tree)
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".junit.", dir=directory)
    try:
        with os.fdopen(fd, "wb") as out:
            tree.write(out, encoding="utf-8", xml_declaration=True)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
