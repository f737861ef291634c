"""The Trojan outbound of quillmere-headless in front of Debian's trojan server,
against Debian's trojan program in client mode (run_type "client", a SOCKS5
client) in front of the same server. The reference client is only measured
against. Both trust a CA made for the run, through OpenSSL's default paths."""

import contextlib
import json
import os
import shutil
import subprocess

from benchlib import GIB, BenchError, Row, free_port

AIM = 1.0  # not slower than the reference client
PASSWORD = "bench-trojan-password"


def _openssl(args):
    env = dict(os.environ)
    env.pop("OPENSSL_CONF", None)
    r = subprocess.run(["openssl"] + [str(a) for a in args], capture_output=True, text=True, timeout=30, env=env)
    if r.returncode != 0:
        raise BenchError("openssl %s failed: %s" % (args[0], r.stderr))


def _make_pki(directory):
    """A CA and a certificate for "localhost" (SAN DNS:localhost, IP:127.0.0.1)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    ca, ca_key = directory / "ca.pem", directory / "ca.key"
    cert, key, csr, ext = (directory / n for n in ("localhost.pem", "localhost.key", "localhost.csr", "leaf.ext"))
    _openssl(["req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Quillmere Bench CA",
                                      "-addext", "basicConstraints=critical,CA:TRUE",
                                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    ext.write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    _openssl(["req", "-new"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=localhost"])
    _openssl(["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "0x5eed", "-days", "2",
              "-extfile", ext, "-out", cert])
    empty = directory / "empty-certs"
    empty.mkdir(exist_ok=True)
    return ca, empty, cert, key


@contextlib.contextmanager
def _trust_only(ca_file, empty_dir):
    """The children started meanwhile trust `ca_file` and nothing else."""
    wanted = {"SSL_CERT_FILE": str(ca_file), "SSL_CERT_DIR": str(empty_dir)}
    saved = {name: os.environ.get(name) for name in wanted}
    os.environ.update(wanted)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _server_config(port, fallback_port, cert, key):
    # log_level 2: warnings and errors only; lower levels would log the password.
    return {
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
        "remote_addr": "127.0.0.1", "remote_port": fallback_port, "password": [PASSWORD], "log_level": 2,
        "ssl": {"cert": str(cert), "key": str(key), "key_password": "", "prefer_server_cipher": True,
                "alpn": ["http/1.1"], "reuse_session": True, "session_ticket": False, "session_timeout": 600,
                "plain_http_response": "", "curves": "", "dhparam": ""},
        "tcp": {"prefer_ipv4": True, "no_delay": True, "keep_alive": True, "reuse_port": False,
                "fast_open": False, "fast_open_qlen": 20},
        "mysql": {"enabled": False},
    }


def _client_config(port, server_port):
    return {
        "run_type": "client", "local_addr": "127.0.0.1", "local_port": port,
        "remote_addr": "127.0.0.1", "remote_port": server_port, "password": [PASSWORD], "log_level": 2,
        "ssl": {"verify": True, "verify_hostname": True, "cert": "", "sni": "localhost", "alpn": ["http/1.1"]},
        "tcp": {"no_delay": True, "keep_alive": True, "reuse_port": False, "fast_open": False, "fast_open_qlen": 20},
    }


def rows(ctx):
    trojan = shutil.which("trojan")
    if trojan is None:
        raise BenchError("trojan is missing: install Debian's trojan package (scripts/install-deps.sh)")
    work = ctx.directory("trojan")
    ca, empty, cert, key = _make_pki(work)
    _, sink_port = ctx.start_sink()
    size = "%g GiB" % (ctx.stream_bytes / GIB) if ctx.stream_bytes >= GIB else "%d MiB" % (ctx.stream_bytes >> 20)

    out = []
    with _trust_only(ca, empty):
        server_port = free_port()
        (work / "server.json").write_text(json.dumps(_server_config(server_port, sink_port, cert, key)))
        server = ctx.start([trojan, "-c", work / "server.json"], "trojan-server", server_port)
        client_port = free_port()
        (work / "client.json").write_text(json.dumps(_client_config(client_port, server_port)))
        client = ctx.start([trojan, "-c", work / "client.json"], "trojan-client", client_port)
        name = "bench-trojan"
        entry = {"name": name, "type": "trojan", "server": "localhost", "port": server_port,
                 "trojan": {"password": PASSWORD}}
        headless, socks = ctx.start_headless([entry], running_index=0,
                                             expect_in_log="Proxy: %s trojan localhost:%d" % (name, server_port))
        for direction, what in (("up", "upload"), ("down", "download")):
            reference = ctx.stream(sink_port, direction, socks=client_port)
            subject = ctx.stream(sink_port, direction, socks=socks)
            out.append(Row("one %s %s through the trojan server" % (size, what), "MiB/s", "trojan client", reference,
                           "headless", subject, aim=AIM))
        for proc in (headless, client, server):
            ctx.stop(proc)
    return out
