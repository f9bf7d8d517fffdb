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

Run: PYTHONPATH=python python bench/bench_import.py [runs]
"""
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


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    env = dict(os.environ)
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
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
