"""A master with the IO-Link JSON REST API made from the API's official
description (the OpenAPI file packaged beside the driver modules), on the
scripted peer's HTTP server.

Every GET operation of the description whose answer 200 has a JSON example
(the media type's ``example``, the first of its ``examples``, or the
example of its schema, through ``$ref``) becomes a page under "/iolink/v1/",
the path's parameters filled in (master 1, index and subindex 1, names
"name"), a port's or device's page for each port the capabilities' example
counts (device "master1port<p>"), a parameter's at index 1 and 16. An
example object is a resource (``RestMaster.resources``: a POST merges into
it). The gateway's event list is its example (``events``); a device's page
1 (index 0) is ``RestMaster``'s. A failure answers the official error
object ``{"code": <API code>, "message": <text>}``; a path that is no page
answers 404 with code 301 and the message the description lists for it.

``OfficialRestMaster()``; ``paths`` holds the description's paths, ``spec``
the whole document.
"""

import copy
import os

import yaml

import velmora.base
from peers.rest_master import ROOT, RestMaster, document

SPEC_FILE = os.path.join(os.path.dirname(velmora.base.__file__), "JSON_for_IO-Link.yaml")

FILL = {"masterNumber": "1", "portNumber": "1", "deviceAlias": "master1port1", "index": "1",
        "subindex": "1", "parameterName": "name", "subParameterName": "name", "topicId": "1"}

_spec = None


def spec():
    """The official description, read once."""
    global _spec
    if _spec is None:
        with open(SPEC_FILE, encoding="utf-8") as f:
            _spec = yaml.safe_load(f)
    return _spec


def follow(doc, node):
    """The node a ``$ref`` names (repeatedly), else the node."""
    while isinstance(node, dict) and "$ref" in node:
        target = doc
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node


def example_of(doc, operation):
    """The JSON example of an operation's answer 200, or None."""
    content = operation.get("responses", {}).get("200", {}).get("content", {})
    media = content.get("application/json")
    if media is None:
        return None
    if "example" in media:
        return media["example"]
    if media.get("examples"):
        first = next(iter(media["examples"].values()))
        return follow(doc, first).get("value")
    schema = follow(doc, media.get("schema", {}))
    return schema.get("example") if isinstance(schema, dict) else None


class OfficialRestMaster(RestMaster):
    name = "official REST master"
    errorText = "message"

    def __init__(self):
        doc = spec()
        self.spec = doc
        self.paths = doc["paths"]
        examples = {}
        for path, item in self.paths.items():
            operation = item.get("get")
            example = None if operation is None else example_of(doc, operation)
            if example is not None:
                examples[path] = example
        ports = examples["/masters/{masterNumber}/capabilities"]["numberOfPorts"]
        super().__init__(ports=ports)
        # The devices' page 1 (the description's value example is no page).
        pages1 = {k: v for k, v in self.resources.items() if k.endswith("/parameters/0/value")}
        self.resources.clear()
        self.events = examples.pop("/gateway/events")
        for path, example in examples.items():
            each = range(1, ports + 1) if "{portNumber}" in path or "{deviceAlias}" in path \
                else [1]
            for p in each:
                for index in ("1", "16") if "{index}" in path else ["1"]:
                    fill = dict(FILL, portNumber=str(p), deviceAlias="master1port%d" % p,
                                index=index)
                    where = ROOT + path.lstrip("/").format(**fill)
                    if isinstance(example, dict):
                        self.resources[where] = copy.deepcopy(example)
                    else:
                        self.pages[where] = document(example)
        self.resources.update(pages1)
