#!/usr/bin/env python3
"""Checks that includes between the source folders point one way.

Each folder under src/ may include itself and the folders it builds on, as
listed below; anything else is reported with its file and line, and the
exit code is 1. Run by ctest, or by hand: tools/check_layers.py [src-dir]
"""
import pathlib
import re
import sys

# Folder -> the folders it may include (besides itself).
BASE = ["platform", "common", "dicom", "net", "settings", "db"]
ALLOWED = {
    "platform": [],
    "common": ["platform"],
    "dicom": ["platform", "common"],
    "net": ["platform", "common", "dicom"],
    "settings": ["platform", "common"],
    "db": ["platform", "common", "settings"],
    "scp": BASE,
    "hl7": BASE,
    "web": BASE,
    "service": BASE + ["scp", "hl7", "web"],
    "config": BASE,
    "programs": BASE + ["scp", "hl7", "web", "service", "config"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                       pathlib.Path(__file__).resolve().parent.parent / "src")
    faults = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        allowed = ALLOWED.get(folder.name)
        if allowed is None:
            faults.append(f"{folder}: folder has no place in the layer list of {__file__}")
            continue
        for path in sorted(folder.iterdir()):
            if path.suffix not in (".h", ".cpp", ".in"):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if m and m.group(1) != folder.name and m.group(1) not in allowed:
                    faults.append(f"{path}:{number}: {folder.name}/ must not include {m.group(1)}/")
    for fault in faults:
        print(fault)
    if not faults:
        print("includes point one way")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
