#!/usr/bin/env python3
"""Writes documents of about 8 MiB (the manifest's limit; 1 MiB for the settings file, which is
read only up to that) in the shapes that cost the readers the most memory per
byte, one file per shape, into the folder given as the only argument:
  manifest-<shape>.json, state-<shape>/.zelka-state.json, settings-<shape>/Library/...
Each file name says what it holds; see bench/README.md for the figures."""
import itertools
import os
import string
import sys

SIZE = 8 * 1024 * 1024
DIGEST = "ab" * 32


def keys(width):
    """Distinct keys of lower-case letters and digits, `width` characters each."""
    alphabet = string.ascii_lowercase + string.digits
    for t in itertools.product(alphabet, repeat=width):
        yield "".join(t)


def repeat(head, item, tail, sep=",", size=SIZE):
    """head + item(0) + sep + item(1) ... + tail, as long as it stays within size bytes."""
    parts = [head]
    total = len(head) + len(tail)
    i = 0
    while True:
        s = item(i)
        extra = len(s) + (len(sep) if i else 0)
        if total + extra > size:
            break
        if i:
            parts.append(sep)
        parts.append(s)
        total += extra
        i += 1
    parts.append(tail)
    return "".join(parts)


def manifest_docs():
    k4 = list(itertools.islice(keys(4), SIZE // 8))
    yield "empty-entries", repeat('{"files":[', lambda i: "{}", "]}")
    yield "null-entries", repeat('{"files":[', lambda i: "null", "]}")
    yield "url-only-entries", repeat('{"files":[', lambda i: '{"url":"u"}', "]}")
    yield "empty-args", repeat('{"format":1,"version":"1","client":{"args":[', lambda i: '""', "]}}")
    yield "exe-short-keys", repeat('{"format":1,"version":"1","client":{"exe":{',
                                   lambda i: '"%s":"a"' % k4[i], "}}}")
    yield "builds-empty", repeat('{"format":1,"version":"1","launcher":{"builds":{',
                                 lambda i: '"%s":{}' % k4[i], "}}}")
    yield "builds-valid", repeat('{"format":1,"version":"1","launcher":{"builds":{',
                                 lambda i: '"%s":{"sha256":"%s","url":"u"}' % (k4[i], DIGEST),
                                 "}}}")
    yield "valid-entries", repeat('{"format":1,"version":"1","files":[',
                                  lambda i: '{"path":"%s","sha256":"%s","url":"u"}' % (k4[i], DIGEST),
                                  "]}")
    yield "realistic-entries", repeat(
        '{"format":1,"version":"1","files":[',
        lambda i: ('{"path":"data/folder%03d/file-%06d.bin","platform":"all","size":%d,'
                   '"sha256":"%s","url":"files/%s/file-%06d.bin"}' % (i % 200, i, i * 37, DIGEST,
                                                                       DIGEST, i)),
        "]}")
    yield "long-string", '{"version":"' + "a" * (SIZE - 14) + '"}'
    yield "escaped-string", '{"version":"' + "\\u00e9" * ((SIZE - 14) // 6) + '"}'


def state_docs():
    k4 = list(itertools.islice(keys(4), SIZE // 8))
    yield "scalar-entries", repeat('{"files":{', lambda i: '"%s":0' % k4[i], "}}")
    yield "empty-entries", repeat('{"files":{', lambda i: '"%s":{}' % k4[i], "}}")
    yield "smallest-kept-entries", repeat('{"files":{', lambda i: '"%s":{"size":1}' % k4[i], "}}")
    yield "full-entries", repeat(
        '{"version":"1","files":{',
        lambda i: '"%s":{"size":1,"mtime":1700000000123456789,"sha256":"%s"}' % (k4[i], DIGEST),
        "}}")


def settings_docs():
    # The settings file is read only up to 1 MiB.
    size = 1024 * 1024
    yield "long-folder", '{"uo_dir":"' + "a" * (size - 13) + '"}'
    yield "many-members", repeat("{", lambda i: '"uo_dir":"abc"', "}", size=size)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, doc in manifest_docs():
        with open(os.path.join(out, "manifest-%s.json" % name), "w") as f:
            f.write(doc)
    for name, doc in state_docs():
        folder = os.path.join(out, "state-" + name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, ".zelka-state.json"), "w") as f:
            f.write(doc)
    for name, doc in settings_docs():
        folder = os.path.join(out, "settings-" + name, "Library", "Application Support",
                              "zelka-launcher")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.json"), "w") as f:
            f.write(doc)


if __name__ == "__main__":
    main()
