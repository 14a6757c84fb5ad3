"""The signing server's operations with the caller's keys, with real
cryptography on the key material of the "keys" and "objects" sections
(endpoints/objects.py):

  POST "api/sign"         Data signed with the key of KeyId
  POST "api/verify"       Success only when VerifyData is a valid signature of Data
  POST "api/encrypt"      Data encrypted
  POST "api/decrypt"      Data decrypted
  POST "api/derive"       an ECDH shared secret, passed through the KDF
  POST "api/signjwt"      the compact token Header.Payload.Signature
  POST "api/storeobject"  replaces the key of KeyId with an uploaded one

Every body is read strictly (objects.read_body) and must carry the members
the client library sends; a malformed body gets 400. The key is found
among the caller's objects by KeyId. Operations answer 200 with
{"Success": true, "ResultData": Base64} (verify and storeobject without
ResultData; signjwt with the token text itself), or 200 with
{"Success": false, "Error": "..."} when the server refuses (unknown key,
mechanism the key cannot do, bad signature, a key that cannot be read).

Mechanisms (PKCS#11 numbers):
  RSA    0x1 (type-1 padding of the given DigestInfo, or type-2 encryption),
         0x6/0x46/0x40/0x41/0x42 (SHA-1/224/256/384/512 hash-and-sign),
         0xD (PSS over a given hash), 0xE/0x47/0x43/0x44/0x45 (hash-and-sign
         PSS), 0x9 (OAEP); PSS and OAEP take their hash, MGF1 hash (which may
         differ), salt length or label from the PKCSPSS / OAEP parameter
  EC     0x1041 (ECDSA over a given hash of 20, 28, 32, 48 or 64 bytes),
         0x1042..0x1046 (hash-and-sign); signatures are r||s at the curve's
         width; 0x1050 ECDH1 derive (PublicData is the peer's uncompressed
         point) with KDF 1 (none: the x coordinate), 2, 5, 6, 7, 8 (ANSI
         X9.63 with SHA-1/224/256/384/512, output one digest long), or the
         MSHASHECDH (hash of Prepend||Z||Append) and MSHMACECDH (HMAC of it
         under HmacKeyData) parameters
  EdDSA  0x1057 over the data as message
  AES    0x1082 (CBC, whole blocks), 0x1085 (CBC with PKCS#7 padding), IV
         parameter of 16 bytes
  post-quantum keys: any mechanism; the fixture's signature when Data is
         the fixture's message (no real signer here)

JWTs: the header's "alg" decides: RS256/384/512, PS256/384/512 (salt as
long as the hash), ES256/384/512 (r||s), EdDSA (Ed25519 over the SHA-256
of the signing input, as the client's JWT verification checks it).

storeobject reads PrivateKey as PEM, DER, PKCS#8, encrypted PEM or PKCS#8
(with PrivateKeyPassword) or PKCS#12; a PublicKey, when sent, must belong
to it. Every object of that KeyId gets the new key (and a leaf
certificate is issued again for it) and Token true; the state file's
"objects" is published again.

State file: "operations", each operation answered: path, user, KeyId,
Mechanism, Success; uploads also KeyContext, PrivateKeyFormat,
PrivateKeySha256, PasswordSent and PublicKeySha256 (never the key or the
password).
"""

import base64
import binascii
import hashlib
import hmac
import json

from cryptography import exceptions as crypto_exceptions
from cryptography.hazmat.primitives import hashes, padding as sym_padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.x963kdf import X963KDF
from cryptography.hazmat.primitives.serialization import pkcs12

from endpoints import objects
from endpoints.auth import authenticated
from httpcore import json_reply
from router import SIGNING

# --- mechanism numbers -----------------------------------------------------------

CKM_RSA_PKCS = 0x1
CKM_RSA_PKCS_OAEP = 0x9
CKM_RSA_PKCS_PSS = 0xD
CKM_ECDSA = 0x1041
CKM_ECDH1_DERIVE = 0x1050
CKM_EDDSA = 0x1057
CKM_AES_CBC = 0x1082
CKM_AES_CBC_PAD = 0x1085

RSA_HASH_AND_SIGN = {0x6: hashes.SHA1, 0x46: hashes.SHA224, 0x40: hashes.SHA256, 0x41: hashes.SHA384,
                     0x42: hashes.SHA512}
