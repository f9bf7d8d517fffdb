"""Import time of the four modules beyond the import of their dependencies.

Each run is a fresh interpreter importing velmora.base._Korvane (which
imports the other three) under `python -X importtime`; a module's own time is
its "self" figure there, which leaves out every import made while it loads.
The script prints the median over the runs of each module's own time, their
sum against the whole import, and the slowest dependency (the package
imported by the four whose load, with everything it imports, takes longest).

It then estimates the share of the toolkit's signature parsing: every
function a module makes gets its Python signature compiled once as a `def`;
the same signatures are compiled here in Python and timed.

Run: python bench/bench_import.py [runs] [--from auto|installed|devbuild]

The modules come from the installed package, or from the checkout's
`python/` where `tools/devbuild` builds them; "auto" (the default) takes the
development build when there is one and the installed package otherwise.
"""
import argparse
import glob
import os
import statistics
import subprocess
import sys
import time

OURS = ["velmora.base.Brandolt", "velmora.base._KorvaneBase", "velmora.base._Pellune",
        "velmora.base._Korvane"]
SHELL = ["velmora", "velmora.base"]


def parse(stderr):
    """The importtime lines as nodes (name, self us, cumulative us, children)."""
    pending = []  # (depth, node) waiting for their parent
    roots = []
    for line in stderr.splitlines():
        if not line.startswith("import time:") or "[us]" in line:
            continue
        self_us, cumulative, name = line.split(":", 1)[1].split("|", 2)
        depth = (len(name) - len(name.lstrip(" ")) - 1) // 2
        node = {"name": name.strip(), "self": int(self_us), "cum": int(cumulative),
                "children": []}
        while pending and pending[-1][0] > depth:
            node["children"].insert(0, pending.pop()[1])
        pending.append((depth, node))
        if depth == 0:
            roots.append(node)
    return roots


def walk(nodes):
    for n in nodes:
        yield n
        yield from walk(n["children"])


def one_run(env):
    done = subprocess.run([sys.executable, "-X", "importtime", "-c",
                           "import velmora.base._Korvane"],
                          capture_output=True, text=True, env=env, timeout=120, check=True)
    nodes = list(walk(parse(done.stderr)))
    by_name = {n["name"]: n for n in nodes}
    own = {name: by_name[name]["self"] for name in OURS + SHELL if name in by_name}
    total = sum(n["cum"] for n in parse(done.stderr))
    # dependencies: the packages imported directly by one of the four modules
    deps = {}
    for name in OURS:
        for child in by_name[name]["children"]:
            if child["name"] not in OURS:
                deps[child["name"]] = child["cum"]
    return own, total, deps


def signature_share():
    """Number of toolkit functions made at import and the time to compile
    their signatures as the toolkit does when it makes them (best of 5)."""
    import importlib
    mods = [importlib.import_module(n) for n in OURS]
    seen, sigs = set(), []

    def visit(obj):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        if type(obj).__name__ == "velmora_function":
            sigs.append(obj.__text_signature__)
            return
        if isinstance(obj, (staticmethod, classmethod)):
            visit(obj.__func__)
        elif isinstance(obj, property):
            for f in (obj.fget, obj.fset):
                if f is not None:
                    visit(f)
        elif isinstance(obj, type) and obj.__module__ in OURS:
            for v in vars(obj).values():
                visit(v)

    for m in mods:
        for v in vars(m).values():
            visit(v)

    class Anything:
        """Stands for any name a default refers to, and for its attributes
        (a default may name an enumeration member: Enum.MEMBER)."""

        def __getattr__(self, name):
            return self

        def __call__(self, *args, **kwargs):
            return self

    class AnyName(dict):
        def __missing__(self, key):
            return Anything()

    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        for sig in sigs:
            exec(f"def __vb_sig__{sig}: pass\n", {"__builtins__": __builtins__}, AnyName())
        best = min(best, time.perf_counter() - t)
    return len(sigs), best * 1e3


def import_path(source):
    """The search path entries that import the modules from `source`, and
    what they are: the checkout's `python/` first for the development build;
    for the installed package the path without it (an uninstalled checkout
    holds the package's Python files but no built modules)."""
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                         "python"))
    built = glob.glob(os.path.join(root, "velmora", "base", "Brandolt*.so")) + glob.glob(
        os.path.join(root, "velmora", "base", "Brandolt*.pyd"))
    if source == "auto":
        source = "devbuild" if built else "installed"
    if source == "devbuild" and not built:
        sys.exit(f"no modules built in {root}: run tools/devbuild first")
    others = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
              if p and os.path.normpath(os.path.abspath(p)) != root]
    return ([root] if source == "devbuild" else []) + others, source


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("runs", nargs="?", type=int, default=7)
    ap.add_argument("--from", dest="source", choices=("auto", "installed", "devbuild"),
                    default="auto")
    opts = ap.parse_args()
    runs = opts.runs
    path, source = import_path(opts.source)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(path)
    # The signatures are read in this process: from the same modules.
    sys.path[:] = path + [p for p in sys.path if os.path.normpath(os.path.abspath(p or "."))
                          != os.path.normpath(os.path.join(os.path.dirname(
                              os.path.abspath(__file__)), "..", "python"))]
    where = subprocess.run([sys.executable, "-c",
                            "import velmora.base.Brandolt as m; print(m.__file__)"],
                           capture_output=True, text=True, env=env)
    if where.returncode:
        sys.exit(f"velmora.base cannot be imported ({source}):\n{where.stderr}")
    print(f"modules: {source}, {os.path.dirname(where.stdout.strip())}")
    one_run(env)  # warm the caches (.pyc files, the page cache)
    results = [one_run(env) for _ in range(runs)]

    def median(values):
        return statistics.median(values) / 1e3

    print(f"import of velmora.base._Korvane and everything it imports, median of {runs} runs")
    own_total = median([sum(r[0][n] for n in OURS) for r in results])
    for name in OURS:
        print(f"  {name:28s} {median([r[0][name] for r in results]):8.1f} ms own")
    shell = median([sum(r[0].get(n, 0) for n in SHELL) for r in results])
    print(f"  {'four modules':28s} {own_total:8.1f} ms own (budget 150 ms)")
    print(f"  {'package shell':28s} {shell:8.1f} ms")
    whole = median([r[1] for r in results])
    print(f"  {'whole import':28s} {whole:8.1f} ms  (own share {own_total / whole:.3f})")
    deps = {}
    for r in results:
        for name, cum in r[2].items():
            deps.setdefault(name, []).append(cum)
    slow = sorted(((median(v), k) for k, v in deps.items()), reverse=True)[:3]
    print("slowest dependencies (with what they import):")
    for ms, name in slow:
        print(f"  {name:28s} {ms:8.1f} ms  ({ms / whole:.3f} of the whole import)")
    count, ms = signature_share()
    print(f"signature parsing: {count} functions, {ms:.1f} ms to compile their signatures "
          f"({ms / own_total:.3f} of the four modules' own time)")


if __name__ == "__main__":
    main()
