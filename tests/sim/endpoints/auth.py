"""The authentication server ("/vavared/") and the credential check that the
signing server's endpoints apply.

The authentication server issues grants: an opaque access token, usually
with a refresh token, and the access token's expiry as a Unix time.
  POST "authorize/oauth"  {"username", "password", "client_id", "scope", "state"}
  POST "authorize/jwt"    {"client_id", "jwt", "scope", "state"}
  POST "authorize/token"  {"refresh_token", "client_id"}
answer 200 with a flat JSON object: "access_token", "token_type",
"expires" (left out when the token never expires), "refresh_token" (when
one is issued), "scope" (when known), "identity" (when the grantee has one)
and "state" (echoed when sent). Request bodies are JSON and must come with
"Content-Type: application/json".
  GET "revoke/token"      revokes the grant of the bearer access token
  GET "Authorize/verify"  200 while the bearer access token is valid
take the access token as "Authorization: Bearer <token>".

Errors use the servers' JSON form {"Success": false, "Error": "..."}: 400
for a refused grant request, 401 (with WWW-Authenticate) for a missing,
unknown, expired or revoked bearer token. This server's JSON writer escapes
"/" as "\\/", so a wrong password is answered with the body
{"Success": false, "Error": "Username\\/password combination not valid"},
the text the client looks for. With the JWT grant switched off,
"authorize/jwt" answers 404 like an unknown path.

Signing-server endpoints (and the test-only "/__sim/whoami") check their
caller with authenticate() or the @authenticated decorator: an API key of
the scenario in the "qrel-api-key" header, or an access token this server
issued (or the scenario seeded) as a bearer token; anything else is 401.
"api/ishsm" stays open: clients ask it before they hold any credential.

Scenario sections: "users", "grants", "tokens", "api_keys" (README.md).
Every token issued is published in the state file (member "tokens").
"""

import base64
import binascii
import hashlib
import hmac
import itertools
import json
import secrets
import threading
import time

from httpcore import Reply, error_reply, json_reply
from router import AUTH, SIM
from scenario import ScenarioError

CLIENT_ID = "OrvaltSigmountClient"
API_KEY_HEADER = "qrel-api-key"
BAD_CREDENTIALS = "Username/password combination not valid"


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


# --- scenario sections ------------------------------------------------------

class User:
    def __init__(self, password, identity):
        self.password = password
        self.identity = identity


def _parse_users(value):
    """{"name": "password"} or {"name": {"password": "...", "identity": "..." | null}};
    the identity defaults to the user name, null leaves it out of replies."""
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise ScenarioError("users must be an object of user name: password")
    users = {}
    for name, entry in value.items():
        where = f"users[{name!r}]"
        if isinstance(entry, str):
            entry = {"password": entry}
        if not isinstance(entry, dict):
            raise ScenarioError(f"{where}: a password or an object with password and identity")
        unknown = set(entry) - {"password", "identity"}
        if unknown:
            raise ScenarioError(f"{where}: unknown members {sorted(unknown)}")
        if not isinstance(entry.get("password"), str):
            raise ScenarioError(f"{where}: password must be text")
        identity = entry.get("identity", name)
        if identity is not None and not isinstance(identity, str):
            raise ScenarioError(f"{where}: identity must be text or null")
        users[name] = User(entry["password"], identity)
    return users


class Expiries:
    """Lifetimes in seconds (None: never expires) handed out in order; the
    last one repeats."""

    def __init__(self, raw, default, where):
        if raw is _ABSENT:
            raw = default
        values = raw if isinstance(raw, list) else [raw]
        if not values or not all(v is None or _is_int(v) for v in values):
            raise ScenarioError(f"{where}: seconds (may be negative), null, or a non-empty list of those")
        self._values = values
        self._next = 0

    def take(self):
        value = self._values[min(self._next, len(self._values) - 1)]
        self._next += 1
        return value


_ABSENT = object()


