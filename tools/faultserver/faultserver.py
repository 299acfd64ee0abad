#!/usr/bin/env python3
"""A small HTTP/1.1 server for tests that misbehaves on purpose.

It listens on 127.0.0.1 only (port 0 picks a free one) and prints "PORT <n>" on
its first line of standard output once it accepts connections. Everything is
scripted at run time over HTTP on the same port, under /_fault/ (these control
requests are not recorded):

  POST /_fault/route     JSON rule (below) for one path; replaces an earlier one
  POST /_fault/reset     forget every rule, recorded request and counter
  GET  /_fault/requests  JSON list of the requests received so far, in order:
                         {"conn": n, "index": k, "method": "GET", "target": "/a?b",
                          "path": "/a", "headers": [["Range", "bytes=5-"], ...]}
                         conn numbers the connection, index counts the requests
                         made to that path (1 for the first)

A rule ("path" plus any of these fields) decides the answer to requests for its
path (the query is ignored when matching). Paths without a rule get a 404.

  status         status code (default 200, or 206 for a served range)
  body           body text | body_file: path of a file to stream | body_b64
  headers        extra header fields: [["Name", "value"], ...]
  ranges         honour "Range: bytes=N-[M]" (default true): 206 with Content-Range,
                 or 416 when N is at or beyond the end; false answers 200 with the
                 whole body to a ranged request
  content_range_416  Content-Range of a 416 (default "bytes */SIZE"); null: none
  length         "fixed" (Content-Length, default), "close" (no Content-Length,
                 the connection's close ends the body) or "chunked"
  content_length announced length, when it must differ from what is sent
  chunk_size     bytes per chunk in chunked mode (default 8192)
  cut_after      send this many body bytes, then close the connection (chunked:
                 without the last chunk)
  stall_after    send this many body bytes, then send nothing more until the client
                 goes away (or stall_seconds, default 30, pass)
  stall_header   read the request, then answer nothing (as stall_after)
  throttle       {"bytes": n, "interval_ms": t}: a slow body, n bytes every t ms
  auth           {"user": u, "password": p}: basic authentication required, else 401
  close          close the connection after the answer
  raw            send this text as the whole answer, then close
  responses      list of rules merged over this one for the 1st, 2nd, ... request
                 to the path; the last one also serves every later request
  relay          "HOST:PORT": pass the request on to that server (its own
                 answer, byte for byte, then close); cut_after counts the
                 body bytes passed back
  refuse_after_cut  seconds: after a cut, stop listening for that long, so that
                 every new connection is refused (a network drop)

Connections are kept alive unless the client asks otherwise, so tests can see
whether a client reuses one. Stops on SIGTERM or SIGINT.
"""

import argparse
import base64
import json
import os
import select
import signal
import socket
import socketserver
import sys
import threading
import time

CONTROL = "/_fault/"
REASONS = {
    200: "OK", 206: "Partial Content", 301: "Moved Permanently", 302: "Found",
    303: "See Other", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
    416: "Range Not Satisfiable", 500: "Internal Server Error", 503: "Service Unavailable",
}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}
        self.counts = {}
        self.requests = []
        self.next_conn = 0
        self.stopping = threading.Event()
        self.pause = None  # seconds without listening, asked for by a cut

    def connection_id(self):
        with self.lock:
            self.next_conn += 1
            return self.next_conn


STATE = State()


class Body:
    """The bytes of a body, from memory or streamed from a file."""

    def __init__(self, rule):
        self.path = rule.get("body_file")
        if self.path:
            self.size = os.path.getsize(self.path)
            self.data = None
        else:
            if "body_b64" in rule:
                self.data = base64.b64decode(rule["body_b64"])
            else:
                self.data = rule.get("body", "").encode("utf-8")
            self.size = len(self.data)

    def pieces(self, start, end, piece=65536):
        if self.data is not None:
            pos = start
            while pos < end:
                yield self.data[pos:min(end, pos + piece)]
                pos += piece
            return
        with open(self.path, "rb") as f:
            f.seek(start)
            left = end - start
            while left > 0:
                chunk = f.read(min(piece, left))
                if not chunk:
                    return
                left -= len(chunk)
                yield chunk


