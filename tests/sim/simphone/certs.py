"""Keys and certificates: the phone's key pair, host identities, pair records."""

import datetime
import hashlib
import hmac
import os
import plistlib
import tempfile
import threading
import uuid
from concurrent.futures import ThreadPoolExecutor

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

_HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256}


_pool_lock = threading.Lock()
_pool_next = 0


def key_pool_dir():
    """Where generated test keys are kept between runs ("off" disables the pool).

    Making a 2048-bit RSA key costs a third of a second here; a scenario with a
    dozen phones and hosts would spend seconds on it at every start. Each
    process takes keys from the pool in order, so no two roles of one run share
    a key.
    """
    d = os.environ.get("PHONESIM_KEY_CACHE")
    if d is None:
        d = os.path.join(tempfile.gettempdir(), "lumenbox-phonesim-keys-%d" % os.getuid())
    return None if d == "off" else d


def _pool_path(folder, bits, index):
    return os.path.join(folder, "rsa%d-%04d.pem" % (bits, index))


def _pool_key(folder, bits, index):
    """The pool's key at `index`, made and kept there when it is missing."""
    path = _pool_path(folder, bits, index)
    try:
        with open(path, "rb") as f:
            return serialization.load_pem_private_key(f.read(), password=None)
    except (OSError, ValueError):
        pass
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        tmp = "%s.%d.%d.tmp" % (path, os.getpid(), threading.get_ident())
        write_private(tmp, key_pem(key))
        os.replace(tmp, path)
    except OSError:
        pass
    return key


def warm_pool(count, bits=2048, workers=8):
    """Makes the missing ones among the pool's first `count` keys, several at once.

    A fresh pool (a new build folder, a CI machine) would otherwise make a
    scenario's keys one after another before the simulator says READY: the
    largest scenario needs over forty, which on a loaded machine takes longer
    than its tests wait. Key generation runs in OpenSSL without holding the
    interpreter lock, so threads make them in parallel.
    """
    folder = key_pool_dir()
    if folder is None or count <= 0:
        return
    missing = [i for i in range(count) if not os.path.exists(_pool_path(folder, bits, i))]
    if len(missing) < 2:
        return  # new_key makes a single one just as fast
    with ThreadPoolExecutor(max_workers=min(workers, len(missing))) as pool:
        list(pool.map(lambda i: _pool_key(folder, bits, i), missing))


def new_key(bits=2048):
    global _pool_next
    folder = key_pool_dir()
    if folder is None:
        return rsa.generate_private_key(public_exponent=65537, key_size=bits)
    with _pool_lock:
        index = _pool_next
        _pool_next += 1
    return _pool_key(folder, bits, index)


def key_pem(key):
    """PKCS #8 PEM, as pair records hold private keys."""
    return key.private_bytes(serialization.Encoding.PEM,
                             serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def key_der(key):
    return key.private_bytes(serialization.Encoding.DER,
                             serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def public_key_bytes(key, fmt="pkcs1-pem"):
    """The phone's DevicePublicKey in one of the shapes phones and tools use."""
    pub = key.public_key()
    if fmt == "pkcs1-pem":
        return pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)
    if fmt == "spki-pem":
        return pub.public_bytes(serialization.Encoding.PEM,
                                serialization.PublicFormat.SubjectPublicKeyInfo)
    if fmt == "pkcs1-der":
        return pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.PKCS1)
    if fmt == "spki-der":
        return pub.public_bytes(serialization.Encoding.DER,
                                serialization.PublicFormat.SubjectPublicKeyInfo)
    raise ValueError("unknown public key format %r" % fmt)


def spki_der(public_key):
    return public_key.public_bytes(serialization.Encoding.DER,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def cert_der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def load_cert(data):
    """A certificate given as PEM text or raw DER."""
    data = bytes(data)
    if b"-----BEGIN" in data:
        return x509.load_pem_x509_certificate(data)
    return x509.load_der_x509_certificate(data)


def load_key(data):
    data = bytes(data)
    if b"-----BEGIN" in data:
        return serialization.load_pem_private_key(data, password=None)
    return serialization.load_der_private_key(data, password=None)


def _builder(subject_cn, issuer_name, public_key, serial, days):
    now = datetime.datetime.now(datetime.timezone.utc)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)]) if subject_cn else x509.Name([])
    return (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer_name if issuer_name is not None else subject)
            .public_key(public_key)
            .serial_number(serial)
            .not_valid_before(now - datetime.timedelta(seconds=60))
            .not_valid_after(now + datetime.timedelta(days=days)))


def make_root(root_key, digest="sha256", days=3650):
    b = _builder("", None, root_key.public_key(), 1, days)
    b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    return b.sign(root_key, _HASHES[digest]())


def make_leaf(root_cert, root_key, public_key, digest="sha256", days=3650):
    b = _builder("", root_cert.subject, public_key, 1, days)
    b = b.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
    return b.sign(root_key, _HASHES[digest]())


def signed_by(cert, issuer):
    """Whether cert's signature verifies with issuer's RSA key (SHA-1 allowed)."""
    try:
        issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                   padding.PKCS1v15(), cert.signature_hash_algorithm)
        return True
    except (InvalidSignature, ValueError, TypeError, AttributeError):
        return False


def same_public_key(cert, public_key):
    return spki_der(cert.public_key()) == spki_der(public_key)


def new_uuid():
    return str(uuid.uuid4()).upper()


class HostIdentity:
    """A host's root and host key pairs and certificates (what a computer pairs with)."""

    def __init__(self, host_id=None, system_buid=None, digest="sha256"):
        self.host_id = host_id or new_uuid()
        self.system_buid = system_buid or new_uuid()
        self.root_key = new_key()
        self.root_cert = make_root(self.root_key, digest)
        self.host_key = new_key()
        self.host_cert = make_leaf(self.root_cert, self.root_key, self.host_key.public_key(), digest)
        self.digest = digest

    def device_cert_for(self, device_public_key):
        return make_leaf(self.root_cert, self.root_key, device_public_key, self.digest)


def pair_record_plist(ident, device_cert, escrow_bag=None, wifi_mac=None, fmt="xml",
                      der=False):
    """A complete pair record as the multiplexer and the record folders keep it."""
    enc_cert = cert_der if der else cert_pem
    enc_key = key_der if der else key_pem
    rec = {
        "DeviceCertificate": enc_cert(device_cert),
        "EscrowBag": escrow_bag,
        "HostCertificate": enc_cert(ident.host_cert),
        "HostID": ident.host_id,
        "HostPrivateKey": enc_key(ident.host_key),
        "RootCertificate": enc_cert(ident.root_cert),
        "RootPrivateKey": enc_key(ident.root_key),
        "SystemBUID": ident.system_buid,
        "WiFiMACAddress": wifi_mac,
    }
    rec = {k: v for k, v in rec.items() if v is not None}
    return plistlib.dumps(rec, fmt=plistlib.FMT_BINARY if fmt == "binary" else plistlib.FMT_XML)


def mobdev2_auth_tag(host_id, identifier):
    """The 8-byte tag a phone advertises in its network announcement for one trusted host."""
    key = HKDF(algorithm=hashes.SHA512(), length=32, salt=None, info=b"").derive(host_id.encode())
    return hmac.new(key, identifier.encode(), hashlib.sha256).digest()[:8]


def write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