RSA_PSS_HASH_AND_SIGN = {0xE: hashes.SHA1, 0x47: hashes.SHA224, 0x43: hashes.SHA256, 0x44: hashes.SHA384,
                         0x45: hashes.SHA512}
ECDSA_HASH_AND_SIGN = {0x1042: hashes.SHA1, 0x1043: hashes.SHA224, 0x1044: hashes.SHA256,
                       0x1045: hashes.SHA384, 0x1046: hashes.SHA512}
HASH_MECHANISMS = {0x220: hashes.SHA1, 0x255: hashes.SHA224, 0x250: hashes.SHA256, 0x260: hashes.SHA384,
                   0x270: hashes.SHA512}
MGF1_HASHES = {1: hashes.SHA1, 5: hashes.SHA224, 2: hashes.SHA256, 3: hashes.SHA384, 4: hashes.SHA512}
ECDH_KDFS = {2: hashes.SHA1, 5: hashes.SHA224, 6: hashes.SHA256, 7: hashes.SHA384, 8: hashes.SHA512}
CKD_NULL = 1
HASHES_BY_LENGTH = {20: hashes.SHA1, 28: hashes.SHA224, 32: hashes.SHA256, 48: hashes.SHA384,
                    64: hashes.SHA512}
JWT_HASHES = {"256": hashes.SHA256, "384": hashes.SHA384, "512": hashes.SHA512}


class Refused(Exception):
    """The server says no: 200 with Success false and this text."""


# --- request reading ---------------------------------------------------------------

def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _bytes(body, name, required=False):
    """A Base64 member (null or absent: None)."""
    value = body.get(name)
    if value is None:
        if required:
            raise objects.BadBody(f"{name} is required")
        return None
    if not isinstance(value, str):
        raise objects.BadBody(f"{name} must be Base64 text")
    try:
        return base64.b64decode(value, validate=True)
    except (binascii.Error, ValueError):
        raise objects.BadBody(f"{name} is not Base64") from None


def _text(body, name, required=False):
    value = body.get(name)
    if value is None and not required:
        return None
    if not isinstance(value, str):
        raise objects.BadBody(f"{name} must be text")
    return value


def _number(body, name, required=False):
    value = body.get(name)
    if value is None and not required:
        return None
    if not isinstance(value, int) or isinstance(value, bool):
        raise objects.BadBody(f"{name} must be a number")
    return value


PARAMETER_MEMBERS = {
    "IV": {"IV": "text"},
    "OAEP": {"HashAlg": "number", "MGF": "number", "Source": "number", "SourceData": "text"},
    "PKCSPSS": {"HashAlg": "number", "MGF": "number", "SaltLen": "number"},
    "ECDH1": {"KDF": "number", "SharedData": "bytes", "PublicData": "bytes"},
    "MSHASHECDH": {"HashAlg": "number", "PrependData": "bytes", "AppendData": "bytes", "PublicData": "bytes"},
    "MSHMACECDH": {"HashAlg": "number", "HmacKeyData": "bytes", "PrependData": "bytes", "AppendData": "bytes",
                   "PublicData": "bytes"},
}


def _parameter(body):
    """The Parameter member: (type, {member: value}) with byte strings
    decoded, or (None, {})."""
    p = body.get("Parameter")
    if p is None:
        return None, {}
    if not isinstance(p, dict):
        raise objects.BadBody("Parameter must be an object")
    kind = p.get("ParameterType")
    members = PARAMETER_MEMBERS.get(kind)
    if members is None:
        raise objects.BadBody(f"unknown ParameterType {kind!r}")
    unknown = set(p) - set(members) - {"ParameterType"}
    if unknown:
        raise objects.BadBody(f"unknown Parameter members {sorted(unknown)}")
    out = {}
    for name, form in members.items():
        if name not in p:
            raise objects.BadBody(f"Parameter member {name} is required")
        if form == "number":
            out[name] = _number(p, name, required=True)
        elif form == "bytes":
            out[name] = _bytes(p, name)
        else:
            # IV and SourceData are always quoted; SourceData may be empty.
            value = _text(p, name, required=True)
            try:
                out[name] = base64.b64decode(value, validate=True)
            except (binascii.Error, ValueError):
                raise objects.BadBody(f"Parameter member {name} is not Base64") from None
    return kind, out


