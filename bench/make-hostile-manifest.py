#!/usr/bin/env python3
"""Writes a hostile version.xml of about SIZE bytes in one of several shapes.

    make-hostile-manifest.py SHAPE SIZE OUT

Every shape offers version 2.0 (MainVersion) to an installation at 1.0, so the updater reads
the whole list. The shapes are what a server may send to make the check costly:
  notes         the reference: one CDATA section of release notes fills the size
  others        elements of another name inside Files, <a/> after <a/>
  overbound     more File elements than the updater takes, <File/> after <File/>
  refused       the most entries the updater takes (1,000,000), each refused (a name with
                "..", long), the rest of the size in the notes
  valid         the most entries the updater takes, each a file to download, the rest in
                the notes
  deep          elements nested as deep as the size allows inside Files, then one entry
  attributes    one File element with as many attributes as fit
  patches       one File element with as many Patch children as fit
  removed       more Removed entries than the updater takes
  text          Files full of text and comments between two entries
"""
import sys

MAX_ENTRIES = 1000000  # kMaxListedEntries in src/core/Manifest.h


def main():
    shape, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    head = b"<?xml version='1.0' encoding='utf-8'?><Update><Setting><MainVersion>2.0</MainVersion></Setting>"
    tail = b"</Update>"
    entry = b"<File name='a.txt' hash='0123456789abcdef0123456789abcdef' size='1'/>"

    def files(body):
        return b"<Files>" + body + b"</Files>"

    def notes(room):
        room = max(room - len(b"<Log><![CDATA[]]></Log>"), 0)
        return b"<Log><![CDATA[" + b"n" * room + b"]]></Log>"

    room = size - len(head) - len(tail) - len(b"<Files></Files>")
    if shape == "notes":
        doc = head + files(entry) + notes(room - len(entry)) + tail
    elif shape == "others":
        doc = head + files(b"<a/>" * (room // 4)) + tail
    elif shape == "overbound":
        doc = head + files(b"<File/>" * (room // 7)) + tail
    elif shape in ("refused", "valid"):
        # As many as the size holds, up to the bound (a smaller size for a smoke run).
        if shape == "refused":
            count = min(MAX_ENTRIES, room // 58)
            items = b"".join(b"<File name='../%040d'/>" % i for i in range(count))
        else:
            # No hash: each is downloaded whatever the installation holds.
            count = min(MAX_ENTRIES, room // 36)
            items = b"".join(b"<File name='d%03d/%07d' size='1'/>" % (i % 1000, i)
                             for i in range(count))
        doc = head + files(items) + notes(room - len(items)) + tail
    elif shape == "deep":
        levels = (room - len(entry)) // 7
        doc = head + files(b"<a>" * levels + b"</a>" * levels + entry) + tail
    elif shape == "attributes":
        count = (room - 40) // 8
        attributes = b"".join(b" a%x=''" % (i % 4096) for i in range(count))
        # Repeated attribute names would be no well-formed XML to a strict parser; pugixml
        # takes them, and so would a hostile server's manifest.
        doc = head + files(b"<File name='a.txt'" + attributes + b"/>") + tail
    elif shape == "patches":
        doc = head + files(b"<File name='a.txt' size='1'>" + b"<Patch/>" * ((room - 40) // 8) +
                           b"</File>") + tail
    elif shape == "removed":
        removed = b"<Removed>" + b"<File/>" * ((room - len(entry) - 20) // 7) + b"</Removed>"
        doc = head + files(entry) + removed + tail
    elif shape == "text":
        doc = head + files(entry + b"x<!--c-->" * ((room - 2 * len(entry)) // 9) + entry) + tail
    else:
        sys.exit("unknown shape " + shape)
    with open(out, "wb") as f:
        f.write(doc)


if __name__ == "__main__":
    main()
