#!/usr/bin/env python3
"""A small HTTP server for the transfer faults that nginx cannot produce on demand.

Listens on 127.0.0.1 on a free port and prints the port on its first line of output.
Paths: /stall, /reset, /truncated, /slow, /unframed, /chunked, /chunkcut, /endless (see
Servers.h). Ends on SIGTERM.

Given a directory as its argument it also serves the files under it, so that a whole update
site (version.xml and the version directories) can sit behind a fault:
  /all/<fault>/<path>   every request under it gets the fault, version.xml included
  /bad/<fault>/<path>   only files whose name starts with "bad" get it; version.xml and
                        every other file are served whole, so one update mixes both
Faults: reset (half the body, then a TCP reset), short (Content-Length of the whole file,
half the body, then a clean close), stall (half the body, then silence until the client
goes), whole (no fault), and for hostile servers:
  endless     no Content-Length; the file, then zero bytes without end until the client goes
              (at most ENDLESS_BYTES in all, so that a client that never stops still ends)
  close       no Content-Length; half the body, then a clean close
  closewhole  no Content-Length; the whole body, then a clean close
  chunked     chunked encoding, the whole body and its last chunk
  chunkcut    chunked encoding, half the body, then a clean close without the last chunk
  prefix      a complete response of half the body (its Content-Length says half)
Each endless body prints one line when it ends: "endless <path> cut <bytes>" when the client
went away, "endless <path> whole <bytes>" when the bound was reached.

For retries and resumption, files come with an ETag and a Last-Modified, and these faults
(N a number) answer "Range: bytes=<first>-" with 206 and its Content-Range when If-Range is
absent or names the file's ETag or date, unless the fault says otherwise:
  resetevery-N  every response stops with a TCP reset after N bytes of its body
  stallmid-N    a response to a request without Range sends half of the body, is silent for
                N seconds, then sends the rest
  retryafter-N  the first request of each path gets 503 with "Retry-After: N"; later ones are
                served whole
  norange       the first response of each path is reset after half of the body; Range is
                ignored (always 200 and the whole file)
  badrange      the same first response; a Range is answered with a 206 whose Content-Range
                (and bytes) start one byte later than asked
  etagchange    the same first response; every response has an ETag of its own, and a Range
                is answered with 206 whatever If-Range says
  cutat-N       every response stops with a TCP reset where the file's byte N would come:
                a client that continues gets nothing more, try after try
  ranges        no fault: the file, or the part a Range asks for
GET /log lists every file response served so far, one line each:
"<seconds, monotonic> <path> <Range header or -> <status> <body bytes sent>". A response of the
stall fault is listed when its silence begins, so that a client can be seen waiting on it.
"""
import email.utils
import itertools
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

ROOT = None
FAULTS = ("reset", "short", "stall", "whole", "endless", "close", "closewhole", "chunked",
          "chunkcut", "prefix")
ENDLESS_BYTES = 80 << 20  # beyond the 64 MiB a manifest may have
RANGE_FAULTS = ("resetevery", "stallmid", "retryafter", "norange", "badrange", "etagchange",
                "cutat", "ranges")
PRINT_LOCK = threading.Lock()
STATE_LOCK = threading.Lock()
SEEN = {}      # request path -> requests so far
LOG = []       # one line per file response
ETAGS = itertools.count(1)


def read_request(conn, headers_out=None):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    if headers_out is not None:
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers_out[name.strip().lower()] = value.strip()
    parts = lines[0].split(" ")
    return parts[1] if len(parts) > 1 else "/"


def split_fault(name):
    """("resetevery", 1024) for "resetevery-1024"; (name, None) for a fault without a number."""
    base, _, number = name.partition("-")
    if base in RANGE_FAULTS and (number.isdigit() or (number == "" and base in (
            "norange", "badrange", "etagchange", "ranges"))):
        return base, int(number) if number else None
    return name, None


def is_fault(name):
    base, number = split_fault(name)
    return name in FAULTS or (base in RANGE_FAULTS and (number is not None or name == base))


def record(path, range_header, status, sent):
    with STATE_LOCK:
        LOG.append("%.3f %s %s %d %d" % (time.monotonic(), path, range_header or "-", status,
                                         sent))


def client_gone(conn):
    """True when the client has closed its end (a send would still seem to succeed)."""
    conn.setblocking(False)
    try:
        return conn.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        conn.setblocking(True)


def send_limited(conn, data, limit):
    """Sends data, or only its first `limit` bytes followed by a TCP reset; the bytes sent."""
    if limit is not None and len(data) > limit:
        conn.sendall(data[:limit])
        time.sleep(0.05)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return limit
    conn.sendall(data)
    return len(data)


