"""Strict reading of the JSON request bodies a client sends to the signing
server: UTF-8 only, no duplicate member names, no NaN or Infinity, no raw
control characters inside strings. Every body the client library builds
passes through here in the tests, so this is an independent check of the
library's JSON writer.
"""

import json


class BodyError(ValueError):
    pass


def _members(pairs):
    out = {}
    for name, value in pairs:
        if name in out:
            raise BodyError(f"duplicate member {name!r}")
        out[name] = value
    return out


def _constant(name):
    raise BodyError(f"{name} is not JSON")


def loads(data):
    """The parsed body (bytes in); raises BodyError with the reason."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise BodyError(f"body is not UTF-8: {e}") from None
    try:
        return json.loads(text, object_pairs_hook=_members, parse_constant=_constant, strict=True)
    except BodyError:
        raise
    except ValueError as e:
        raise BodyError(f"body is not JSON: {e}") from None

