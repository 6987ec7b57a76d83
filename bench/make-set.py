#!/usr/bin/env python3
"""Makes a file set for the update benchmarks.

    make-set.py DIR COUNT SIZE VERSION

Writes DIR/site/VERSION/dNN/fNNNNN.bin (COUNT files of SIZE random bytes, a hundred to a
directory), DIR/site/version.xml listing them for VERSION, DIR/names.txt (one relative name a
line) and DIR/files.md5 (md5sum's check format, relative names).
"""
import hashlib
import os
import sys


def main():
    out, count, size, version = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    site = os.path.join(out, "site")
    names, sums, entries = [], [], []
    for i in range(count):
        name = "d%02d/f%05d.bin" % (i // 100, i)
        path = os.path.join(site, version, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = os.urandom(size)
        with open(path, "wb") as f:
            f.write(data)
        digest = hashlib.md5(data).hexdigest()
        names.append(name)
        sums.append("%s  %s\n" % (digest, name))
        entries.append('<File name="%s" hash="%s" size="%d"/>' % (name, digest, size))
    with open(os.path.join(site, "version.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<Update><Setting><MainVersion>%s'
                '</MainVersion></Setting><Log>benchmark</Log><Files>\n%s\n</Files></Update>\n'
                % (version, "\n".join(entries)))
    with open(os.path.join(out, "names.txt"), "w") as f:
        f.write("".join(n + "\n" for n in names))
    with open(os.path.join(out, "files.md5"), "w") as f:
        f.write("".join(sums))


if __name__ == "__main__":
    main()
