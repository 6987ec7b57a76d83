#!/usr/bin/env python3
"""Serves a directory on 127.0.0.1 with Python's built-in HTTP server, optionally at a limited
rate so that the demo's progress page can be seen filling. Prints the port on its first line.

    demo-server.py DIR [--rate BYTES_PER_SECOND]
"""
import argparse
import functools
import http.server
import time


class ThrottledHandler(http.server.SimpleHTTPRequestHandler):
    rate = 0  # bytes per second; 0 = as fast as possible

    def copyfile(self, source, outputfile):
        if not self.rate:
            return super().copyfile(source, outputfile)
        chunk = max(4096, self.rate // 20)
        while True:
            data = source.read(chunk)
            if not data:
                break
            outputfile.write(data)
            time.sleep(len(data) / self.rate)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("directory")
    parser.add_argument("--rate", type=int, default=0)
    args = parser.parse_args()
    ThrottledHandler.rate = args.rate
    handler = functools.partial(ThrottledHandler, directory=args.directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
