"""Shared helpers of the loopback benchmarks (python3 standard library only).

A benchmark kind is a module with `rows(ctx)`, returning `Row`s; run_bench.py
lists the kinds. The helpers here start and stop processes, find free ports,
write a store file for the headless listener, and drive the C++ load tool
(bench/bench_tool.cpp), which does the SOCKS5 handshake itself.
"""

import dataclasses
import json
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
GIB = 1 << 30


@dataclasses.dataclass
class Row:
    name: str  # what is measured
    unit: str  # "MiB/s", "conn/s"
    reference_label: str  # what the subject is measured against ("straight", "ss-local", ...)
    reference: float
    subject_label: str
    subject: float
    aim: float = None  # the lowest subject/reference ratio aimed at, if any
    note: str = ""

    @property
    def ratio(self):
        return self.subject / self.reference if self.reference else float("nan")


class BenchError(RuntimeError):
    pass


def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc=None, timeout=10.0):
    """Waits until 127.0.0.1:port accepts, or raises (with the process's log)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise BenchError("%s exited early:\n%s" % (proc.name, proc.log()))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError("nothing listens on port %d after %.0f s%s" % (port, timeout, proc and "\n" + proc.log() or ""))


class Proc:
    """A child process in its own process group, its output in a log file."""

    def __init__(self, argv, log_path, name=None, env=None):
        self.name = name or Path(argv[0]).name
        self.log_path = Path(log_path)
        self._log = open(self.log_path, "wb")
        self.popen = subprocess.Popen(
            [str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            start_new_session=True, env=env)

    def poll(self):
        return self.popen.poll()

    def log(self):
        self._log.flush()
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, signal.SIGTERM)
                self.popen.wait(timeout=3)
            except subprocess.TimeoutExpired:
                os.killpg(self.popen.pid, signal.SIGKILL)
                self.popen.wait()
            except ProcessLookupError:
                pass
        self._log.close()


def _varint(n):
    if n < 0:
        n += 1 << 64  # int32/int64 negatives take ten bytes
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _field(number, value):
    """One protobuf field: int/bool as a varint, str/bytes as length-delimited."""
    if isinstance(value, bool) or isinstance(value, int):
        return _varint(number << 3) + _varint(int(value))
    if isinstance(value, str):
        value = value.encode()
    return _varint((number << 3) | 2) + _varint(len(value)) + value


def encode_app_config(proxies, running_index=None):
    """The bytes of an "AppConfig.bin" holding `proxies`, each a dict with the
    keys of AppConfig.Proxy (name, type, server, port, and a "shadowsocks"
    dict of password and cipher or a "trojan" dict of password, sni, alpn and
    skip_verify). With `running_index`, that entry is the running server."""
    sub_fields = {
        "shadowsocks": (5, {"password": 1, "cipher": 2}),
        "trojan": (6, {"password": 1, "sni": 2, "alpn": 3, "skip_verify": 4}),
    }
    proxy_list = b""
    for p in proxies:
        body = b""
        for key, number in (("name", 1), ("type", 2), ("server", 3), ("port", 4)):
            if key in p:
                body += _field(number, p[key])
        for key, (number, names) in sub_fields.items():
            if key in p:
                body += _field(number, b"".join(_field(names[k], v) for k, v in p[key].items()))
        proxy_list += _field(1, body)
    config = _field(1, proxy_list)
    if running_index is not None:
        config += _field(2, _field(4, running_index) + _field(5, True))
    return config


class Context:
    """What every benchmark kind gets: the programs, a scratch directory, the
    run's settings, and process start-up with clean-up at the end."""

    def __init__(self, bin_dir, stream_bytes=2 * GIB, seconds=3.0, concurrency=8, repeat=1):
        self.bin_dir = Path(bin_dir)
        self.tool = self.bin_dir / "quillmere-bench-tool"
        self.headless = self.bin_dir / "quillmere-headless"
        for program in (self.tool, self.headless):
            if not os.access(program, os.X_OK):
                raise BenchError("%s is missing: build the project first (cmake --build BUILD_DIR)" % program)
        self.stream_bytes = stream_bytes
        self.seconds = seconds
        self.concurrency = concurrency
        self.repeat = repeat
        self._scratch = tempfile.TemporaryDirectory(prefix="quillmere-bench-")
        self.work = Path(self._scratch.name)
        self._procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in reversed(self._procs):
            p.stop()
        self._scratch.cleanup()

    def start(self, argv, name, port=None, env=None):
        """Starts a process; with `port`, waits until it listens there."""
        proc = Proc(argv, self.work / (name + ".log"), name=name, env=env)
        self._procs.append(proc)
        if port is not None:
            try:
                wait_port(port, proc)
            except BenchError:
                proc.stop()
                raise
        return proc

    def stop(self, proc):
        proc.stop()
        if proc in self._procs:
            self._procs.remove(proc)

    def directory(self, name):
        path = self.work / name
        path.mkdir(parents=True, exist_ok=True)
        return path

    # ------------------------------------------------------------ the pieces

    def start_sink(self):
        """The load tool's server on a free port: sink, source and echo."""
        port = free_port()
        return self.start([self.tool, "server", "--port", port], "sink-%d" % port, port), port

    def start_copy_relay(self, to_port, buffer_size=8192):
        """The load tool's blocking copy relay in front of `to_port`."""
        port = free_port()
        return self.start([self.tool, "copy", "--port", port, "--to", to_port, "--buffer", buffer_size],
                          "copy-%d" % port, port), port

    def start_headless(self, proxies=(), running_index=None, log_level="warn", expect_in_log=None):
        """quillmere-headless with a store of `proxies` (direct when empty).
        With `expect_in_log`, first checks at info level that the store loads
        (the listener logs each entry as "Proxy: NAME TYPE SERVER:PORT")."""
        config = self.directory("config-%d" % len(self._procs))
        (config / "AppConfig.bin").write_bytes(encode_app_config(list(proxies), running_index))
        if expect_in_log:
            port = free_port()
            check = self.start([self.headless, config, port, "info"], "headless-check-%d" % port, port)
            log = check.log()
            self.stop(check)
            if expect_in_log not in log:
                raise BenchError("the headless listener did not load the store as expected:\n" + log)
        port = free_port()
        return self.start([self.headless, config, port, log_level], "headless-%d" % port, port), port

    def _tool(self, args, timeout):
        r = subprocess.run([str(a) for a in [self.tool] + args], capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise BenchError("quillmere-bench-tool %s failed: %s%s" % (" ".join(map(str, args)), r.stderr, r.stdout))
        return json.loads(r.stdout)

    def stream(self, port, direction, socks=None):
        """MiB/s of one transfer of `stream_bytes` to ("up") or from ("down")
        the sink on `port`, straight or through the SOCKS5 endpoint `socks`;
        the median of `repeat` runs."""
        args = ["stream", "--port", port, "--direction", direction, "--bytes", self.stream_bytes]
        if socks:
            args += ["--socks", socks]
        runs = [self._tool(args, timeout=600)["mib_per_s"] for _ in range(self.repeat)]
        return statistics.median(runs)

    def connrate(self, port, socks=None, payload=64):
        """Short connections per second against the sink's echo: connect (and
        the SOCKS5 handshake through `socks`), `payload` bytes each way, close;
        `concurrency` clients for `seconds`; the median of `repeat` runs."""
        args = ["connrate", "--port", port, "--seconds", self.seconds, "--concurrency", self.concurrency,
                "--payload", payload]
        if socks:
            args += ["--socks", socks]
        runs = [self._tool(args, timeout=self.seconds + 60)["per_second"] for _ in range(self.repeat)]
        return statistics.median(runs)
