"""Checks of what a journey left behind: the game folder against the
release's manifest, bytes on disk, and how a process ended."""

import glob
import hashlib
import json
import os
import subprocess
import urllib.request

from report import JourneyFailed


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read()


def release_manifest(base):
    latest = json.loads(fetch(base + "/client/latest.json"))
    return json.loads(fetch(base + "/client/" + latest["manifest"]))


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def check_folder_matches(folder, manifest):
    """Every file of the release is in the folder with its size and digest,
    and no half-written file is left beside it."""
    problems = []
    for f in manifest["files"]:
        path = os.path.join(folder, *f["p"].split("/"))
        if not os.path.isfile(path):
            problems.append("missing " + f["p"])
        elif os.path.getsize(path) != f["s"] or sha256_file(path) != f["h"]:
            problems.append("differs " + f["p"])
    leftovers = glob.glob(os.path.join(folder, "**", "*.vdmnew"), recursive=True)
    problems += ["left over " + os.path.relpath(p, folder) for p in leftovers]
    if problems:
        raise JourneyFailed("the folder does not match release %s: %s" % (manifest["version"], ", ".join(problems)))


def bytes_in(folder):
    total = 0
    for dirpath, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(dirpath, name))
            except OSError:
                pass
    return total


def expect_exit(proc, code, timeout, what):
    try:
        got = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise JourneyFailed("%s: still running after %ds" % (what, timeout))
    if got != code:
        raise JourneyFailed("%s: ended with %d, not %d" % (what, got, code))
