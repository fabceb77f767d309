#!/usr/bin/env python3
"""Fails when an #include "..." line of core/src or server/src crosses the layers the
wrong way. The allowed folder-to-folder edges are written once, here; ARCHITECTURE.md
shows the same table."""
import re
import sys
from pathlib import Path

# core/src: a folder may include folders of lower layers; folders of one layer include
# each other only along the edges listed in CORE_SIDEWAYS.
CORE_LAYERS = [
    ["base"],
    ["json", "records"],
    ["runtime"],
    ["net", "limiter"],
    ["http"],
    ["engine"],       # the job registry, status, probing, naming, output files
    ["transfer"],     # the transfers of a run: ranges, bonding, the run and its monitor
    ["hls", "post"],  # streams and finishing: neither includes the other
    ["job"],          # the job task: the one caller of streams and finishing
]
CORE_SIDEWAYS = {("records", "json")}

# Headers that a folder may not include although its layer allows the folder.
CORE_FORBIDDEN = {
    # Streams and finishing get what they need from the job task, not the engine whole.
    ("hls", "engine/engine.h"),
    ("post", "engine/engine.h"),
}

# Headers private to their own folder: no file elsewhere (tests and benchmarks included)
# may include them.
PRIVATE_HEADERS = {
    # The engine's shared state; the rest of the program uses the engine's functions.
    "engine/engine_shared.h": "core/src/engine/",
}

# server/src may include any core folder. Its own folders follow the same rule as
# core's: a folder includes folders of lower layers only, never one of its own layer.
SERVER_LAYERS = [
    ["app_records", "icon"],  # the settings and power records; the icon pictures
    ["store", "platform"],    # the SQLite store; desktop and system services
    ["app"],                  # application services: AppState and its cells, the settings change
    ["update", "power", "tray"],
    ["widgets"],              # the widget kit both windows draw with
    ["window"],               # a window's session and frames, and the work it starts off its thread
    # The main window and the download windows share a row, so neither includes the other.
    ["scheduler", "api", "ui", "dialog"],
    ["main"],                 # the process entry: nothing includes it
]

# Known crossings that are still to be moved away. The list only shrinks: an entry that
# no longer occurs is reported so it can be struck.
KNOWN = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def core_layer(folder):
    for n, layer in enumerate(CORE_LAYERS):
        if folder in layer:
            return n
    return None


def resolve(root, tree, file, name):
    """The (tree, folder) an include names, or None when no such header exists."""
    if (file.parent / name).is_file() and "/" not in name:
        return tree, file.parent.relative_to(root / tree / "src").parts[0]
    searched = ["server", "core"] if tree == "server" else ["core"]
    for t in searched:
        if (root / t / "src" / name).is_file():
            return t, name.split("/")[0]
    return None


def server_layer(folder):
    for n, layer in enumerate(SERVER_LAYERS):
        if folder in layer:
            return n
    return None


def check_core(src_folder, target, name):
    if target == src_folder:
        return None
    if (src_folder, name) in CORE_FORBIDDEN:
        return f"{src_folder}/ may not include {name}"
    s, t = core_layer(src_folder), core_layer(target)
    if s is None:
        return f"core folder {src_folder}/ has no layer in scripts/check_layers.py"
    if t is None:
        return f"core folder {target}/ has no layer in scripts/check_layers.py"
    if t < s or (src_folder, target) in CORE_SIDEWAYS:
        return None
    return f"{src_folder}/ may not include {target}/ (layer {s} -> layer {t})"


def check_server(src_folder, target_tree, target):
    if target_tree == "core" or target == src_folder:
        return None
    s, t = server_layer(src_folder), server_layer(target)
    if s is None:
        return f"server folder {src_folder}/ has no layer in scripts/check_layers.py"
    if t is None:
        return f"server folder {target}/ has no layer in scripts/check_layers.py"
    if t < s:
        return None
    return f"{src_folder}/ may not include {target}/ (layer {s} -> layer {t})"


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    faults, seen = [], set()
    for tree in ("core", "server"):
        base = root / tree / "src"
        for file in sorted(base.rglob("*")):
            if file.suffix not in (".h", ".cpp") or not file.is_file():
                continue
            rel = file.relative_to(root).as_posix()
            src_folder = file.relative_to(base).parts[0]
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                where = resolve(root, tree, file, name)
                if where is None:
                    if tree == "core" and (root / "server" / "src" / name).is_file():
                        faults.append(f"{rel}:{number}: core may not include the server's {name}")
                    else:
                        faults.append(f"{rel}:{number}: {name} is no header of core/src or server/src")
                    continue
                target_tree, target = where
                if tree == "core":
                    fault = check_core(src_folder, target, name)
                else:
                    fault = check_server(src_folder, target_tree, target)
                if fault is None:
                    continue
                if (rel, name) in KNOWN:
                    seen.add((rel, name))
                    continue
                faults.append(f"{rel}:{number}: {fault}")
    for tree in ("core", "server", "tests", "bench"):
        for file in sorted((root / tree).rglob("*")):
            if file.suffix not in (".h", ".cpp") or not file.is_file():
                continue
            rel = file.relative_to(root).as_posix()
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if m and m.group(1) in PRIVATE_HEADERS and not rel.startswith(PRIVATE_HEADERS[m.group(1)]):
                    faults.append(f"{rel}:{number}: {m.group(1)} is private to {PRIVATE_HEADERS[m.group(1)]}")
    for rel, name in sorted(KNOWN - seen):
        print(f"note: known crossing {rel} -> {name} no longer occurs; strike it from KNOWN")
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) cross the layers the wrong way")
        return 1
    print("includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
