"""Request routing: handlers are registered per base path and API path.

The simulator plays several servers on one port, told apart by the first
path segment, as the client builds its URLs: the signing server under
"/dezeve/", the authentication server under "/vavared/", the client
distribution service under "/lrx/", the GnuPG key server under "/pks/" and
the timestamp service under "/timestamp/". "/__sim/" holds the simulator's
own test-only endpoints, which no real server has.
"""

import json
import os
import threading

from httpcore import error_reply

SIGNING = "dezeve"
AUTH = "vavared"
DISTRIBUTION = "lrx"
KEYSERVER = "pks"
TIMESTAMP = "timestamp"
SIM = "__sim"
BASES = (SIGNING, AUTH, DISTRIBUTION, KEYSERVER, TIMESTAMP, SIM)


class Context:
    """What handlers get besides the request: the scenario's sections, the
    simulator's own URLs, a lock for state shared between connections, and
    the state file in which endpoints publish what tests may want to know."""

    def __init__(self, scenario, scheme, host, port, lock, state_path=None):
        self.scenario = scenario
        self.scheme = scheme
        self.host = host
        self.port = port
        self.lock = lock
        self._state_path = state_path
        self._state = {}
        self._state_lock = threading.Lock()

    def section(self, name):
        return self.scenario.sections[name]

    def url(self, base):
        """The simulator's own URL for a base path, ending in "/"."""
        return f"{self.scheme}://{self.host}:{self.port}/{base}/"

    def publish(self, name, value):
        """Sets member name of the state file to value (JSON-able) and rewrites
        the file atomically, so a test that has its reply sees the change."""
        with self._state_lock:
            self._state[name] = value
            if self._state_path is None:
                return
            tmp = self._state_path + ".tmp"
            # Tokens are secrets, even a test server's.
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(self._state, f, indent=1, sort_keys=True)
            os.replace(tmp, self._state_path)


class Router:
    def __init__(self):
        self._routes = {}
        self._prefixes = []   # [(prefix, {method: handler})], longest first

    def add(self, base, path, handler, methods=("GET",)):
        """handler(request, context) -> httpcore.Reply for "/<base>/<path>"."""
        if base not in BASES:
            raise ValueError(f"unknown base path {base!r}")
        table = self._routes.setdefault(f"/{base}/{path}", {})
        for m in methods:
            if m in table:
                raise ValueError(f"{m} /{base}/{path} registered twice")
            table[m] = handler

    def add_prefix(self, base, prefix, handler, methods=("GET",)):
        """handler(request, context) for every path below "/<base>/<prefix>"
        that no exact route takes; it reads the rest from request.path."""
        if base not in BASES:
            raise ValueError(f"unknown base path {base!r}")
        full = f"/{base}/{prefix}"
        if any(p == full for p, _ in self._prefixes):
            raise ValueError(f"prefix {full} registered twice")
        self._prefixes.append((full, {m: handler for m in methods}))
        self._prefixes.sort(key=lambda e: -len(e[0]))

    def handle(self, req, ctx):
        table = self._routes.get(req.path)
        if table is None:
            table = next((t for p, t in self._prefixes if req.path.startswith(p)), None)
        if table is None:
            return error_reply(404, f"No such endpoint: {req.path}")
        handler = table.get(req.method)
        if handler is None:
            reply = error_reply(405, f"Method {req.method} not allowed for {req.path}")
            reply.headers.append(("Allow", ", ".join(sorted(table))))
            return reply
        return handler(req, ctx)