def _read_crypto_body(req):
    body = objects.read_body(req)
    info = body.get("ProcessInfo")
    if info is not None and not isinstance(info, dict):
        raise objects.BadBody("ProcessInfo must be an object")
    _text(body, "KeyId", required=True)
    _text(body, "KeyContext")
    return body


def _key(ctx, user, key_id, key_context, want):
    """The key material of the caller's objects with that KeyId (and
    KeyContext, when the request names one)."""
    entries = objects.find_objects(ctx, user, key_id, key_context)
    if not entries:
        raise Refused(f"No key with KeyId {key_id}")
    key = next((e.key for e in entries if e.key is not None), None)
    if key is None:
        raise Refused(f"The key {key_id} has no key material")
    if want == "private" and key.private is None and key.pq is None:
        raise Refused(f"The key {key_id} has no private key")
    if want == "secret" and key.secret is None and key.private is None:
        raise Refused(f"The key {key_id} cannot do this")
    return key


# Every operation answered, for the state file (one simulator per process).
_operations = []


def _publish(ctx, path, user, key_id, mechanism, success):
    with ctx.lock:
        _operations.append({"path": path, "user": user, "KeyId": key_id, "Mechanism": mechanism,
                            "Success": success})
        ctx.publish("operations", list(_operations))


def _operation(path, want):
    """Wraps handler(body, key, parameter) -> result bytes (or None)."""
    def wrap(handler):
        @authenticated
        def run(req, ctx, caller):
            try:
                body = _read_crypto_body(req)
                kind, param = _parameter(body)
            except objects.BadBody as e:
                return e.reply
            key_id = body["KeyId"]
            mechanism = body.get("Mechanism")
            try:
                key = _key(ctx, caller["user"], key_id, body.get("KeyContext"), want)
                result = handler(body, key, (kind, param))
            except objects.BadBody as e:
                return e.reply
            except Refused as e:
                _publish(ctx, path, caller["user"], key_id, mechanism, False)
                return json_reply({"Success": False, "Error": str(e)})
            _publish(ctx, path, caller["user"], key_id, mechanism, True)
            reply = {"Success": True}
            if result is not None:
                reply["ResultData"] = result if isinstance(result, str) else _b64(result)
            return json_reply(reply)
        run.__name__ = handler.__name__
        return run
    return wrap


# --- signatures ---------------------------------------------------------------------

def _raw_rsa_pkcs1_sign(private, digest_info):
    """PKCS#1 v1.5 type-1 padding of the data as given, then the raw RSA
    operation."""
    k = (private.key_size + 7) // 8
    if len(digest_info) > k - 11:
        raise Refused("Data too long for the key")
    block = b"\x00\x01" + b"\xff" * (k - 3 - len(digest_info)) + b"\x00" + digest_info
    numbers = private.private_numbers()
    m = int.from_bytes(block, "big")
    return pow(m, numbers.d, numbers.public_numbers.n).to_bytes(k, "big")


def _raw_rsa_pkcs1_verify(public, digest_info, signature):
    k = (public.key_size + 7) // 8
    if len(signature) != k:
        return False
    numbers = public.public_numbers()
    block = pow(int.from_bytes(signature, "big"), numbers.e, numbers.n).to_bytes(k, "big")
    expected = b"\x00\x01" + b"\xff" * (k - 3 - len(digest_info)) + b"\x00" + digest_info
    return len(digest_info) <= k - 11 and hmac.compare_digest(block, expected)


def _hash_and_mgf(param, kind, name):
    """The hash and MGF1 hash classes of a PKCSPSS or OAEP parameter."""
    if param[0] != kind:
        raise Refused(f"{name} needs a {kind} parameter")
    h = HASH_MECHANISMS.get(param[1]["HashAlg"])
    mgf = MGF1_HASHES.get(param[1]["MGF"])
    if h is None or mgf is None:
        raise Refused(f"Unsupported {name} hash or MGF")
    return h, mgf


def _pss(param, hash_cls):
    """PSS padding and hash from a PKCSPSS parameter. Without one (only the
    hash-and-sign mechanisms): MGF1 with the mechanism's hash, salt as long
    as the hash."""
    kind, p = param
    if kind is None and hash_cls is not None:
        return padding.PSS(mgf=padding.MGF1(hash_cls()), salt_length=hash_cls.digest_size), hash_cls
    h, mgf = _hash_and_mgf(param, "PKCSPSS", "PSS")
    if hash_cls is not None and h is not hash_cls:
        raise Refused("PSS hash does not match the mechanism")
    return padding.PSS(mgf=padding.MGF1(mgf()), salt_length=p["SaltLen"]), h