class JwtSettings:
    def __init__(self, raw):
        # true: any well-formed token with a "sub" is accepted.
        if raw is True:
            raw = {}
        if not isinstance(raw, dict):
            raise ScenarioError("grants.jwt: null or false (switched off), true, or an object")
        unknown = set(raw) - {"subjects", "hmac_secret"}
        if unknown:
            raise ScenarioError(f"grants.jwt: unknown members {sorted(unknown)}")
        self.subjects = raw.get("subjects")
        if self.subjects is not None and not (
                isinstance(self.subjects, dict)
                and all(v is None or isinstance(v, str) for v in self.subjects.values())):
            raise ScenarioError("grants.jwt.subjects: an object of subject: identity (text or null)")
        secret = raw.get("hmac_secret")
        if secret is not None and not isinstance(secret, str):
            raise ScenarioError("grants.jwt.hmac_secret must be text")
        self.hmac_secret = None if secret is None else secret.encode("utf-8")


class GrantSettings:
    def __init__(self, raw):
        if raw is None:
            raw = {}
        if not isinstance(raw, dict):
            raise ScenarioError("grants must be an object")
        known = {"client_id", "access_expires_in", "refresh_expires_in", "refresh_token",
                 "rotate_refresh", "jwt"}
        unknown = set(raw) - known
        if unknown:
            raise ScenarioError(f"grants: unknown members {sorted(unknown)}")
        self.client_id = raw.get("client_id", CLIENT_ID)
        if self.client_id is not None and not isinstance(self.client_id, str):
            raise ScenarioError("grants.client_id must be text or null (any accepted)")
        self.access_expires = Expiries(raw.get("access_expires_in", _ABSENT), 3600,
                                       "grants.access_expires_in")
        self.refresh_expires = Expiries(raw.get("refresh_expires_in", _ABSENT), None,
                                        "grants.refresh_expires_in")
        self.issue_refresh = raw.get("refresh_token", True)
        self.rotate_refresh = raw.get("rotate_refresh", True)
        if not isinstance(self.issue_refresh, bool) or not isinstance(self.rotate_refresh, bool):
            raise ScenarioError("grants.refresh_token and grants.rotate_refresh are true or false")
        jwt = raw.get("jwt")
        self.jwt = None if jwt is None or jwt is False else JwtSettings(jwt)


def _parse_api_keys(value):
    """{"key": "user"}: the API keys the signing server accepts."""
    if value is None:
        return {}
    if not (isinstance(value, dict) and all(isinstance(v, str) for v in value.values())):
        raise ScenarioError("api_keys must be an object of API key: user name")
    if "" in value:
        raise ScenarioError("api_keys: an API key cannot be empty")
    return dict(value)


# --- grants and tokens ------------------------------------------------------

class Grant:
    def __init__(self, grant_id, user, identity, scope, via):
        self.id = grant_id
        self.user = user
        self.identity = identity
        self.scope = scope
        self.via = via
        self.revoked = False
        self.refresh = None   # the grant's current refresh token


class Token:
    def __init__(self, value, kind, grant, expires, via):
        self.value = value
        self.kind = kind          # "access" or "refresh"
        self.grant = grant
        self.expires = expires    # Unix time, or None: never
        self.via = via            # the path that issued it, or "scenario"
        self.issued = int(time.time())
        self.retired = False      # a refresh token replaced by rotation

    def problem(self, now):
        """Why the token cannot be used now, or None."""
        if self.grant.revoked:
            return "revoked"
        if self.retired:
            return "retired"
        if self.expires is not None and now >= self.expires:
            return "expired"
        return None


class TokenStore:
    """All grants and tokens, seeded by the scenario and issued since.
    Everything happens under one lock; each change is published at once."""

    def __init__(self):
        self.lock = threading.Lock()
        self._tokens = {}
        self._order = []
        self._grant_ids = itertools.count(1)

    def new_grant(self, user, identity, scope, via):
        return Grant(next(self._grant_ids), user, identity, scope, via)

    def add(self, grant, kind, value, expires, via):
        if value in self._tokens:
            raise ScenarioError(f"token {value!r} given twice")
        token = Token(value, kind, grant, expires, via)
        self._tokens[value] = token
        self._order.append(token)
        if kind == "refresh":
            grant.refresh = token
        return token

    def issue(self, grant, kind, lifetime, via):
        value = secrets.token_urlsafe(32)
        expires = None if lifetime is None else int(time.time()) + lifetime
        return self.add(grant, kind, value, expires, via)

    def find(self, value, kind):
        token = self._tokens.get(value)
        return token if token is not None and token.kind == kind else None

    def publish(self, ctx):
        ctx.publish("tokens", [{
            "token": t.value, "type": t.kind, "grant": t.grant.id, "user": t.grant.user,
            "identity": t.grant.identity, "scope": t.grant.scope, "via": t.via,
            "issued": t.issued, "expires": t.expires,
            "revoked": t.grant.revoked, "retired": t.retired,
        } for t in self._order])


