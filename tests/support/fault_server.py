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
"""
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
PRINT_LOCK = threading.Lock()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    line = data.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    return parts[1] if len(parts) > 1 else "/"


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


def serve_file(conn, scope, fault, rest, request):
    # The request names a file under ROOT; nothing outside it is ever read.
    rest = urllib.parse.unquote(rest.split("?", 1)[0])
    path = os.path.realpath(os.path.join(ROOT, rest))
    if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
        not_found(conn)
        return
    with open(path, "rb") as f:
        body = f.read()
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
        path = read_request(conn)
        if path is None:
            return
        parts = path.split("/", 3)
        if ROOT is not None and len(parts) == 4 and parts[1] in ("all", "bad") \
                and parts[2] in FAULTS:
            serve_file(conn, parts[1], parts[2], parts[3], path)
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
