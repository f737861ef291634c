#!/usr/bin/env python3
"""Loopback HTTP target for the integration tests.

usage: http_target.py PORT DIRECTORY

GET and HEAD serve the files under DIRECTORY (404 for anything else).
POST and PUT read the whole body (Content-Length or chunked) and answer
"<sha256 hex> <byte count>\n", so a test can check an upload arrived intact.
"""

import hashlib
import os
import shutil
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PIECE = 1 << 20


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, and 100-continue handled for us
    server_version = "QuillTestTarget/1"

    def _local_file(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
        root = self.server.root
        full = os.path.realpath(os.path.join(root, path))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        return full

    def _reply(self, code, data, with_body=True):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if with_body:
            self.wfile.write(data)

    def _serve(self, with_body):
        full = self._local_file()
        if full is None:
            self._reply(404, b"not found\n", with_body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(full)))
        self.end_headers()
        if with_body:
            with open(full, "rb") as f:
                shutil.copyfileobj(f, self.wfile, PIECE)

    def do_GET(self):
        self._serve(True)

    def do_HEAD(self):
        self._serve(False)

    def _read_exact(self, n, digest):
        while n > 0:
            piece = self.rfile.read(min(n, PIECE))
            if not piece:
                raise ValueError("body ended early")
            digest.update(piece)
            n -= len(piece)

    def _read_body(self):
        digest = hashlib.sha256()
        count = 0
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    raise ValueError("chunked body ended early")
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    break
                self._read_exact(size, digest)
                count += size
                self.rfile.readline(3)  # CRLF after the chunk
        else:
            count = int(self.headers.get("Content-Length", "0"))
            self._read_exact(count, digest)
        return digest.hexdigest(), count

    def do_POST(self):
        try:
            hexdigest, count = self._read_body()
        except ValueError as e:
            self.close_connection = True
            self._reply(400, ("bad body: %s\n" % e).encode())
            return
        self._reply(200, ("%s %d\n" % (hexdigest, count)).encode())

    do_PUT = do_POST


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that go away mid-transfer are routine in proxy tests.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    server.root = os.path.realpath(sys.argv[2])
    sys.stderr.write("serving %s on 127.0.0.1:%d\n" % (server.root, server.server_address[1]))
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
