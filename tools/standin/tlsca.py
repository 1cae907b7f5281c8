"""A throwaway certificate authority and a server certificate for IP:127.0.0.1.

Made with the openssl command at every start, so no key material lives in the
repository. The CA key is deleted once the server certificate is signed: nothing
else can ever be signed with it.
"""

import os
import secrets
import ssl
import subprocess

SERVER_EXTENSIONS = """\
subjectAltName=IP:127.0.0.1,DNS:localhost
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid,issuer
"""

CURVE = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]


def _openssl(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def make_certificates(folder, days=30):
    """Writes ca.pem, server.pem and server.key into folder; returns their paths."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    old_umask = os.umask(0o077)
    try:
        _openssl(["req", "-x509"] + CURVE + [
            "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", str(days),
            "-subj", "/CN=Talvex local stand-in test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
        _openssl(["req", "-new"] + CURVE + [
            "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1"], folder)
        with open(os.path.join(folder, "server.ext"), "w") as ext:
            ext.write(SERVER_EXTENSIONS)
        _openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-set_serial", str(secrets.randbits(63)), "-days", str(days),
                  "-out", "server.pem", "-extfile", "server.ext"], folder)
    finally:
        os.umask(old_umask)
        for leftover in ("ca.key", "server.csr", "server.ext"):
            try:
                os.remove(os.path.join(folder, leftover))
            except FileNotFoundError:
                pass
    ca = os.path.join(folder, "ca.pem")
    os.chmod(ca, 0o644)
    return ca, os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")


def server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context
