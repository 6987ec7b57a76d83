#!/usr/bin/env python3
"""Makes a file set for the update benchmarks.

    make-set.py DIR COUNT SIZE VERSION

Writes DIR/site/VERSION/dNN/fNNNNN.bin (COUNT files of SIZE random bytes, a hundred to a
directory), DIR/site/version.xml listing them for VERSION, DIR/names.txt (one relative name a
line) and DIR/files.md5 (md5sum's check format, relative names).
"""
import os
import sys

from fileset import write_set


def main():
    out, count, size, version = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    write_set(out, version,
              (("d%02d/f%05d.bin" % (i // 100, i), os.urandom(size)) for i in range(count)))


if __name__ == "__main__":
    main()