def _expiry(entry, rel, absolute, where, start):
    if rel in entry and absolute in entry:
        raise ScenarioError(f"{where}: give {rel} or {absolute}, not both")
    if rel in entry:
        value = entry[rel]
        base = start
    else:
        value = entry.get(absolute)
        base = 0
    if value is not None and not _is_int(value):
        raise ScenarioError(f"{where}: {rel} and {absolute} are whole seconds or null")
    return None if value is None else base + value


def _parse_tokens(value):
    """Grants that exist from the start, as a client's stored configuration
    would hold them; expires_in counts from the simulator's start."""
    store = TokenStore()
    if value is None:
        return store
    if not isinstance(value, list):
        raise ScenarioError("tokens must be a list of grants")
    start = int(time.time())
    known = {"user", "identity", "scope", "access_token", "expires_in", "expires",
             "refresh_token", "refresh_expires_in", "refresh_expires", "revoked"}
    for i, entry in enumerate(value):
        where = f"tokens[{i}]"
        if not isinstance(entry, dict):
            raise ScenarioError(f"{where}: a grant is an object")
        unknown = set(entry) - known
        if unknown:
            raise ScenarioError(f"{where}: unknown members {sorted(unknown)}")
        user = entry.get("user")
        if not isinstance(user, str):
            raise ScenarioError(f"{where}: user must be text")
        identity = entry.get("identity", user)
        scope = entry.get("scope")
        if not (identity is None or isinstance(identity, str)) or not (scope is None or isinstance(scope, str)):
            raise ScenarioError(f"{where}: identity and scope are text or null")
        access, refresh = entry.get("access_token"), entry.get("refresh_token")
        if access is None and refresh is None:
            raise ScenarioError(f"{where}: an access_token, a refresh_token or both are needed")
        if not all(t is None or (isinstance(t, str) and t) for t in (access, refresh)):
            raise ScenarioError(f"{where}: tokens are non-empty text")
        revoked = entry.get("revoked", False)
        if not isinstance(revoked, bool):
            raise ScenarioError(f"{where}: revoked is true or false")
        grant = store.new_grant(user, identity, scope, "scenario")
        grant.revoked = revoked
        if access is not None:
            store.add(grant, "access", access,
                      _expiry(entry, "expires_in", "expires", where, start), "scenario")
        if refresh is not None:
            store.add(grant, "refresh", refresh,
                      _expiry(entry, "refresh_expires_in", "refresh_expires", where, start), "scenario")
    return store


SECTIONS = {
    "users": _parse_users,
    "grants": GrantSettings,
    "tokens": _parse_tokens,
    "api_keys": _parse_api_keys,
}


# --- replies ----------------------------------------------------------------

def _auth_json(obj, status=200, headers=None):
    """This server's JSON: UTF-8 as is (the client's unescaping turns \\u
    escapes into single bytes), "/" escaped as "\\/". A "/" can stand only
    inside a JSON string, so the replacement is safe."""
    text = json.dumps(obj, ensure_ascii=False).replace("/", "\\/")
    return Reply(status, text.encode("utf-8", "surrogateescape"),
                 [("Content-Type", "application/json")] + list(headers or []))


def _auth_error(status, message):
    return _auth_json({"Success": False, "Error": message}, status)


def _refusal(message, invalid_token, json_writer):
    reply = json_writer(401, message)
    reply.headers.append(("WWW-Authenticate", 'Bearer error="invalid_token"' if invalid_token else "Bearer"))
    return reply


_TOKEN_PROBLEMS = {
    None: "Access token not recognised",
    "revoked": "Access token revoked",
    "expired": "Access token expired",
}


def _bearer(req, ctx, json_writer):
    """(access token, None) for a valid bearer token, else (None, 401 reply)."""
    header = req.header("Authorization")
    if header is None:
        return None, _refusal("Authorization required", False, json_writer)
    scheme, _, value = header.strip().partition(" ")
    value = value.strip()
    if scheme.lower() != "bearer" or not value:
        return None, _refusal("Authorization must be a bearer token", False, json_writer)
    store = ctx.section("tokens")
    with store.lock:
        token = store.find(value, "access")
        problem = token.problem(time.time()) if token is not None else None
    if token is None or problem is not None:
        return None, _refusal(_TOKEN_PROBLEMS[problem], True, json_writer)
    return token, None


