#!/usr/bin/env python3
"""A loopback HTTP(S) server for the web API tests.

usage: web_stub.py LOG_FILE [CERT KEY]

Listens on 127.0.0.1 at a free port and prints "listening PORT". Every request is
appended to LOG_FILE as one JSON line (path, headers, body, the decoded form). The
first path segment picks the answer, so a base URL of https://127.0.0.1:PORT/MODE/
gives the same answer to every method.
"""
import email.parser
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

LOG = sys.argv[1]
log_lock = threading.Lock()

BODIES = {
    "ok": (200, "application/json", b'{"success": true, "servers": [{"jid": "a@b/c"}, 7]}'),
    "err3": (200, "application/json", b'{"success": false, "err_code": 3}'),
    "errnocode": (200, "application/json", b'{"success": false}'),
    "successstring": (200, "application/json", b'{"success": "false", "err_code": 5}'),
    "hugecode": (200, "application/json", b'{"success": false, "err_code": 1e300}'),
    "empty": (200, "application/json", b""),
    "blank": (200, "application/json", b"  \t  "),
    "blanklines": (200, "application/json", b" \n\r\n  \n"),
    "array": (200, "application/json", b'[{"success": true}]'),
    "notutf8": (200, "application/json", b'{"success": true, "x": "\xff\xfe"}'),
    "html": (500, "text/html", b"<html><body><h1>500 Internal Server Error</h1></body></html>"),
    "html404": (404, "text/html", b"<html><body>Not Found</body></html>"),
    "poll": (200, "text/plain", b"ok"),
}


def record(handler, body):
    entry = {
        "method": handler.command,
        "path": handler.path,
        "headers": {k.lower(): v for k, v in handler.headers.items()},
        "body": body.decode("utf-8", "replace"),
    }
    ctype = handler.headers.get("Content-Type", "")
    if ctype.startswith("application/x-www-form-urlencoded"):
        form = urllib.parse.parse_qs(body.decode("ascii", "replace"), keep_blank_values=True, strict_parsing=False)
        entry["form"] = {k: v[0] for k, v in form.items()}
    elif ctype.startswith("multipart/form-data"):
        msg = email.parser.BytesParser().parsebytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
        parts = {}
        for part in msg.get_payload():
            name = part.get_param("name", header="content-disposition")
            parts[name] = {
                "filename": part.get_filename(),
                "type": part.get_content_type(),
                "data": part.get_payload(decode=True).decode("utf-8", "replace"),
            }
        entry["parts"] = parts
    with log_lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        record(self, body)
        mode = self.path.strip("/").split("/")[0]
        try:
            if mode in BODIES:
                status, ctype, data = BODIES[mode]
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            elif mode == "huge":
                # 50 MB announced and sent.
                size = 50 * 1000 * 1000
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.stream(size)
            elif mode == "hugeunannounced":
                # 50 MB with no length: the end is the connection's close.
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Connection", "close")
                self.end_headers()
                self.stream(50 * 1000 * 1000)
            elif mode == "endless":
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Connection", "close")
                self.end_headers()
                self.stream(None)
            elif mode in ("stall", "hold"):
                # stall: a start, then nothing until the client gives up.
                # hold: the answer waits until the file named by the next segment appears.
                if mode == "stall":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "100")
                    self.end_headers()
                    self.wfile.write(b'{"succ')
                    self.wfile.flush()
                    self.connection.settimeout(None)
                    self.connection.recv(1)  # returns when the client closes
                    return
                release = urllib.parse.unquote(self.path.strip("/").split("/")[1])
                while not os.path.exists(release):
                    time.sleep(0.02)
                data = BODIES["ok"][2]
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            else:
                self.send_error(404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def stream(self, size):
        chunk = b" " * 65536
        sent = 0
        while size is None or sent < size:
            n = len(chunk) if size is None else min(len(chunk), size - sent)
            self.wfile.write(chunk[:n])
            sent += n


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) >= 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("listening %d" % server.server_address[1], flush=True)
server.serve_forever()
