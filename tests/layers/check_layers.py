#!/usr/bin/env python3
"""Fails when a source file of src/ breaks the layering: it includes a header
of a layer it may not use, or declares its code outside its layer's namespace.

Usage: check_layers.py LAYER_TABLE SRC_DIR

LAYER_TABLE has a line "DIR:LOWER;LOWER..." per layer, as the build writes it.
A file of layer L may include "L/..." and the headers of every layer L reaches
through the table; "vdm/config.hpp" (generated) is open to all. Every folder
of src/ holding sources must be a layer, so that no file escapes the rule.
Code of layer "a/b" lives in `namespace vdm { inline namespace a { namespace b {`
(spelt out, so that tags and indexers see every definition).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
NAMESPACE = re.compile(r'^\s*namespace\s+(vdm\b[\w:\s]*?)\s*\{', re.M)
# The layer's own spelling: the opening line of vdm, then its inline layer
# namespace and, for a nested layer, the sub-namespace, each on its own line.
LAYER_NAMESPACE = re.compile(
    r'^\s*namespace\s+vdm\s*\{\s*inline\s+namespace\s+(\w+)\s*\{(?:\s*namespace\s+(\w+)\s*\{)?', re.M)
OPEN_TO_ALL = {"vdm/config.hpp"}
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc")


def read_table(path):
    direct = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            layer, _, lower = line.partition(":")
            direct[layer] = [l for l in lower.split(";") if l]
    return direct


def reachable(direct):
    reach = {}

    def walk(layer, seen):
        for l in direct.get(layer, []):
            if l not in seen:
                seen.add(l)
                walk(l, seen)
        return seen

    for layer in direct:
        reach[layer] = walk(layer, {layer})
    return reach


def layer_of_header(header, layers):
    # The longest layer folder the header sits in directly ("shell/gtk/x.hpp"
    # is of shell/gtk, "shell/x.hpp" of shell).
    folder = os.path.dirname(header)
    return folder if folder in layers else None


def namespace_faults(rel, layer, text):
    top, _, sub = layer.partition("/")
    own = "vdm { inline namespace " + top + (" { namespace " + sub if sub else "")
    faults = []
    spelt = {m.start(): m for m in LAYER_NAMESPACE.finditer(text)}
    for m in NAMESPACE.finditer(text):
        ns = " ".join(m.group(1).split())
        layer_ns = spelt.get(m.start())
        if ns != "vdm" or layer_ns is None:
            faults.append(f"{rel}: declares namespace {ns}, not {own}")
            continue
        found = layer_ns.group(1) + ("/" + layer_ns.group(2) if sub and layer_ns.group(2) else "")
        if found != layer:
            faults.append(f"{rel}: declares namespace {found.replace('/', '::')}, not {own}")
    return faults


def main():
    table, src = sys.argv[1], sys.argv[2]
    direct = read_table(table)
    reach = reachable(direct)
    faults = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            layer = os.path.dirname(rel)
            if layer not in direct:
                faults.append(f"{rel}: folder '{layer}' is not a layer of the build")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            faults += namespace_faults(rel, layer, text)
            for header in INCLUDE.findall(text):
                if header in OPEN_TO_ALL:
                    continue
                target = layer_of_header(header, direct)
                if target is None:
                    faults.append(f"{rel}: includes \"{header}\", which is in no layer")
                elif target not in reach[layer]:
                    faults.append(f"{rel}: layer '{layer}' includes \"{header}\" of layer '{target}', "
                                  f"which it does not build on")
    for f in faults:
        print(f)
    print(f"{len(direct)} layers checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
