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
import os
import random
import sys

from fileset import write_set


def main():
    out, count, directories, version = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                        sys.argv[4])
    if count < 1 or directories < 1:
        sys.exit("make-entries.py: COUNT and DIRECTORIES must be at least 1")
    sizes = random.Random(count)
    # Neighbouring entries land in different directories, as in a real listing sorted by
    # something other than the path.
    write_set(out, version,
              (("lib/plugins/group-%03d/file-%05d.dat" % (i % directories, i),
                os.urandom(sizes.randint(1, 16))) for i in range(count)))


if __name__ == "__main__":
    main()
