#!/usr/bin/env python3
"""Makes a file set of many tiny files, for measuring what each manifest entry costs.

    make-entries.py DIR COUNT DIRECTORIES VERSION

Writes DIR/site/VERSION/lib/plugins/group-NNN/file-NNNNN.dat: COUNT files of 1 to 16 random
bytes, spread over DIRECTORIES directories so that each entry's name is as long as a real
one; DIR/site/version.xml listing them for VERSION; DIR/names.txt (one relative name a line)
and DIR/files.md5 (md5sum's check format, relative names). The same COUNT and DIRECTORIES
always give the same names and sizes, so that two sets differ only in their number of
entries; the bytes themselves are random.
"""
import hashlib
import os
import random
import sys


def main():
    out, count, directories, version = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                        sys.argv[4])
    if count < 1 or directories < 1:
        sys.exit("make-entries.py: COUNT and DIRECTORIES must be at least 1")
    site = os.path.join(out, "site")
    sizes = random.Random(count)
    names, sums, entries = [], [], []
    made = set()
    for i in range(count):
        # Neighbouring entries land in different directories, as in a real listing sorted by
        # something other than the path.
        name = "lib/plugins/group-%03d/file-%05d.dat" % (i % directories, i)
        path = os.path.join(site, version, name)
        folder = os.path.dirname(path)
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
        data = os.urandom(sizes.randint(1, 16))
        with open(path, "wb") as f:
            f.write(data)
        digest = hashlib.md5(data).hexdigest()
        names.append(name)
        sums.append("%s  %s\n" % (digest, name))
        entries.append('<File name="%s" hash="%s" size="%d"/>' % (name, digest, len(data)))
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
