#!/usr/bin/env python3
"""The layer check against small trees, each with one kind of fault (and one
with none): a check that passes everything would pass the real tree too."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_layers.py")
TABLE = "base:\nformats:base\nengine:formats\nservices:formats\napp:engine;services\nshell/gtk:app\n"

CLEAN = {
    "base/a.hpp": 'namespace vdm {\ninline namespace base {}\n}\n',
    "formats/f.cpp": '#include "base/a.hpp"\n#include "vdm/config.hpp"\nnamespace vdm {\ninline namespace formats {}\n}\n',
    "app/x.cpp": '#include "engine/e.hpp"\n#include "base/a.hpp"\nnamespace vdm {\ninline namespace app {\nnamespace {}\n}\n}\n',
    "engine/e.hpp": 'namespace vdm {\ninline namespace engine {}\n}\n',
    "shell/gtk/main.cpp": '#include "app/x.hpp"\nint main() {}\n',
}

# name: (files added over CLEAN, the fault line expected)
CASES = {
    "upward include": ({"base/b.cpp": '#include "engine/e.hpp"\n'},
                       "base/b.cpp: layer 'base' includes \"engine/e.hpp\" of layer 'engine'"),
    "peer include": ({"services/s.cpp": '#include "engine/e.hpp"\n'},
                     "services/s.cpp: layer 'services' includes \"engine/e.hpp\" of layer 'engine'"),
    "header in no layer": ({"app/y.cpp": '#include "platform/old.hpp"\n'},
                           "app/y.cpp: includes \"platform/old.hpp\", which is in no layer"),
    "folder not a layer": ({"game/g.cpp": 'int g;\n'},
                           "game/g.cpp: folder 'game' is not a layer of the build"),
    "wrong namespace": ({"engine/w.cpp": 'namespace vdm {\ninline namespace app {}\n}\n'},
                        "engine/w.cpp: declares namespace app, not vdm { inline namespace engine"),
    "nested spelling that hides from indexers": (
        {"engine/n.cpp": 'namespace vdm::inline engine {}\n'},
        "engine/n.cpp: declares namespace vdm::inline engine, not vdm { inline namespace engine"),
    "plain vdm namespace": ({"shell/gtk/v.cpp": 'namespace vdm {\n}\n'},
                            "shell/gtk/v.cpp: declares namespace vdm, not vdm { inline namespace shell { namespace gtk"),
}


def run(files):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src")
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        table = os.path.join(d, "layers.txt")
        with open(table, "w") as f:
            f.write(TABLE)
        r = subprocess.run([sys.executable, CHECK, table, src], capture_output=True, text=True)
        return r.returncode, r.stdout


def main():
    failures = 0
    rc, out = run(CLEAN)
    if rc != 0:
        print(f"FAIL clean tree: exit {rc}\n{out}")
        failures += 1
    for name, (extra, expected) in CASES.items():
        rc, out = run({**CLEAN, **extra})
        lines = out.splitlines()
        if rc != 1 or not any(l.startswith(expected) for l in lines) or len(lines) != 2:
            print(f"FAIL {name}: exit {rc}\n{out}")
            failures += 1
    total = len(CASES) + 1
    print(f"{total - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