def _ec_width(key):
    return (key.curve.key_size + 7) // 8


def _rs(der, key):
    r, s = utils.decode_dss_signature(der)
    w = _ec_width(key)
    return r.to_bytes(w, "big") + s.to_bytes(w, "big")


def _der_from_rs(signature, key):
    w = _ec_width(key)
    if len(signature) != 2 * w:
        return None
    return utils.encode_dss_signature(int.from_bytes(signature[:w], "big"), int.from_bytes(signature[w:], "big"))


def _ecdsa_prehashed(data):
    h = HASHES_BY_LENGTH.get(len(data))
    if h is None:
        raise Refused("ECDSA hash must be 20, 28, 32, 48 or 64 bytes")
    return ec.ECDSA(utils.Prehashed(h()))


def _sign(key, mechanism, data, param):
    private = key.private
    if key.pq is not None:
        if data != key.pq["message"]:
            raise Refused("This server signs only the fixture message with a post-quantum key")
        return key.pq["signature"]
    if isinstance(private, rsa.RSAPrivateKey):
        if mechanism == CKM_RSA_PKCS:
            return _raw_rsa_pkcs1_sign(private, data)
        if mechanism in RSA_HASH_AND_SIGN:
            return private.sign(data, padding.PKCS1v15(), RSA_HASH_AND_SIGN[mechanism]())
        if mechanism == CKM_RSA_PKCS_PSS:
            pad, h = _pss(param, None)
            if len(data) != h.digest_size:
                raise Refused("Data is not a hash of the PSS hash")
            return private.sign(data, pad, utils.Prehashed(h()))
        if mechanism in RSA_PSS_HASH_AND_SIGN:
            pad, h = _pss(param, RSA_PSS_HASH_AND_SIGN[mechanism])
            return private.sign(data, pad, h())
    elif isinstance(private, ec.EllipticCurvePrivateKey):
        if mechanism == CKM_ECDSA:
            return _rs(private.sign(data, _ecdsa_prehashed(data)), private)
        if mechanism in ECDSA_HASH_AND_SIGN:
            return _rs(private.sign(data, ec.ECDSA(ECDSA_HASH_AND_SIGN[mechanism]())), private)
    elif isinstance(private, ed25519.Ed25519PrivateKey):
        if mechanism == CKM_EDDSA:
            return private.sign(data)
    raise Refused(f"Mechanism 0x{mechanism:x} is not supported for this key")


def _verify(key, mechanism, data, signature, param):
    """True when the signature is valid; Refused for what cannot be checked."""
    if key.pq is not None:
        return data == key.pq["message"] and signature == key.pq["signature"]
    public = key.public
    try:
        if isinstance(public, rsa.RSAPublicKey):
            if mechanism == CKM_RSA_PKCS:
                return _raw_rsa_pkcs1_verify(public, data, signature)
            if mechanism in RSA_HASH_AND_SIGN:
                public.verify(signature, data, padding.PKCS1v15(), RSA_HASH_AND_SIGN[mechanism]())
                return True
            if mechanism == CKM_RSA_PKCS_PSS:
                pad, h = _pss(param, None)
                public.verify(signature, data, pad, utils.Prehashed(h()))
                return True
            if mechanism in RSA_PSS_HASH_AND_SIGN:
                pad, h = _pss(param, RSA_PSS_HASH_AND_SIGN[mechanism])
                public.verify(signature, data, pad, h())
                return True
        elif isinstance(public, ec.EllipticCurvePublicKey):
            der = _der_from_rs(signature, public)
            if der is None:
                return False
            if mechanism == CKM_ECDSA:
                public.verify(der, data, _ecdsa_prehashed(data))
                return True
            if mechanism in ECDSA_HASH_AND_SIGN:
                public.verify(der, data, ec.ECDSA(ECDSA_HASH_AND_SIGN[mechanism]()))
                return True
        elif isinstance(public, ed25519.Ed25519PublicKey):
            if mechanism == CKM_EDDSA:
                public.verify(signature, data)
                return True
    except (crypto_exceptions.InvalidSignature, ValueError):
        return False
    raise Refused(f"Mechanism 0x{mechanism:x} is not supported for this key")


