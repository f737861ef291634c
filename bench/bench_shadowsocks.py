"""The Shadowsocks outbound of quillmere-headless in front of ss-server, against
shadowsocks-libev's own client ss-local in front of the same ss-server, for
each AEAD cipher. ss-local is only the reference measured against."""

import shutil

from benchlib import GIB, BenchError, Row, free_port

AIM = 1.0  # not slower than the reference client
CIPHERS = ("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305")
PASSWORD = "bench-ss-password"


def _program(name):
    path = shutil.which(name)
    if path is None:
        raise BenchError("%s is missing: install shadowsocks-libev (scripts/install-deps.sh)" % name)
    return path


def rows(ctx):
    ss_server = _program("ss-server")
    ss_local = _program("ss-local")
    _, sink_port = ctx.start_sink()
    size = "%g GiB" % (ctx.stream_bytes / GIB) if ctx.stream_bytes >= GIB else "%d MiB" % (ctx.stream_bytes >> 20)

    out = []
    for cipher in CIPHERS:
        server_port = free_port()
        # -d 127.0.0.1: the server's own look-up of "localhost" stays on this machine.
        server = ctx.start([ss_server, "-s", "127.0.0.1", "-p", server_port, "-k", PASSWORD, "-m", cipher,
                            "-d", "127.0.0.1"], "ss-server-%s" % cipher, server_port)
        local_port = free_port()
        local = ctx.start([ss_local, "-s", "127.0.0.1", "-p", server_port, "-b", "127.0.0.1", "-l", local_port,
                           "-k", PASSWORD, "-m", cipher], "ss-local-%s" % cipher, local_port)
        name = "bench-ss-%s" % cipher
        entry = {"name": name, "type": "shadowsocks", "server": "127.0.0.1", "port": server_port,
                 "shadowsocks": {"password": PASSWORD, "cipher": cipher}}
        headless, socks = ctx.start_headless([entry], running_index=0,
                                             expect_in_log="Proxy: %s shadowsocks 127.0.0.1:%d" % (name, server_port))
        for direction, what in (("up", "upload"), ("down", "download")):
            reference = ctx.stream(sink_port, direction, socks=local_port)
            subject = ctx.stream(sink_port, direction, socks=socks)
            out.append(Row("one %s %s through ss-server, %s" % (size, what, cipher), "MiB/s", "ss-local", reference,
                           "headless", subject, aim=AIM))
        for proc in (headless, local, server):
            ctx.stop(proc)
    return out
