"""Writing a benchmark file set: the files of one version on the test site, the version.xml
that lists them, and the lists the benchmarks check the installation against. Shared by
make-set.py and make-entries.py."""
import hashlib
import os


def write_set(out, version, files):
    """files: (relative name, bytes) pairs. Writes out/site/VERSION/NAME for each, and
    out/site/version.xml listing them for VERSION; out/names.txt (one relative name a line) and
    out/files.md5 (md5sum's check format, relative names)."""
    site = os.path.join(out, "site")
    names, sums, entries = [], [], []
    made = set()
    for name, data in files:
        path = os.path.join(site, version, name)
        folder = os.path.dirname(path)
        if folder not in made:
            os.makedirs(folder, exist_ok=True)
            made.add(folder)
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