@_operation("api/sign", "private")
def sign(body, key, param):
    data = _bytes(body, "Data", required=True)
    _number(body, "ClientMechanism")
    return _sign(key, _number(body, "Mechanism", required=True), data, param)


@_operation("api/verify", "public")
def verify(body, key, param):
    data = _bytes(body, "Data", required=True)
    signature = _bytes(body, "VerifyData", required=True)
    _number(body, "ClientMechanism")
    if not _verify(key, _number(body, "Mechanism", required=True), data, signature, param):
        raise Refused("Signature verification failed")
    return None


# --- encryption -------------------------------------------------------------------------

def _oaep(param):
    h, mgf = _hash_and_mgf(param, "OAEP", "OAEP")
    p = param[1]
    label = p["SourceData"] if p["Source"] == 1 and p["SourceData"] else None
    return padding.OAEP(mgf=padding.MGF1(mgf()), algorithm=h(), label=label)


def _aes(key, mechanism, param):
    if key.secret is None:
        raise Refused("AES needs a secret key")
    kind, p = param
    if kind != "IV" or len(p["IV"]) != 16:
        raise Refused("AES-CBC needs an IV of 16 bytes")
    return Cipher(algorithms.AES(key.secret), modes.CBC(p["IV"]))


def _crypt(key, mechanism, data, param, encrypt):
    if mechanism in (CKM_AES_CBC, CKM_AES_CBC_PAD):
        cipher = _aes(key, mechanism, param)
        if encrypt:
            if mechanism == CKM_AES_CBC_PAD:
                padder = sym_padding.PKCS7(128).padder()
                data = padder.update(data) + padder.finalize()
            elif len(data) % 16:
                raise Refused("AES-CBC data must be whole blocks")
            e = cipher.encryptor()
            return e.update(data) + e.finalize()
        if len(data) % 16:
            raise Refused("AES-CBC data must be whole blocks")
        d = cipher.decryptor()
        plain = d.update(data) + d.finalize()
        if mechanism == CKM_AES_CBC_PAD:
            unpadder = sym_padding.PKCS7(128).unpadder()
            try:
                plain = unpadder.update(plain) + unpadder.finalize()
            except ValueError:
                raise Refused("Decryption failed") from None
        return plain
    rsa_key = key.public if encrypt else key.private
    if not isinstance(rsa_key, (rsa.RSAPublicKey, rsa.RSAPrivateKey)):
        raise Refused(f"Mechanism 0x{mechanism:x} is not supported for this key")
    if mechanism == CKM_RSA_PKCS:
        pad = padding.PKCS1v15()
    elif mechanism == CKM_RSA_PKCS_OAEP:
        pad = _oaep(param)
    else:
        raise Refused(f"Mechanism 0x{mechanism:x} is not supported for this key")
    try:
        return rsa_key.encrypt(data, pad) if encrypt else rsa_key.decrypt(data, pad)
    except ValueError:
        raise Refused("Encryption failed" if encrypt else "Decryption failed") from None


@_operation("api/encrypt", "public")
def encrypt(body, key, param):
    return _crypt(key, _number(body, "Mechanism", required=True), _bytes(body, "Data", required=True), param, True)


@_operation("api/decrypt", "secret")
def decrypt(body, key, param):
    return _crypt(key, _number(body, "Mechanism", required=True), _bytes(body, "Data", required=True), param,
                  False)


# --- derivation -------------------------------------------------------------------------

