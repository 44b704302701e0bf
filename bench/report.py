#!/usr/bin/env python3
"""Prints the benchmark's table (Markdown) from the files bench/run leaves in its results folder.

  report.py RESULTS_DIR INSTALL_DIR

INSTALL_DIR is the install folder of the no-op run, to tell its files in the strace log.
"""

import datetime
import json
import os
import platform
import re
import subprocess
import sys

GIB = 1 << 30


def medians(path):
    with open(path) as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}


def fmt_time(s):
    return f"{s * 1000:.1f} ms" if s < 1 else f"{s:.2f} s"


def opened_installed_files(log, install_dir):
    """Paths under install_dir that the traced run opened, the launcher's own files aside."""
    prefix = install_dir.rstrip("/") + "/"
    paths = []
    with open(log) as f:
        for line in f:
            m = re.search(r'open(?:at2?)?\((?:[^,]*, )?"([^"]*)"', line)
            if not m or "= -1" in line:
                continue
            p = m.group(1)
            if p.startswith(prefix) and not os.path.basename(p).startswith(".zelka-"):
                paths.append(p)
    return paths


def syscall_counts(path):
    counts = {}
    with open(path) as f:
        for line in f:
            cols = line.split()
            if len(cols) >= 5 and cols[-1].isidentifier() and cols[3].isdigit():
                counts[cols[-1]] = int(cols[3])
    return counts


def rss_kib(path):
    with open(path) as f:
        return [int(line.split()[0]) for line in f if line.strip()]