def authenticate(req, ctx):
    """The caller of a signing-server request: ({"user", "identity", "via"},
    None) for a known API key ("qrel-api-key") or a valid bearer access
    token, else (None, the 401 reply to send)."""
    key = req.header(API_KEY_HEADER)
    if key is not None:
        user = ctx.section("api_keys").get(key.strip())
        if user is None:
            return None, _refusal("API key not recognised", False, error_reply)
        return {"user": user, "identity": user, "via": "api-key"}, None
    token, refusal = _bearer(req, ctx, error_reply)
    if refusal is not None:
        return None, refusal
    return {"user": token.grant.user, "identity": token.grant.identity, "via": "bearer"}, None


def authenticated(handler):
    """Wraps handler(request, context, caller) so that it runs only for an
    authenticated caller (see authenticate)."""
    def run(req, ctx):
        caller, refusal = authenticate(req, ctx)
        if refusal is not None:
            return refusal
        return handler(req, ctx, caller)
    run.__name__ = handler.__name__
    return run


# --- the grant endpoints ----------------------------------------------------

class Refused(Exception):
    def __init__(self, reply):
        super().__init__()
        self.reply = reply


def _body(req, settings, *required):
    """The JSON request body, its client_id checked and the required text
    members present; raises Refused with the 400 reply otherwise."""
    ctype = (req.header("Content-Type") or "").split(";", 1)[0].strip().lower()
    if ctype != "application/json":
        raise Refused(_auth_error(400, "Content-Type must be application/json"))
    try:
        # The client escapes only what JSON needs inside a string, so raw
        # control characters may come through: not strict.
        body = json.loads(req.body.decode("utf-8", "surrogateescape"), strict=False)
    except ValueError:
        body = None
    if not isinstance(body, dict):
        raise Refused(_auth_error(400, "Request body must be a JSON object"))
    for name in ("client_id",) + required:
        if not isinstance(body.get(name), str):
            raise Refused(_auth_error(400, f'Missing "{name}"'))
    if settings.client_id is not None and body["client_id"] != settings.client_id:
        raise Refused(_auth_error(400, "Unknown client_id"))
    return body


def _grant_reply(grant, access, refresh, state):
    out = {"access_token": access.value, "token_type": "Bearer"}
    if access.expires is not None:
        out["expires"] = access.expires
    if refresh is not None:
        out["refresh_token"] = refresh.value
    if grant.scope is not None:
        out["scope"] = grant.scope
    if grant.identity is not None:
        out["identity"] = grant.identity
    if isinstance(state, str):
        out["state"] = state
    return _auth_json(out)


def _new_grant(ctx, user, identity, body, via):
    settings, store = ctx.section("grants"), ctx.section("tokens")
    scope = body.get("scope") if isinstance(body.get("scope"), str) else None
    with store.lock:
        grant = store.new_grant(user, identity, scope, via)
        access = store.issue(grant, "access", settings.access_expires.take(), via)
        refresh = None
        if settings.issue_refresh:
            refresh = store.issue(grant, "refresh", settings.refresh_expires.take(), via)
        store.publish(ctx)
    return _grant_reply(grant, access, refresh, body.get("state"))


def _refused(handler):
    def run(req, ctx):
        try:
            return handler(req, ctx)
        except Refused as r:
            return r.reply
    run.__name__ = handler.__name__
    return run


@_refused
def authorize_oauth(req, ctx):
    body = _body(req, ctx.section("grants"), "username", "password")
    user = ctx.section("users").get(body["username"])
    given = body["password"].encode("utf-8", "surrogateescape")
    if user is None or not hmac.compare_digest(given, user.password.encode("utf-8")):
        raise Refused(_auth_error(400, BAD_CREDENTIALS))
    return _new_grant(ctx, body["username"], user.identity, body, "authorize/oauth")


def _b64url_json(part):
    try:
        raw = base64.b64decode(part.translate(str.maketrans("-_", "+/")) + "=" * (-len(part) % 4),
                               validate=True)
        return json.loads(raw.decode("utf-8"))
    except (ValueError, binascii.Error):
        return None


