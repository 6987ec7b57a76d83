#!/usr/bin/env python3
"""A small HTTP server for the transfer faults that nginx cannot produce on demand.

Listens on 127.0.0.1 on a free port and prints the port on its first line of output.
Paths: /stall, /reset, /truncated, /slow (see Servers.h). Ends on SIGTERM.
"""
import socket
import struct
import sys
import threading
import time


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


def handle(conn):
    try:
        path = read_request(conn)
        if path is None:
            return
        if path == "/stall":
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
        elif path == "/slow":
            conn.sendall(headers(1000))
            for _ in range(5):
                time.sleep(0.05)
                conn.sendall(b"s" * 200)
        else:
            body = b"not found"
            conn.sendall(("HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n"
                          "Connection: close\r\n\r\n" % len(body)).encode() + body)
    except OSError:
        pass
    finally:
        conn.close()


def main():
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
