"""Scenario file: what the simulated servers hold and how they misbehave.

A scenario is one JSON object. The core knows one section:

  "scripts": { "<request path>": [step, step, ...], ... }
      Scripted replies per request path (exact match on the path before any
      "?", e.g. "/dezeve/api/ishsm"; a key without the leading "/" gets one).
      Each request to the path takes the next step; the last step repeats.

Endpoint modules declare the further sections they read (see
endpoints/__init__.py); any other top-level member is refused, so a
misspelt or not yet supported section fails loudly instead of being ignored.

A step is a JSON object, or a string as short form of {"action": ...}:

  action    "reply" (default when "status" is given), "pass" (default
            otherwise: the endpoint answers), "close", "truncate",
            "drop-mid", "drop", "stall"
  status, reason, headers, body | body_base64 | json
            the step's own reply; without "status" the endpoint's reply
            is used (and these members are refused)
  chunked, chunk_size
            send the reply chunked, in chunks of chunk_size bytes (0 or
            absent: the whole body in one chunk)
  split, split_delay
            byte offsets into the reply as sent on the wire at which the
            sender pauses split_delay seconds (default 0.2), so the client
            sees the reply arrive in pieces
  send      truncate, drop-mid: body bytes sent before closing (default half)
  reset     drop: close with a TCP reset instead of an orderly close
  unframed  close: the reply goes without Content-Length (its body runs to
            the end of the connection)
  notify    close: false closes without TLS close_notify (a bare FIN, as a
            cut in the network would look)
  seconds   stall: wait this long, then answer as a "pass" or own reply
            would; absent or null: never answer (the connection is held
            until the client closes it)
  until     stall: wait until this file exists, then answer as a "pass"
            or own reply would (a test releases the request when it has
            seen what it wanted while the client waited)
"""

import base64
import json
import threading

ACTIONS = ("reply", "pass", "close", "truncate", "drop-mid", "drop", "stall")
REPLY_MEMBERS = {"status", "reason", "headers", "body", "body_base64", "json"}
FRAMING_MEMBERS = {"chunked", "chunk_size", "split", "split_delay"}
ACTION_MEMBERS = {
    "reply": set(),
    "pass": set(),
    "close": {"unframed", "notify"},
    "truncate": {"send"},
    "drop-mid": {"send"},
    "drop": {"reset"},
    "stall": {"seconds", "until"},
}
# Steps that end before any reply is made take no reply members.
NO_REPLY_ACTIONS = ("drop",)


class ScenarioError(Exception):
    pass


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


class Step:
    """One validated scripted step."""

    def __init__(self, raw, where):
        if isinstance(raw, str):
            raw = {"action": raw}
        if not isinstance(raw, dict):
            raise ScenarioError(f"{where}: a step is an object or an action name")
        action = raw.get("action", "reply" if "status" in raw else "pass")
        if action not in ACTIONS:
            raise ScenarioError(f"{where}: unknown action {action!r}")
        allowed = {"action"} | ACTION_MEMBERS[action]
        if action not in NO_REPLY_ACTIONS:
            allowed |= REPLY_MEMBERS | FRAMING_MEMBERS
        unknown = set(raw) - allowed
        if unknown:
            raise ScenarioError(f"{where}: members not allowed for {action!r}: {sorted(unknown)}")
        if action == "reply" and "status" not in raw:
            raise ScenarioError(f"{where}: a reply needs a status")
        if "status" not in raw and set(raw) & (REPLY_MEMBERS - {"status"}):
            raise ScenarioError(f"{where}: reason, headers and body need a status")

        self.action = action
        self.status = raw.get("status")
        if self.status is not None and not (_is_int(self.status) and 100 <= self.status <= 999):
            raise ScenarioError(f"{where}: status must be a number from 100 to 999")
        self.reason = raw.get("reason")
        if self.reason is not None and not isinstance(self.reason, str):
            raise ScenarioError(f"{where}: reason must be text")
        self.headers = _headers(raw.get("headers", []), where)
        self.body = _body(raw, where)
        self.is_json = "json" in raw
        self.chunked = raw.get("chunked", False)
        self.chunk_size = raw.get("chunk_size", 0)
        if not isinstance(self.chunked, bool) or not (_is_int(self.chunk_size) and self.chunk_size >= 0):
            raise ScenarioError(f"{where}: chunked is true or false, chunk_size a count of bytes")
        self.split = raw.get("split", [])
        self.split_delay = raw.get("split_delay", 0.2)
        if not (isinstance(self.split, list) and all(_is_int(x) and x > 0 for x in self.split)
                and self.split == sorted(self.split)) or not _is_number(self.split_delay):
            raise ScenarioError(f"{where}: split is a rising list of byte offsets, split_delay seconds")
        self.send = raw.get("send")
        if self.send is not None and not (_is_int(self.send) and self.send >= 0):
            raise ScenarioError(f"{where}: send is a count of bytes")
        self.reset = raw.get("reset", False)
        if not isinstance(self.reset, bool):
            raise ScenarioError(f"{where}: reset is true or false")
        self.unframed = raw.get("unframed", False)
        self.notify = raw.get("notify", True)
        if not isinstance(self.unframed, bool) or not isinstance(self.notify, bool):
            raise ScenarioError(f"{where}: unframed and notify are true or false")
        if self.unframed and self.chunked:
            raise ScenarioError(f"{where}: an unframed reply cannot be chunked")
        self.seconds = raw.get("seconds")
        if self.seconds is not None and not (_is_number(self.seconds) and self.seconds >= 0):
            raise ScenarioError(f"{where}: seconds is a number or null")
        self.until = raw.get("until")
        if self.until is not None and not (isinstance(self.until, str) and self.until):
            raise ScenarioError(f"{where}: until is the path of a file")
        if self.until is not None and self.seconds is not None:
            raise ScenarioError(f"{where}: a stall waits for seconds or until a file exists, not both")

    @property
    def has_reply(self):
        return self.status is not None