@_operation("api/derive", "private")
def derive(body, key, param):
    mechanism = _number(body, "Mechanism", required=True)
    private = key.private
    if mechanism != CKM_ECDH1_DERIVE or not isinstance(private, ec.EllipticCurvePrivateKey):
        raise Refused(f"Mechanism 0x{mechanism:x} is not supported for this key")
    kind, p = param
    if kind not in ("ECDH1", "MSHASHECDH", "MSHMACECDH"):
        raise Refused("Derivation needs an ECDH parameter")
    if not p.get("PublicData"):
        raise Refused("PublicData is required")
    try:
        peer = ec.EllipticCurvePublicKey.from_encoded_point(private.curve, p["PublicData"])
    except ValueError:
        raise Refused("PublicData is not a point of the key's curve") from None
    z = private.exchange(ec.ECDH(), peer)
    if kind == "ECDH1":
        if p["KDF"] == CKD_NULL:
            if p["SharedData"]:
                raise Refused("SharedData needs a KDF")
            return z
        h = ECDH_KDFS.get(p["KDF"])
        if h is None:
            raise Refused("Unsupported KDF")
        return X963KDF(algorithm=h(), length=h.digest_size, sharedinfo=p["SharedData"]).derive(z)
    h = HASH_MECHANISMS.get(p["HashAlg"])
    if h is None:
        raise Refused("Unsupported hash")
    message = (p["PrependData"] or b"") + z + (p["AppendData"] or b"")
    if kind == "MSHASHECDH":
        return hashlib.new(h.name, message).digest()
    if not p["HmacKeyData"]:
        raise Refused("HmacKeyData is required")
    return hmac.new(p["HmacKeyData"], message, h.name).digest()


# --- JSON Web Tokens ---------------------------------------------------------------------

def _b64url_decode(text):
    try:
        return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    except (binascii.Error, ValueError):
        raise objects.BadBody("Header is not Base64url") from None


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _jwt_signature(key, alg, signing_input):
    private = key.private
    family, size = alg[:2], alg[2:]
    if alg == "EdDSA" and isinstance(private, ed25519.Ed25519PrivateKey):
        return private.sign(hashlib.sha256(signing_input).digest())
    h = JWT_HASHES.get(size)
    if h is None:
        raise Refused(f"Unsupported alg {alg}")
    if family == "RS" and isinstance(private, rsa.RSAPrivateKey):
        return private.sign(signing_input, padding.PKCS1v15(), h())
    if family == "PS" and isinstance(private, rsa.RSAPrivateKey):
        return private.sign(signing_input, padding.PSS(mgf=padding.MGF1(h()), salt_length=h.digest_size), h())
    if family == "ES" and isinstance(private, ec.EllipticCurvePrivateKey):
        return _rs(private.sign(signing_input, ec.ECDSA(h())), private)
    raise Refused(f"alg {alg} does not fit the key")


@_operation("api/signjwt", "private")
def signjwt(body, key, param):
    header = _text(body, "Header", required=True)
    payload = _text(body, "Payload", required=True)
    if param[0] not in (None, "IV", "OAEP", "PKCSPSS"):
        raise objects.BadBody("signjwt takes no ECDH parameter")
    try:
        alg = json.loads(_b64url_decode(header)).get("alg")
    except (ValueError, AttributeError):
        raise Refused("Header is not a JSON object") from None
    if not isinstance(alg, str):
        raise Refused("Header has no alg")
    signing_input = f"{header}.{payload}".encode("ascii")
    return f"{header}.{payload}.{_b64url(_jwt_signature(key, alg, signing_input))}"


# --- key upload -------------------------------------------------------------------------

def _load_private(data, password):
    secret = password.encode("utf-8") if password is not None else None
    loaders = (serialization.load_pem_private_key, serialization.load_der_private_key)
    for loader in loaders:
        for pw in ((secret,) if secret is not None else (None,)):
            try:
                return loader(data, password=pw)
            except (ValueError, TypeError):
                pass
    try:
        key, _, _ = pkcs12.load_key_and_certificates(data, secret)
        if key is not None:
            return key
    except (ValueError, TypeError):
        pass
    raise Refused("The private key cannot be read")


def _load_public(data):
    for loader in (serialization.load_pem_public_key, serialization.load_der_public_key):
        try:
            return loader(data)
        except (ValueError, TypeError):
            pass
    raise Refused("The public key cannot be read")


def _spki(public):
    return public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def _key_format(data):
    """How an uploaded private key was sent: "PEM <label>" (" encrypted" behind
    for a legacy encrypted PEM), "PKCS#12", or "DER"."""
    text = data.lstrip()
    if text.startswith(b"-----BEGIN "):
        label = text[len(b"-----BEGIN "):].split(b"-----", 1)[0].decode("ascii", "replace")
        return "PEM " + label + (" encrypted" if b"Proc-Type: 4,ENCRYPTED" in text else "")
    try:
        pkcs12.load_key_and_certificates(data, None)
        return "PKCS#12"
    except (ValueError, TypeError):
        pass
    # A PFX starts SEQUENCE, INTEGER 3 whatever its password.
    if len(data) > 8 and data[0] == 0x30 and b"\x02\x01\x03" in data[1:8]:
        return "PKCS#12"
    return "DER"


