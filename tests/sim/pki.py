"""Test PKI and TLS context of the simulator.

At start the simulator makes a throwaway CA and a server certificate for
"localhost" (and 127.0.0.1), so that no key material is ever committed; tests
trust the CA through the PEM file written with --ca-out. A PKI made elsewhere
(for example by openssl in a test) can be served instead.
"""

import datetime
import ipaddress
import os
import ssl

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _name(common_name):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Orvalt Test"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def _validity(builder):
    now = datetime.datetime.now(datetime.timezone.utc)
    # A day of slack either way keeps clock skew between test steps harmless.
    return builder.not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(
        now + datetime.timedelta(days=30))


def make_test_pki():
    """Returns (ca_cert, leaf_cert, leaf_key): a root CA and a server certificate it signed."""
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name("Orvalt Test CA")
    ca_ski = x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key())
    ca_cert = (_validity(x509.CertificateBuilder())
               .subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key())
               .serial_number(x509.random_serial_number())
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                            key_encipherment=False, data_encipherment=False,
                                            key_agreement=False, key_cert_sign=True, crl_sign=True,
                                            encipher_only=False, decipher_only=False), critical=True)
               .add_extension(ca_ski, critical=False)
               .sign(ca_key, hashes.SHA256()))

    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf_cert = (_validity(x509.CertificateBuilder())
                 .subject_name(_name("localhost")).issuer_name(ca_name)
                 .public_key(leaf_key.public_key())
                 .serial_number(x509.random_serial_number())
                 .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                 .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                              key_encipherment=False, data_encipherment=False,
                                              key_agreement=False, key_cert_sign=False, crl_sign=False,
                                              encipher_only=False, decipher_only=False), critical=True)
                 .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                 .add_extension(x509.SubjectAlternativeName([
                     x509.DNSName("localhost"),
                     x509.IPAddress(ipaddress.IPv4Address("127.0.0.1"))]), critical=False)
                 .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ca_ski),
                                critical=False)
                 .sign(ca_key, hashes.SHA256()))
    return ca_cert, leaf_cert, leaf_key


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def write_public(path, data):
    """Writes a file atomically, so a reader never sees half of it."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _first_pem_certificate(data):
    end = b"-----END CERTIFICATE-----"
    at = data.find(end)
    if at < 0:
        raise ValueError("no PEM certificate found")
    return data[:at + len(end)] + b"\n"


def server_context(workdir, ca_out=None, cert=None, key=None, chain=None, leaf_only=False):
    """Builds the server's TLS context (TLS 1.2 and up).

    Without cert and key the test PKI is generated and its CA written to
    ca_out. With them, the leaf (and whatever follows it in cert), then the
    chain file, are served; leaf_only serves the first certificate alone.
    """
    served = os.path.join(workdir, "served-chain.pem")
    served_key = os.path.join(workdir, "served-key.pem")
    if cert is None:
        ca_cert, leaf_cert, leaf_key = make_test_pki()
        write_private(served_key, leaf_key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()))
        write_private(served, pem(leaf_cert))
        if ca_out:
            write_public(ca_out, pem(ca_cert))
    else:
        with open(cert, "rb") as f:
            data = f.read()
        if leaf_only:
            data = _first_pem_certificate(data)
        elif chain:
            with open(chain, "rb") as f:
                data = data.rstrip(b"\n") + b"\n" + f.read()
        write_private(served, data)
        served_key = key

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(served, served_key)
    return ctx