def _headers(raw, where):
    if isinstance(raw, dict):
        raw = list(raw.items())
    out = []
    for item in raw if isinstance(raw, list) else [None]:
        if not (isinstance(item, (list, tuple)) and len(item) == 2
                and all(isinstance(x, str) for x in item)):
            raise ScenarioError(f"{where}: headers are an object or a list of [name, value] pairs")
        if any(c in item[0] + item[1] for c in "\r\n"):
            raise ScenarioError(f"{where}: header text cannot hold line breaks")
        out.append((item[0], item[1]))
    return out


def _body(raw, where):
    given = [k for k in ("body", "body_base64", "json") if k in raw]
    if len(given) > 1:
        raise ScenarioError(f"{where}: give one of body, body_base64 and json")
    if "body" in raw:
        if not isinstance(raw["body"], str):
            raise ScenarioError(f"{where}: body must be text (use json or body_base64)")
        return raw["body"].encode("utf-8")
    if "body_base64" in raw:
        try:
            return base64.b64decode(raw["body_base64"], validate=True)
        except (TypeError, ValueError):
            raise ScenarioError(f"{where}: body_base64 is not valid Base64") from None
    if "json" in raw:
        return json.dumps(raw["json"]).encode("utf-8")
    return b""


class Script:
    """The steps of one path; consumed in order, the last one repeats."""

    def __init__(self, steps):
        self._steps = steps
        self._next = 0

    def take(self):
        step = self._steps[min(self._next, len(self._steps) - 1)]
        self._next += 1
        return step


class Scenario:
    def __init__(self, data, sections):
        """data: the parsed file; sections: {name: parser} declared by the endpoints.

        Each parser takes the section's JSON value and returns what the
        endpoints keep; it raises ScenarioError for bad content.
        """
        if not isinstance(data, dict):
            raise ScenarioError("the scenario must be a JSON object")
        known = {"scripts"} | set(sections)
        unknown = set(data) - known
        if unknown:
            raise ScenarioError(f"unknown scenario sections: {sorted(unknown)}")
        self._lock = threading.Lock()
        self._scripts = {}
        scripts = data.get("scripts", {})
        if not isinstance(scripts, dict):
            raise ScenarioError("scripts must be an object of path: [steps]")
        for path, steps in scripts.items():
            key = path if path.startswith("/") else "/" + path
            if not isinstance(steps, list) or not steps:
                raise ScenarioError(f"scripts[{path!r}]: a non-empty list of steps is needed")
            self._scripts[key] = Script([Step(s, f"scripts[{path!r}][{i}]") for i, s in enumerate(steps)])
        self.sections = {name: parse(data.get(name)) for name, parse in sections.items()}

    def next_step(self, path):
        """The scripted step for this request path, or None when it has no script."""
        script = self._scripts.get(path)
        if script is None:
            return None
        with self._lock:
            return script.take()


def load(path, sections):
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read().decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise ScenarioError(f"cannot read {path}: {e}") from None
    return Scenario(data, sections)
