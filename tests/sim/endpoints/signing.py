"""The signing server ("/dezeve/").

"api/ishsm" tells a client that this is a signing server and where its
companion services live: "vavared" (authentication server), "timestamp",
"pks" (GnuPG key server), "lrx" (client distribution service),
"supportsQrelApiKey" (API-key mode) and "Experimental-Features". By default
each URL points back at the simulator itself.

Scenario section "ishsm": members that replace the defaults; null leaves a
member out of the reply; other members are added as given.
"""

from httpcore import json_reply
from router import AUTH, DISTRIBUTION, KEYSERVER, SIGNING, TIMESTAMP
from scenario import ScenarioError


def _parse_ishsm(value):
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise ScenarioError("ishsm must be an object of reply members")
    return value


SECTIONS = {"ishsm": _parse_ishsm}


def ishsm(req, ctx):
    members = {
        "vavared": ctx.url(AUTH),
        "timestamp": ctx.url(TIMESTAMP),
        "pks": ctx.url(KEYSERVER),
        "lrx": ctx.url(DISTRIBUTION),
        "supportsQrelApiKey": False,
        "Experimental-Features": [],
    }
    members.update(ctx.section("ishsm"))
    return json_reply({k: v for k, v in members.items() if v is not None})


def register(router):
    router.add(SIGNING, "api/ishsm", ishsm, methods=("GET",))