class ConnectionClosed(Exception):
    pass


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.conn = STATE.connection_id()
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.request.makefile("rb")

    def finish(self):
        try:
            self.reader.close()
        except OSError:
            pass

    def handle(self):
        try:
            while not STATE.stopping.is_set():
                if not self.handle_one():
                    break
        except (ConnectionClosed, OSError):
            pass

    # -- request ---------------------------------------------------------------

    def read_request(self):
        line = self.reader.readline(65537)
        if not line:
            return None
        line = line.decode("latin-1").rstrip("\r\n")
        parts = line.split(" ")
        if len(parts) != 3:
            raise ConnectionClosed()
        method, target, version = parts
        headers = []
        while True:
            h = self.reader.readline(65537)
            if not h:
                raise ConnectionClosed()
            h = h.decode("latin-1").rstrip("\r\n")
            if not h:
                break
            name, _, value = h.partition(":")
            headers.append([name.strip(), value.strip()])
        body = b""
        length = header(headers, "Content-Length")
        if length:
            body = self.reader.read(int(length))
        return method, target, version, headers, body

    def handle_one(self):
        req = self.read_request()
        if req is None:
            return False
        method, target, version, headers, body = req
        path = target.split("?", 1)[0]
        keep = version == "HTTP/1.1" and (header(headers, "Connection") or "").lower() != "close"

        if path.startswith(CONTROL):
            return self.control(method, path[len(CONTROL):], body) and keep

        with STATE.lock:
            index = STATE.counts.get(path, 0) + 1
            STATE.counts[path] = index
            STATE.requests.append({"conn": self.conn, "index": index, "method": method,
                                   "target": target, "path": path, "headers": headers})
            base = STATE.routes.get(path)
        if base is None:
            self.send_simple(404, "not found\n", keep)
            return keep
        rule = dict(base)
        responses = base.get("responses")
        if responses:
            rule.update(responses[min(index, len(responses)) - 1])
        if "relay" in rule:
            return self.relay(rule, method, target, headers)
        return self.serve(rule, method, headers, keep)

    # -- control ---------------------------------------------------------------

    def control(self, method, what, body):
        if method == "POST" and what == "route":
            rule = json.loads(body.decode("utf-8"))
            with STATE.lock:
                STATE.routes[rule["path"]] = rule
            self.send_simple(200, "ok\n", True)
        elif method == "POST" and what == "reset":
            with STATE.lock:
                STATE.routes.clear()
                STATE.counts.clear()
                STATE.requests.clear()
            self.send_simple(200, "ok\n", True)
        elif method == "GET" and what == "requests":
            with STATE.lock:
                text = json.dumps(STATE.requests)
            self.send_simple(200, text, True, "application/json")
        else:
            self.send_simple(404, "unknown control request\n", True)
        return True

    # -- answers ---------------------------------------------------------------

    def send(self, data):
        self.request.sendall(data)

    def send_head(self, status, fields, reason=None):
        lines = ["HTTP/1.1 %d %s" % (status, reason or REASONS.get(status, "Status"))]
        lines += ["%s: %s" % (k, v) for k, v in fields]
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def send_simple(self, status, text, keep, ctype="text/plain"):
        data = text.encode("utf-8")
        fields = [["Content-Type", ctype], ["Content-Length", str(len(data))]]
        if not keep:
            fields.append(["Connection", "close"])
        self.send_head(status, fields)
        self.send(data)

    def stall(self, rule):
        # Hold the connection without sending; end when the client goes away.
        self.request.settimeout(float(rule.get("stall_seconds", 30)))
        try:
            while not STATE.stopping.is_set():
                if not self.request.recv(65536):
                    break
        except OSError:
            pass
        raise ConnectionClosed()

    def cut(self, rule):
        if "refuse_after_cut" in rule:
            with STATE.lock:
                STATE.pause = float(rule["refuse_after_cut"])
        self.request.shutdown(socket.SHUT_RDWR)
        raise ConnectionClosed()

    def relay(self, rule, method, target, headers):
        host, _, port = rule["relay"].rpartition(":")
        lines = ["%s %s HTTP/1.1" % (method, target)]
        lines += ["%s: %s" % (k, v) for k, v in headers if k.lower() not in ("connection", "keep-alive")]
        lines.append("Connection: close")
        limit = int(rule["cut_after"]) if "cut_after" in rule else None
        with socket.create_connection((host.strip("[]"), int(port)), timeout=30) as up:
            up.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
            head = b""
            sent = None  # body bytes passed back, once the header has gone
            while True:
                data = up.recv(65536)
                if not data:
                    break
                if sent is None:
                    head += data
                    end = head.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    self.send(head[:end + 4])
                    data = head[end + 4:]
                    sent = 0
                if limit is not None and sent + len(data) > limit:
                    data = data[:limit - sent]
                if data:
                    self.send(data)
                    sent += len(data)
                if limit is not None and sent >= limit:
                    self.cut(rule)
        raise ConnectionClosed()

    def serve(self, rule, method, headers, keep):
        if "raw" in rule:
            self.send(rule["raw"].encode("latin-1"))
            raise ConnectionClosed()
        if rule.get("stall_header"):
            self.stall(rule)

        if "auth" in rule:
            expected = "Basic " + base64.b64encode(
                ("%s:%s" % (rule["auth"]["user"], rule["auth"]["password"])).encode("utf-8")).decode("ascii")
            if header(headers, "Authorization") != expected:
                self.send_simple(401, "authentication required\n", keep)
                return keep

        if rule.get("close"):
            keep = False
        body = Body(rule)
        start, end = 0, body.size
        status = int(rule.get("status", 200))
        fields = [[k, v] for k, v in rule.get("headers", [])]

        wanted = header(headers, "Range")
        if wanted and rule.get("ranges", True) and "status" not in rule:
            first, last = parse_range(wanted)
            if first is not None:
                if first >= body.size:
                    content_range = rule.get("content_range_416", "bytes */%d" % body.size)
                    text = "<html><head><title>416</title></head><body>Range Not Satisfiable</body></html>\n"
                    out = [["Content-Type", "text/html"], ["Content-Length", str(len(text))]]
                    if content_range is not None:
                        out.append(["Content-Range", content_range])
                    if not keep:
                        out.append(["Connection", "close"])
                    self.send_head(416, out)
                    self.send(text.encode("latin-1"))
                    return keep
                start = first
                end = body.size if last is None else min(last + 1, body.size)
                status = 206
                fields.append(["Content-Range", "bytes %d-%d/%d" % (start, end - 1, body.size)])

        mode = rule.get("length", "fixed")
        if mode == "fixed":
            fields.append(["Content-Length", str(rule.get("content_length", end - start))])
        elif mode == "chunked":
            fields.append(["Transfer-Encoding", "chunked"])
        else:
            keep = False
        if not keep:
            fields.append(["Connection", "close"])
        if not any(k.lower() == "content-type" for k, _ in fields):
            fields.append(["Content-Type", "application/octet-stream"])
        self.send_head(status, fields, rule.get("reason"))
        if method == "HEAD":
            return keep

        limit = None
        for key in ("cut_after", "stall_after"):
            if key in rule:
                limit = int(rule[key])
        throttle = rule.get("throttle")
        piece = int(throttle["bytes"]) if throttle else 65536
        chunk_size = int(rule.get("chunk_size", 8192)) if mode == "chunked" else piece
        sent = 0
        for data in body.pieces(start, end, min(piece, chunk_size)):
            if limit is not None and sent + len(data) > limit:
                data = data[:limit - sent]
            if data:
                if mode == "chunked":
                    self.send(b"%x\r\n" % len(data) + data + b"\r\n")
                else:
                    self.send(data)
                sent += len(data)
            if limit is not None and sent >= limit:
                break
            if throttle:
                if STATE.stopping.wait(int(throttle["interval_ms"]) / 1000.0):
                    raise ConnectionClosed()
        if "cut_after" in rule:
            self.cut(rule)
        if "stall_after" in rule:
            self.stall(rule)
        if mode == "chunked":
            self.send(b"0\r\n\r\n")
        return keep


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def parse_range(text):
    text = text.strip()
    if not text.startswith("bytes="):
        return None, None
    first, _, last = text[len("bytes="):].partition("-")
    try:
        return int(first), (int(last) if last.strip() else None)
    except ValueError:
        return None, None


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(server, address):
    # Our own accept loop, so that the listening socket can go away for a while.
    while not STATE.stopping.is_set():
        with STATE.lock:
            pause, STATE.pause = STATE.pause, None
        if pause:
            server.socket.close()
            STATE.stopping.wait(pause)
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(address)
            listener.listen(64)
            server.socket = listener
            continue
        ready, _, _ = select.select([server.socket], [], [], 0.05)
        if not ready:
            continue
        try:
            request, client = server.socket.accept()
        except OSError:
            continue
        server.process_request(request, client)


def main():
    parser = argparse.ArgumentParser(description="fault-injecting HTTP server for tests")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)

    def stop(*_):
        STATE.stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    address = server.server_address
    sys.stdout.write("PORT %d\n" % address[1])
    sys.stdout.flush()
    serve(server, address)
    server.server_close()


if __name__ == "__main__":
    main()