def _check_jwt(text, settings):
    """(subject, identity) of an acceptable token; raises Refused."""
    parts = text.split(".")
    header = _b64url_json(parts[0]) if len(parts) == 3 else None
    payload = _b64url_json(parts[1]) if len(parts) == 3 else None
    if not isinstance(header, dict) or not isinstance(payload, dict):
        raise Refused(_auth_error(400, "JWT not valid"))
    if settings.hmac_secret is not None:
        try:
            signature = base64.urlsafe_b64decode(parts[2] + "=" * (-len(parts[2]) % 4))
        except (ValueError, binascii.Error):
            signature = b""
        expected = hmac.new(settings.hmac_secret, f"{parts[0]}.{parts[1]}".encode("utf-8"),
                            hashlib.sha256).digest()
        if header.get("alg") != "HS256" or not hmac.compare_digest(signature, expected):
            raise Refused(_auth_error(400, "JWT signature not valid"))
    subject = payload.get("sub")
    if not isinstance(subject, str) or (settings.subjects is not None and subject not in settings.subjects):
        raise Refused(_auth_error(400, "JWT subject not accepted"))
    exp = payload.get("exp")
    if isinstance(exp, (int, float)) and not isinstance(exp, bool) and time.time() >= exp:
        raise Refused(_auth_error(400, "JWT expired"))
    identity = subject if settings.subjects is None else settings.subjects[subject]
    return subject, identity


@_refused
def authorize_jwt(req, ctx):
    settings = ctx.section("grants")
    if settings.jwt is None:
        # A server without the JWT grant does not know the path at all.
        return error_reply(404, f"No such endpoint: {req.path}")
    body = _body(req, settings, "jwt")
    subject, identity = _check_jwt(body["jwt"], settings.jwt)
    return _new_grant(ctx, subject, identity, body, "authorize/jwt")


_REFRESH_PROBLEMS = {
    "revoked": "Grant revoked",
    "retired": "Refresh token already used",
    "expired": "Refresh token expired",
}


@_refused
def authorize_token(req, ctx):
    settings, store = ctx.section("grants"), ctx.section("tokens")
    body = _body(req, settings, "refresh_token")
    via = "authorize/token"
    with store.lock:
        old = store.find(body["refresh_token"], "refresh")
        if old is None:
            raise Refused(_auth_error(400, "Refresh token not valid"))
        problem = old.problem(time.time())
        if problem is not None:
            raise Refused(_auth_error(400, _REFRESH_PROBLEMS[problem]))
        grant = old.grant
        access = store.issue(grant, "access", settings.access_expires.take(), via)
        refresh = None
        if settings.rotate_refresh:
            old.retired = True
            if settings.issue_refresh:
                refresh = store.issue(grant, "refresh", settings.refresh_expires.take(), via)
        elif settings.issue_refresh:
            refresh = old
        store.publish(ctx)
    return _grant_reply(grant, access, refresh, None)


def revoke_token(req, ctx):
    token, refusal = _bearer(req, ctx, _auth_error)
    if refusal is not None:
        return refusal
    store = ctx.section("tokens")
    with store.lock:
        token.grant.revoked = True
        store.publish(ctx)
    return _auth_json({"Success": True})


def authorize_verify(req, ctx):
    token, refusal = _bearer(req, ctx, _auth_error)
    if refusal is not None:
        return refusal
    out = {"Success": True}
    if token.grant.identity is not None:
        out["identity"] = token.grant.identity
    if token.expires is not None:
        out["expires"] = token.expires
    return _auth_json(out)


@authenticated
def whoami(req, ctx, caller):
    """Test-only: a signing-server style endpoint that needs credentials."""
    return json_reply({"Success": True, **caller})


def start(ctx):
    store = ctx.section("tokens")
    with store.lock:
        store.publish(ctx)


def register(router):
    router.add(AUTH, "authorize/oauth", authorize_oauth, methods=("POST",))
    router.add(AUTH, "authorize/jwt", authorize_jwt, methods=("POST",))
    router.add(AUTH, "authorize/token", authorize_token, methods=("POST",))
    router.add(AUTH, "revoke/token", revoke_token, methods=("GET",))
    router.add(AUTH, "Authorize/verify", authorize_verify, methods=("GET",))
    router.add(SIM, "whoami", whoami, methods=("GET", "POST"))