def _publish_store(ctx, user, key_id, body, private_bytes, public_bytes, success):
    """The upload in "operations": what was sent, never the key or password."""
    with ctx.lock:
        _operations.append({"path": "api/storeobject", "user": user, "KeyId": key_id, "Mechanism": None,
                            "Success": success, "KeyContext": body.get("KeyContext"),
                            "PrivateKeyFormat": _key_format(private_bytes),
                            "PrivateKeySha256": hashlib.sha256(private_bytes).hexdigest(),
                            "PasswordSent": body.get("PrivateKeyPassword") is not None,
                            "PublicKeySha256": (hashlib.sha256(public_bytes).hexdigest()
                                                if public_bytes is not None else None)})
        ctx.publish("operations", list(_operations))


@authenticated
def storeobject(req, ctx, caller):
    try:
        body = objects.read_body(req)
        for name in ("OperatingSystemName", "OperatingSystemVersion"):
            _text(body, name, required=True)
        key_id = _text(body, "KeyId", required=True)
        for name in ("KeyContext", "KeyCreationTimestamp", "ClientKeyIdentifier", "PrivateKeyPassword"):
            _text(body, name)
        private_bytes = _bytes(body, "PrivateKey", required=True)
        public_bytes = _bytes(body, "PublicKey")
    except objects.BadBody as e:
        return e.reply
    user = caller["user"]
    try:
        private = _load_private(private_bytes, body.get("PrivateKeyPassword"))
        if not isinstance(private, (rsa.RSAPrivateKey, ec.EllipticCurvePrivateKey, ed25519.Ed25519PrivateKey)):
            raise Refused("Unsupported key type")
        if public_bytes is not None and _spki(_load_public(public_bytes)) != _spki(private.public_key()):
            raise Refused("The public key does not belong to the private key")
        section = ctx.section("objects")
        with ctx.lock:
            entries = objects.find_objects(ctx, user, key_id, body.get("KeyContext"))
            if not entries:
                raise Refused(f"No key with KeyId {key_id}")
            material = objects.KeyMaterial(key_id, private=private)
            for e in entries:
                e.key = material
                if e.cls in (objects.PUBLIC, objects.PRIVATE):
                    e.members.update(material.members(e.cls))
                elif e.cls == objects.CERTIFICATE and not e.members.get("CACert"):
                    e.cert = section.ca.issue(str(e.members.get("Label") or key_id), material.public)
                    e.chain = [section.ca.intermediate, section.ca.root]
                    e.members.update(objects.certificate_members(e.cert))
                e.members["Token"] = True
            ctx.publish("objects", section.describe())
    except Refused as e:
        _publish_store(ctx, user, key_id, body, private_bytes, public_bytes, False)
        return json_reply({"Success": False, "Error": str(e)})
    _publish_store(ctx, user, key_id, body, private_bytes, public_bytes, True)
    return json_reply({"Success": True})


@authenticated
def getgpgpublickey(req, ctx, caller):
    # The simulator keeps no OpenPGP public keys of its own, so the client
    # builds them; scripts give the replies of a server that keeps one.
    try:
        body = objects.read_body(req)
        for name in ("OperatingSystemName", "OperatingSystemVersion"):
            _text(body, name, required=True)
        key_id = _text(body, "KeyId", required=True)
        _text(body, "KeyContext")
    except objects.BadBody as e:
        return e.reply
    user = caller["user"]
    with ctx.lock:
        entries = objects.find_objects(ctx, user, key_id, body.get("KeyContext"))
    error = f"No GPG public key is kept for KeyId {key_id}" if entries else f"No key with KeyId {key_id}"
    _publish(ctx, "api/getgpgpublickey", user, key_id, None, False)
    return json_reply({"Success": False, "Error": error})


SECTIONS = {}


def start(ctx):
    ctx.publish("operations", [])


def register(router):
    for path, handler in (("api/sign", sign), ("api/verify", verify), ("api/encrypt", encrypt),
                          ("api/decrypt", decrypt), ("api/derive", derive), ("api/signjwt", signjwt),
                          ("api/storeobject", storeobject), ("api/getgpgpublickey", getgpgpublickey)):
        router.add(SIGNING, path, handler, methods=("POST",))
