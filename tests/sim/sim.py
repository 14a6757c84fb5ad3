#!/usr/bin/python3
"""Signing-server simulator: plays the signing server, its authentication
server and the client distribution service on one loopback port, for the
tests and the demo. See README.md for the options and the scenario format.

Run with Debian's /usr/bin/python3 (it needs python3-cryptography).
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import traceback

# Keep the source tree clean of byte-code caches.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import endpoints  # noqa: E402
import httpcore  # noqa: E402
import pki  # noqa: E402
import router as router_mod  # noqa: E402
import scenario as scenario_mod  # noqa: E402

PASS = scenario_mod.Step("pass", "default")


class Simulator:
    def __init__(self, scenario, router, ctx):
        self.scenario = scenario
        self.router = router
        self.ctx = ctx

    def handle(self, conn, req):
        """Answers one request as its script (or the endpoint) says; returns
        False once the connection has been closed."""
        step = self.scenario.next_step(req.path) or PASS
        if step.action == "drop":
            conn.close(reset=step.reset)
            return False
        if step.action == "stall" and step.until is not None:
            while not os.path.exists(step.until):
                time.sleep(0.02)
        elif step.action == "stall":
            if step.seconds is None:
                conn.wait_closed()
                conn.close()
                return False
            time.sleep(step.seconds)

        if step.has_reply:
            reply = httpcore.Reply(step.status, step.body, step.headers, step.reason)
            if step.is_json and "content-type" not in {n.lower() for n, _ in step.headers}:
                reply.headers.insert(0, ("Content-Type", "application/json"))
        else:
            try:
                reply = self.router.handle(req, self.ctx)
            except Exception as e:  # a fault of the simulator itself: say so loudly
                traceback.print_exc()
                reply = httpcore.error_reply(500, f"simulator fault: {e!r}")

        cut = step.action in ("truncate", "drop-mid")
        close = cut or step.action == "close" or req.wants_close()
        # A truncated reply announces its full Content-Length.
        chunked = step.chunked and step.action != "truncate"
        head, body = httpcore.encode_reply(reply, chunked, step.chunk_size,
                                           close=close and not cut, framed=not step.unframed)
        if cut:
            body = body[:len(body) // 2 if step.send is None else step.send]
        conn.send(head + body, step.split, step.split_delay)
        if close:
            conn.close(notify=step.notify)
            return False
        return True


def parse_args(argv):
    p = argparse.ArgumentParser(description="Signing-server simulator (loopback only)")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 chooses one")
    p.add_argument("--port-file", help="write the port here (atomically) once listening")
    p.add_argument("--scenario", help="scenario file (JSON)")
    p.add_argument("--log", help="JSON-lines request log")
    p.add_argument("--state", help="state file (JSON), rewritten when the simulator's state changes")
    p.add_argument("--tls", action="store_true", help="serve HTTPS")
    p.add_argument("--ca-out", help="write the generated test CA certificate (PEM) here")
    p.add_argument("--cert", help="serve this certificate (PEM, leaf first, chain may follow)")
    p.add_argument("--key", help="private key of --cert (PEM)")
    p.add_argument("--chain", help="intermediate certificates (PEM) to send after --cert")
    p.add_argument("--leaf-only", action="store_true", help="send the leaf of --cert alone")
    p.add_argument("--idle-timeout", type=float, default=0,
                   help="close kept-alive connections idle this many seconds (0: never)")
    p.add_argument("--host", default="localhost", help="host name in the simulator's own URLs")
    args = p.parse_args(argv)
    given = args.cert or args.key or args.chain or args.leaf_only
    if given and not args.tls:
        p.error("--cert, --key, --chain and --leaf-only need --tls")
    if (args.cert is None) != (args.key is None):
        p.error("--cert and --key go together")
    if (args.chain or args.leaf_only) and not args.cert:
        p.error("--chain and --leaf-only need --cert")
    if args.chain and args.leaf_only:
        p.error("--chain and --leaf-only exclude each other")
    if args.ca_out and args.cert:
        p.error("--ca-out writes the generated CA; with --cert there is none")
    if args.idle_timeout < 0:
        p.error("--idle-timeout cannot be negative")
    return args


def main(argv):
    args = parse_args(argv)
    workdir = tempfile.mkdtemp(prefix="orvalt-sim-")

    def stop(*_):
        shutil.rmtree(workdir, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        sections = endpoints.sections()
        if args.scenario:
            scenario = scenario_mod.load(args.scenario, sections)
        else:
            scenario = scenario_mod.Scenario({}, sections)
        tls = None
        if args.tls:
            tls = pki.server_context(workdir, args.ca_out, args.cert, args.key, args.chain, args.leaf_only)
        log = httpcore.RequestLog(args.log)
        router = router_mod.Router()
        endpoints.register_all(router)
        sim = Simulator(scenario, router, None)
        server = httpcore.Server(args.port, sim.handle, log, tls, args.idle_timeout)
        sim.ctx = router_mod.Context(scenario, "https" if tls else "http", args.host, server.port,
                                     threading.Lock(), args.state)
        endpoints.start_all(sim.ctx)
    except (scenario_mod.ScenarioError, OSError, ValueError) as e:
        print(f"sim: {e}", file=sys.stderr, flush=True)
        shutil.rmtree(workdir, ignore_errors=True)
        return 2

    if args.port_file:
        pki.write_public(args.port_file, b"%d\n" % server.port)
    print(f"sim: listening on 127.0.0.1:{server.port} ({'https' if tls else 'http'})", flush=True)
    try:
        server.serve_forever()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
