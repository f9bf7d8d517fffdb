"""Browsing the API description, measured in one run: getTree() and
helpTree("??", doPrint=False) of the generic REST command set over the
packaged official description, beside a plain-Python twin of the same walk
(the path filter; the header and one signature line per operation with the
schema look-ups following "$ref"). Best time per call of several runs; goal:
not slower than the twin.

Run: python bench/bench_rest_tree.py [calls]
"""

import os
import sys
from types import SimpleNamespace

from _common import best_per_call

import yaml

import velmora.base
from velmora.base._Korvane import RestMasterDriver

SPEC = os.path.join(os.path.dirname(velmora.base.__file__), "JSON_for_IO-Link.yaml")
METHODS = ("get", "post", "delete")


def py_get_def(doc, adef):
    ref = adef.get("$ref")
    if not ref:
        return adef
    node = doc
    for part in ref.split("/")[1:]:
        node = node[part]
    return py_get_def(doc, node)


def py_type_name(adef):
    t = adef["type"]
    return "enum_" + t if t == "string" and adef.get("enum") else t


def py_schema_type(doc, tdef):
    key = "items" if tdef.get("type") == "array" else "schema"
    schema = py_get_def(doc, tdef[key])
    if any(k in schema for k in ("allOf", "oneOf", "anyOf")):
        return "object"
    return py_type_name(schema)


def py_body_type(doc, res):
    if not res:
        return None
    content = res["content"]
    return py_schema_type(doc, content[next(iter(content))])


def py_get_tree(doc, prefix="/"):
    return [p for p in doc["paths"] if p.startswith(prefix)]


def py_help_signatures(doc):
    lines = ["# REST API Version: " + doc["info"]["version"], "# * = optional", "# tags:"]
    lines += ["#   %s: %s" % (t["name"], t["description"]) for t in doc["tags"]]
    for path, item in doc["paths"].items():
        for method in (m for m in item if m in METHODS):
            op = item[method]
            params = [py_get_def(doc, p) for p in op.get("parameters") or []]
            texts = ["%s: %s" % (p["name"], py_schema_type(doc, p)) for p in params
                     if p["in"] != "path"]
            req = py_body_type(doc, op.get("requestBody"))
            ret = py_body_type(doc, op["responses"].get("200")) if "responses" in op else None
            line = path + "/" + method
            if req is not None or texts:
                line += "(" + (req or "") + ", ".join(texts) + ")"
            if ret is not None:
                line += ": " + ret
            lines.append(line)
    return "\n".join(lines)


def main(calls=300):
    with open(SPEC, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    master = SimpleNamespace(_tree=None, baseDrv=SimpleNamespace(_tree=doc),
                             _getStat=lambda port: None)
    cmds = RestMasterDriver.RestMasterCommands(master)
    assert cmds.getTree() == py_get_tree(doc)
    assert cmds.helpTree("??", doPrint=False) == py_help_signatures(doc)
    cost = best_per_call({
        "getTree": cmds.getTree,
        "getTree twin": lambda: py_get_tree(doc),
        "helpTree": lambda: cmds.helpTree("??", doPrint=False),
        "helpTree twin": lambda: py_help_signatures(doc),
    }, n=calls)
    print("official description: %d paths (best of 7 x %d calls)" % (len(doc["paths"]), calls))
    for kind in ("getTree", "helpTree"):
        print("%-9s %9.1f us, plain-Python twin %9.1f us: ratio %.2f (goal: not above 1)"
              % (kind, cost[kind] / 1000, cost[kind + " twin"] / 1000,
                 cost[kind] / cost[kind + " twin"]))


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:2]))
