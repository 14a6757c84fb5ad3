"""The client distribution service ("/lrx/").

Everything lies below "/lrx/clients/": the update metadata
"clients/updates-<arch>-<format>.json" and the packages, at any path below
"clients/". Request paths are percent-decoded (UTF-8) before they are
looked up, so a package path that a client encodes whole ("sub%2Fa.rpm")
finds "sub/a.rpm".

Scenario section "distribution" (all members optional):
  metadata  {"<arch>-<format>": document}: the metadata of one architecture
            and format; an object or list is sent as JSON, a text as it is
            (for documents that are not JSON)
  packages  {path below "clients/": {"file": PATH} | {"text": TEXT}}: the
            bytes served for that path, read from the file at each request
Anything else below "clients/" gets 404.
"""

import urllib.parse

from httpcore import Reply, error_reply, json_reply
from router import DISTRIBUTION
from scenario import ScenarioError

PREFIX = "/" + DISTRIBUTION + "/clients/"


def _parse(value):
    if value is None:
        return {"metadata": {}, "packages": {}}
    if not isinstance(value, dict):
        raise ScenarioError("distribution must be an object")
    unknown = set(value) - {"metadata", "packages"}
    if unknown:
        raise ScenarioError(f"distribution: unknown member {sorted(unknown)[0]!r}")
    metadata = value.get("metadata") or {}
    packages = value.get("packages") or {}
    if not isinstance(metadata, dict) or not isinstance(packages, dict):
        raise ScenarioError("distribution: metadata and packages must be objects")
    for name, doc in metadata.items():
        if not isinstance(doc, (dict, list, str)):
            raise ScenarioError(f"distribution.metadata[{name!r}] must be an object, a list or a text")
    for path, entry in packages.items():
        if not isinstance(entry, dict) or len(entry) != 1 or not (
                isinstance(entry.get("file"), str) or isinstance(entry.get("text"), str)):
            raise ScenarioError(f"distribution.packages[{path!r}] must be {{\"file\": PATH}} or {{\"text\": TEXT}}")
    return {"metadata": metadata, "packages": packages}


SECTIONS = {"distribution": _parse}


def clients(req, ctx):
    section = ctx.section("distribution")
    raw = req.path[len(PREFIX):]
    try:
        rest = urllib.parse.unquote_to_bytes(raw).decode("utf-8")
    except UnicodeDecodeError:
        return error_reply(404, f"No such file: {raw}")
    if rest.startswith("updates-") and rest.endswith(".json"):
        doc = section["metadata"].get(rest[len("updates-"):-len(".json")])
        if doc is not None:
            if isinstance(doc, str):
                return Reply(200, doc.encode("utf-8"), [("Content-Type", "application/json")])
            return json_reply(doc)
    entry = section["packages"].get(rest)
    if entry is None:
        return error_reply(404, f"No such file: {rest}")
    if "text" in entry:
        body = entry["text"].encode("utf-8")
    else:
        with open(entry["file"], "rb") as f:
            body = f.read()
    return Reply(200, body, [("Content-Type", "application/octet-stream")])


def register(router):
    router.add_prefix(DISTRIBUTION, "clients/", clients, methods=("GET",))