def command_output(*args):
    try:
        out = subprocess.run(args, capture_output=True, text=True, check=False)
        return (out.stdout or out.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    return (f"{os.cpu_count()} cores ({model}), {mem_kib / (1 << 20):.0f} GiB RAM, "
            f"Linux {platform.release()}")


def median(values):
    v = sorted(values)
    n = len(v)
    return (v[n // 2] + v[(n - 1) // 2]) / 2


CHUNK_CASES = [  # release, what changed, most bytes on the line as a share of the file
    ("a", "(a) 1 % changed in 20 places", 0.03),
    ("b", "(b) 1 MiB inserted near the start", 0.05),
    ("c", "(c) entirely new content", 1.02),
    ("ten-new", "ten 100 MiB files, two changed", None),
]


def chunk_rows(res, rows, details):
    """Row 7 from chunks.runs, the chunked manifests and chunk-speed.json."""
    runs = {}  # (release, way, line) -> [(seconds, peak KiB, bytes or None)]
    with open(os.path.join(res, "chunks.runs")) as f:
        for line in f:
            rel, way, where, secs, kib, sent = line.split()
            runs.setdefault((rel, way, where), []).append(
                (float(secs), int(kib), None if sent == "-" else int(sent)))
    delay = open(os.path.join(res, "chunks.delay")).read().strip()
    rtt = f"{2 * int(delay)} ms round trip"
    rate_file = os.path.join(res, "chunks.rate")
    rate = float(open(rate_file).read().strip() or 0) if os.path.exists(rate_file) else 0
    if rate > 0:
        rtt += f" and {rate:g} Mbit/s"

    def manifest(rel):
        with open(os.path.join(res, f"chunks-{rel}.manifest.json")) as f:
            files = json.load(f)["files"]
        return sum(e["size"] for e in files), sum(e.get("chunks", {}).get("size", 0)
                                                  for e in files), files

    def sent(rel, way, where):
        return max(r[2] for r in runs[(rel, way, where)])

    for rel, what, share in CHUNK_CASES:
        if not all((rel, way, where) in runs for way in ("chunked", "whole")
                   for where in ("pass", "latency")):
            continue
        size, index, _ = manifest(rel)
        c = {w: sent(rel, "chunked", w) for w in ("pass", "latency")}
        wh = {w: sent(rel, "whole", w) for w in ("pass", "latency")}
        worst = max(c.values())
        measured = (f"chunked {c['pass']:,} / whole {wh['pass']:,} on loopback; "
                    f"{c['latency']:,} / {wh['latency']:,} at {rtt}")
        if share is None:
            rows.append((f"7. {what}: bytes on the line", measured,
                         f"{worst / size:.1%} of the files ({size >> 20} MiB)", "", None))
        else:
            limit = share * size + (index if share < 1 else 0)
            target = f"<= {share:.0%} of the file" + (" + index" if share < 1 else "")
            rows.append((f"7. {what}: bytes on the line (both ways, TLS included)", measured,
                         f"{worst / size:.2%} of the file", target, worst <= limit))
        for where in ("loopback", "latency", "pass"):
            for way in ("chunked", "whole"):
                r = runs.get((rel, way, where))
                if r:
                    details.append((what, way, where, r))

    lat = runs.get(("a", "chunked", "latency")), runs.get(("a", "whole", "latency"))
    if all(lat):
        c, w = (median([r[0] for r in x]) for x in lat)
        rows.append((f"7. (a) update time at {rtt}: chunked / whole",
                     f"{fmt_time(c)} / {fmt_time(w)}",
                     f"{c / w:.2f}x", "<= 0.33x", c <= w / 3))

    ratios = {}  # one per index: releases share the indexes of the files they share
    for rel in ("old", "a", "b", "c", "ten-old", "ten-new"):
        if os.path.exists(os.path.join(res, f"chunks-{rel}.manifest.json")):
            for e in manifest(rel)[2]:
                if "chunks" in e:
                    ratios[e["chunks"]["sha256"]] = (e["chunks"]["size"] / e["size"],
                                                     e["chunks"]["size"], e["size"])
    if ratios:
        worst, index, size = max(ratios.values())
        rows.append(("7. chunk index / its file (largest share)", f"{index:,} / {size:,} bytes",
                     f"{worst:.3%} ({len(ratios)} indexes)", "<= 0.1%", worst <= 0.001))

    if os.path.exists(os.path.join(res, "chunk-speed.json")):
        t = medians(os.path.join(res, "chunk-speed.json"))
        c, o = t["chunk-speed"], t["openssl-sha256"]
        rows.append(("7. chunking + hashing 1 GiB / openssl dgst -sha256",
                     f"{fmt_time(c)} / {fmt_time(o)}",
                     f"{o / c:.0%} of throughput ({GIB / c / 1e6:.0f} vs {GIB / o / 1e6:.0f} MB/s)",
                     ">= 50%", o / c >= 0.5))

    peak = {way: max((r[1] for k, v in runs.items() if k[1] == way for r in v), default=0)
            for way in ("chunked", "whole")}
    if peak["chunked"]:
        rows.append(("7. peak RSS of an update, chunked", f"{peak['chunked'] / 1024:.1f} MiB",
                     f"whole: {peak['whole'] / 1024:.1f} MiB", "< 48 MiB",
                     peak["chunked"] < 48 * 1024))


PUBLISH_TREES = [  # tree of row 8, what it is
    ("gib", "one 1 GiB file"),
    ("tree", "10,000 files, 1 GiB"),
]


def publish_rows(res, rows):
    """Row 8 from publish-<tree>.io, .manifest and .size."""
    for name, what in PUBLISH_TREES:
        path = os.path.join(res, f"publish-{name}.io")
        if not os.path.exists(path):
            continue
        runs = {"first": [], "again": []}
        with open(path) as f:
            for line in f:
                label, secs, *counts = line.split()
                runs[label].append((float(secs), *(int(c) for c in counts)))
        if not runs["first"] or not runs["again"]:
            continue
        manifest = int(open(os.path.join(res, f"publish-{name}.manifest")).read())
        size = int(open(os.path.join(res, f"publish-{name}.size")).read())
        first, again = runs["first"][0], runs["again"]
        # (seconds, wchar, write_bytes, cancelled_write_bytes, rchar, read_bytes)
        worst = max(again, key=lambda r: r[1])
        limit = 2 * manifest + (64 << 10)

        def written(r):
            return f"{r[1]:,} ({r[2]:,} dirtied in the page cache, {r[3]:,} of them dropped)"

        rows.append((f"8. republishing {what} unchanged: bytes written",
                     f"{written(worst)}; first publication {written(first)}",
                     f"{worst[1] / size:.3%} of the content; manifest {manifest:,} bytes",
                     "<= 2 x manifest + 64 KiB", worst[1] <= limit))
        t = median([r[0] for r in again])
        rows.append((f"8. republishing {what} unchanged: time / first publication",
                     f"{fmt_time(t)} / {fmt_time(first[0])} ({max(r[4] for r in again):,} "
                     f"bytes read)", f"{t / first[0]:.2f}x", "", None))


def main(res, install_dir):
    def have(*names):
        return all(os.path.exists(os.path.join(res, n)) for n in names)

    rows = []  # (row, measured, ratio text, target text, met: True, False or None for none)
    details = []  # row 7: (case, way, line, runs)
    groups = []  # hyperfine medians, for the list under the table

    if have("noop.json", "noop.openat", "noop.strace-c"):
        noop = medians(os.path.join(res, "noop.json"))
        groups.append(noop)
        opened = opened_installed_files(os.path.join(res, "noop.openat"), install_dir)
        calls = syscall_counts(os.path.join(res, "noop.strace-c"))
        z, c, r = noop["zelka-noop"], noop["curl-manifest"], noop["rsync-noop"]
        rows.append(("1. no-op / curl manifest+sig", f"{fmt_time(z)} / {fmt_time(c)}",
                     f"{z / c:.2f}x", "<= 3.5x", z / c <= 3.5))
        rows.append(("1. no-op / rsync no-op", f"{fmt_time(z)} / {fmt_time(r)}",
                     f"{z / r:.2f}x", "<= 0.33x", z / r <= 1 / 3))
        stats = sum(calls.get(k, 0) for k in ("newfstatat", "statx", "stat", "lstat"))
        rows.append(("1. installed files opened by a no-op",
                     f"{len(opened)} (stat calls: {stats})", "", "0", not opened))
    else:
        opened = []

    if have("cold.json"):
        cold = medians(os.path.join(res, "cold.json"))
        groups.append(cold)
        z, o = cold["zelka-cold"], cold["openssl-sha256"]
        rows.append(("2. cold verification / openssl dgst", f"{fmt_time(z)} / {fmt_time(o)}",
                     f"{o / z:.0%} of throughput ({GIB / z / 1e6:.0f} vs {GIB / o / 1e6:.0f} MB/s)",
                     ">= 90%", o / z >= 0.9))

    fresh = None
    if have("fresh.json", "fresh.rss"):
        fresh = medians(os.path.join(res, "fresh.json"))
        groups.append(fresh)
        z, r, c = fresh["zelka-fresh"], fresh["rsync-fsync"], fresh["curl-sync"]
        rows.append(("3. fresh HTTPS install / rsync --fsync", f"{fmt_time(z)} / {fmt_time(r)}",
                     f"{z / r:.2f}x", "<= 0.6x", z / r <= 0.6))
        rows.append(("3. fresh HTTPS install / curl + sync", f"{fmt_time(z)} / {fmt_time(c)}",
                     f"{c / z:.0%} of throughput", ">= 80%", c / z >= 0.8))

    if have("mid.rss", "big.rss"):
        mid_rss = rss_kib(os.path.join(res, "mid.rss"))[0]
        big_rss = rss_kib(os.path.join(res, "big.rss"))[0]
        others = f"64 MiB file: {mid_rss / 1024:.1f} MiB"
        if have("fresh.rss"):
            fresh_rss = rss_kib(os.path.join(res, "fresh.rss"))
            others += f"; 10,000 files: {max(fresh_rss) / 1024:.1f} MiB"
        rows.append(("4. peak RSS, one 2 GiB file", f"{big_rss / 1024:.1f} MiB", others,
                     "< 32 MiB", big_rss < 32 * 1024))

    if have("resume.size", "resume-cut.sent", "resume-cut.rss", "resume-plain.rss"):
        size = int(open(os.path.join(res, "resume.size")).read())
        sent = int(open(os.path.join(res, "resume-cut.sent")).read())
        with open(os.path.join(res, "resume-cut.rss")) as f:
            cut_rss, cut_s = (float(x) for x in f.read().split()[:2])
        with open(os.path.join(res, "resume-plain.rss")) as f:
            plain_rss, plain_s = (float(x) for x in f.read().split()[:2])
        retries = open(os.path.join(res, "resume-cut.retries")).read().strip() \
            if have("resume-cut.retries") else "?"
        rows.append(("5. 2 GiB cut every 256 MiB: bytes sent / file size",
                     f"{sent:,} / {size:,} bytes ({retries} retry lines, {cut_s:.1f} s)",
                     f"{sent / size:.4f}x", "<= 1.05x", sent <= 1.05 * size))
        rows.append(("5. peak RSS cut / uncut (same server)",
                     f"{cut_rss / 1024:.1f} MiB / {plain_rss / 1024:.1f} MiB ({plain_s:.1f} s uncut)",
                     f"{cut_rss / plain_rss:.2f}x", "unchanged (<= 1.05x)",
                     cut_rss <= 1.05 * plain_rss))

    if have("latency.json"):
        lat = medians(os.path.join(res, "latency.json"))
        groups.append(lat)
        z, r = lat["zelka-fresh-latency"], lat["rsync-fsync-latency"]
        rows.append(("6. fresh HTTPS install / rsync --fsync, 20 ms round trip",
                     f"{fmt_time(z)} / {fmt_time(r)}", f"{z / r:.2f}x", "<= 1.2x", z / r <= 1.2))
    if have("latency-noop.bytes"):
        def count(name):
            return int(open(os.path.join(res, name)).read().strip() or 0)
        noop_bytes = count("latency-noop.bytes")
        others = []
        if have("latency-noop-unconditional.bytes"):
            others.append(f"without the kept manifest: "
                          f"{count('latency-noop-unconditional.bytes'):,} bytes")
        if have("latency-curl.bytes"):
            others.append(f"curl manifest+sig: {count('latency-curl.bytes'):,} bytes")
        rows.append(("6. bytes on the line for a no-op (both ways, TLS included)",
                     f"{noop_bytes:,} bytes", "; ".join(others), "< 10 KB",
                     noop_bytes < 10_000))

    if have("chunks.runs", "chunks.delay"):
        chunk_rows(res, rows, details)

    publish_rows(res, rows)

    with open(os.path.join(res, "loadavg")) as f:
        load = f.read().strip()
    print(f"Run of {datetime.datetime.now().astimezone():%Y-%m-%d %H:%M %Z}; {machine()}; "
          f"load average before the measurements {load}")
    print()
    rsync = (command_output('rsync', '--version').split() + ["?"] * 3)[2]
    print(f"Tools: {command_output('hyperfine', '--version')}, "
          f"{command_output('curl', '--version').split(' (')[0]}, "
          f"rsync {rsync}, {command_output('openssl', 'version')}, "
          f"{command_output('nginx', '-v')}, {command_output('python3', '--version')}")
    print()
    print("| Row | Measured (median) | Ratio | Target | Met |")
    print("|---|---|---|---|---|")
    for name, measured, ratio, target, met in rows:
        verdict = "" if met is None else "yes" if met else "NO"
        print(f"| {name} | {measured} | {ratio} | {target} | {verdict} |")
    if details:
        print()
        print("Row 7, each update (loopback: straight to nginx; pass: through the proxy without "
              "delay, for the bytes; latency: through the proxy with delay):")
        print()
        print("| Case | Way | Line | Runs | Time (median) | Bytes on the line | Peak RSS |")
        print("|---|---|---|---|---|---|---|")
        for what, way, where, r in details:
            sent = [x[2] for x in r if x[2] is not None]
            print(f"| {what} | {way} | {where} | {len(r)} | {fmt_time(median([x[0] for x in r]))} "
                  f"| {f'{max(sent):,}' if sent else ''} | {max(x[1] for x in r) / 1024:.1f} MiB |")
    if groups:
        print()
        print("All medians (hyperfine):")
        print()
    for group in groups:
        for name, t in group.items():
            print(f"- {name}: {fmt_time(t)}")
    diag_noop = os.path.join(res, "diag-noop.json")
    diag_fresh = os.path.join(res, "diag-fresh.json")
    if fresh and os.path.exists(diag_noop) and os.path.exists(diag_fresh):
        d = medians(diag_noop)
        f = medians(diag_fresh)
        plain, huge = d["zelka-noop"], d["zelka-noop-hugetlb"]
        one = f["zelka-fresh-one-sync"]
        print()
        print("Diagnostics (not targets):")
        print()
        print(f"- no-op with malloc on huge pages (GLIBC_TUNABLES=glibc.malloc.hugetlb=1): "
              f"{fmt_time(huge)} against {fmt_time(plain)} in the same group; the difference "
              f"is the cost of page faults on the heap")
        print(f"- fresh install with fsync made a no-op (LD_PRELOAD), then one sync: "
              f"{fmt_time(one)} against {fmt_time(fresh['zelka-fresh'])}; "
              f"curl + sync reaches {fresh['curl-sync'] / one:.0%} of its throughput")
    if opened:
        print()
        print("Installed files opened by the no-op run (first 5):", ", ".join(opened[:5]))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
