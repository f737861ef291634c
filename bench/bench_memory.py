"""Resident memory of quillmere-headless holding 1,000 idle connections
through the direct relay, against the same process with none."""

import resource
import socket
import time

from benchlib import BenchError, Row

CONNECTIONS = 1000


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return float(line.split()[1])
    raise BenchError("no VmRSS for pid %d" % pid)


def socks_connect(socks_port, target_port):
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=5)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise BenchError("no method reply")
    name = b"localhost"
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + target_port.to_bytes(2, "big"))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise BenchError("connection closed during the request")
        reply += chunk
    return s


def rows(ctx):
    # Client and listener each need a descriptor per connection, and the
    # listener one more per upstream socket; children inherit the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * CONNECTIONS + 256)), hard))

    # A target that never accepts: the kernel completes each connect into its
    # backlog, and the relay then waits with both reads pending.
    target = socket.socket()
    target.bind(("127.0.0.1", 0))
    target.listen(4096)
    target_port = target.getsockname()[1]

    proc, socks = ctx.start_headless([{"name": "bench-memory", "type": "direct"}], running_index=0)
    pid = proc.popen.pid
    time.sleep(0.3)
    before = resident_kib(pid)
    clients = []
    try:
        started = time.monotonic()
        for _ in range(CONNECTIONS):
            clients.append(socks_connect(socks, target_port))
        # Let the relay finish its upstream connects; the idle time-out is 5 s.
        time.sleep(0.5)
        if time.monotonic() - started > 4.0:
            raise BenchError("opening the connections took too long to stay within the idle time-out")
        during = resident_kib(pid)
    finally:
        for s in clients:
            s.close()
        target.close()
    per_connection = (during - before) / CONNECTIONS
    return [Row("resident memory, %d idle direct connections" % CONNECTIONS, "KiB", "no connections", before,
                "%d idle" % CONNECTIONS, during, note="%.1f KiB per connection" % per_connection)]
