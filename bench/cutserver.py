#!/usr/bin/env python3
"""A static file server on 127.0.0.1 that cuts every transfer after a number of body bytes.

  cutserver.py ROOT PORT STATS [CUT_BYTES]

Serves the files below ROOT over HTTP/1.1 the way nginx serves static files: ETag and
Last-Modified on every answer, "Range: bytes=N-" answered with 206 unless an If-Range names
something else, 416 past the end. With CUT_BYTES > 0, every response stops after that many
body bytes and its connection is reset (as a dropped mobile or Wi-Fi link does: what was still
in flight is lost), unless the rest of the body fits. After each response the total of body
bytes handed to the kernel so far is written to STATS. Ends on SIGTERM or SIGINT.
"""

import email.utils
import http.server
import os
import socket
import struct
import sys
import threading

ROOT, PORT, STATS = os.path.abspath(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
CUT = int(sys.argv[4]) if len(sys.argv) > 4 else 0
lock = threading.Lock()
sent_total = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global sent_total
        path = os.path.normpath(os.path.join(ROOT, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        st = os.stat(path)
        size = st.st_size
        etag = f'"{st.st_mtime_ns:x}-{size:x}"'
        modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        start = 0
        rng = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        if rng.startswith("bytes=") and rng.endswith("-") and if_range in (None, etag, modified):
            start = int(rng[6:-1])
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(size - start))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        self.wfile.flush()
        count = size - start
        cut = 0 < CUT < count
        if cut:
            count = CUT
        sent = 0
        with open(path, "rb") as f:
            try:
                sent = self.connection.sendfile(f, offset=start, count=count)
            except OSError:
                pass
        with lock:
            sent_total += sent
            with open(STATS, "w") as s:
                s.write(f"{sent_total}\n")
        if cut:
            # A reset, not an orderly close: bytes still in flight are lost.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


with open(STATS, "w") as s:
    s.write("0\n")
Server(("127.0.0.1", PORT), Handler).serve_forever()