def range_fault(conn, fault, number, body, path, request, req_headers):
    stat = os.stat(path)
    etag = '"%x-%x"' % (stat.st_mtime_ns, len(body))
    modified = email.utils.formatdate(stat.st_mtime, usegmt=True)
    with STATE_LOCK:
        seen = SEEN.get(request, 0)
        SEEN[request] = seen + 1
    if fault == "etagchange":
        etag = '"change-%d"' % next(ETAGS)
    range_header = req_headers.get("range")
    if fault == "retryafter" and seen == 0:
        page = b"busy"
        conn.sendall(("HTTP/1.1 503 Service Unavailable\r\nRetry-After: %d\r\n"
                      "Content-Length: %d\r\nConnection: close\r\n\r\n"
                      % (number, len(page))).encode() + page)
        record(request, range_header, 503, 0)
        return
    first = 0
    if range_header and range_header.startswith("bytes=") and range_header.endswith("-") \
            and fault != "norange":
        if_range = req_headers.get("if-range")
        if fault == "etagchange" or if_range is None or if_range in (etag, modified):
            try:
                first = int(range_header[6:-1])
            except ValueError:
                first = 0
    if first >= len(body) and first > 0:
        conn.sendall(("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n" % len(body)).encode())
        record(request, range_header, 416, 0)
        return
    if fault == "badrange" and first > 0:
        first += 1
    part = body[first:]
    common = "ETag: %s\r\nLast-Modified: %s\r\nAccept-Ranges: bytes\r\n" % (etag, modified)
    if first > 0:
        head = ("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                % (first, len(body) - 1, len(body)))
        status = 206
    else:
        head = "HTTP/1.1 200 OK\r\n"
        status = 200
    head += common + ("Content-Type: application/octet-stream\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n" % len(part))
    conn.sendall(head.encode())
    limit = None
    if fault == "resetevery":
        limit = number
    elif fault == "cutat":
        limit = max(0, number - first)
    elif fault in ("norange", "badrange", "etagchange") and seen == 0:
        limit = len(part) // 2
    sent = 0
    try:
        if fault == "stallmid" and not range_header:
            half = len(part) // 2
            conn.sendall(part[:half])
            sent = half
            time.sleep(number)
            if client_gone(conn):
                return
            conn.sendall(part[half:])
            sent = len(part)
        else:
            sent = send_limited(conn, part, limit)
    finally:
        record(request, range_header, status, sent)


def headers(length):
    return ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % length).encode()


def unframed_headers():
    """Headers of a body that only the connection's close ends."""
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            b"Connection: close\r\n\r\n")


def chunked(conn, body, last):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
    for start in range(0, len(body), 1000):
        piece = body[start:start + 1000]
        conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
    if last:
        conn.sendall(b"0\r\n\r\n")


def endless(conn, path, body):
    sent = 0
    filler = b"\0" * 65536
    try:
        conn.sendall(unframed_headers() + body)
        sent = len(body)
        while sent < ENDLESS_BYTES:
            conn.sendall(filler)
            sent += len(filler)
        outcome = "whole"
    except OSError:
        outcome = "cut"
    with PRINT_LOCK:
        print("endless %s %s %d" % (path, outcome, sent), flush=True)


def not_found(conn):
    body = b"not found"
    conn.sendall(("HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n"
                  "Connection: close\r\n\r\n" % len(body)).encode() + body)


def serve_file(conn, scope, fault, rest, request, req_headers=None):
    # The request names a file under ROOT; nothing outside it is ever read.
    rest = urllib.parse.unquote(rest.split("?", 1)[0])
    path = os.path.realpath(os.path.join(ROOT, rest))
    if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
        not_found(conn)
        return
    with open(path, "rb") as f:
        body = f.read()
    base, number = split_fault(fault)
    if base in RANGE_FAULTS:
        if scope == "bad" and not os.path.basename(path).startswith("bad"):
            base, number = "resetevery", None
        range_fault(conn, base, number, body, path, request, req_headers or {})
        return
    if scope == "bad" and not os.path.basename(path).startswith("bad"):
        fault = "whole"
    half = len(body) // 2
    if fault == "whole":
        conn.sendall(headers(len(body)) + body)
    elif fault == "reset":
        conn.sendall(headers(len(body)) + body[:half])
        time.sleep(0.05)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif fault == "short":
        conn.sendall(headers(len(body)) + body[:half])
    elif fault == "stall":
        conn.sendall(headers(len(body)) + body[:half])
        record(request, (req_headers or {}).get("range"), 200, half)
        while conn.recv(4096):
            pass
    elif fault == "endless":
        endless(conn, request, body)
    elif fault == "close":
        conn.sendall(unframed_headers() + body[:half])
    elif fault == "closewhole":
        conn.sendall(unframed_headers() + body)
    elif fault == "chunked":
        chunked(conn, body, True)
    elif fault == "chunkcut":
        chunked(conn, body[:half], False)
    elif fault == "prefix":
        conn.sendall(headers(half) + body[:half])


def handle(conn):
    try:
        req_headers = {}
        path = read_request(conn, req_headers)
        if path is None:
            return
        parts = path.split("/", 3)
        if ROOT is not None and len(parts) == 4 and parts[1] in ("all", "bad") \
                and is_fault(parts[2]):
            serve_file(conn, parts[1], parts[2], parts[3], path, req_headers)
        elif path == "/log":
            with STATE_LOCK:
                text = "".join(line + "\n" for line in LOG).encode()
            conn.sendall(headers(len(text)) + text)
        elif path == "/stall":
            conn.sendall(headers(1000) + b"x" * 10)
            # Keep the connection open and silent until the client goes.
            while conn.recv(4096):
                pass
        elif path == "/reset":
            conn.sendall(headers(100000) + b"x" * 5000)
            time.sleep(0.05)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif path == "/truncated":
            conn.sendall(headers(1000) + b"x" * 500)
        elif path == "/unframed":
            conn.sendall(unframed_headers() + b"u" * 1000)
        elif path == "/chunked":
            chunked(conn, b"c" * 2500, True)
        elif path == "/chunkcut":
            chunked(conn, b"c" * 2500, False)
        elif path == "/endless":
            endless(conn, path, b"")
        elif path == "/slow":
            conn.sendall(headers(1000))
            for _ in range(5):
                time.sleep(0.05)
                conn.sendall(b"s" * 200)
        else:
            not_found(conn)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    global ROOT
    if len(sys.argv) > 1:
        ROOT = os.path.realpath(sys.argv[1])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
