#!/usr/bin/env python3
"""Loopback benchmarks of the proxy engine, side by side with a reference.

    python3 bench/run_bench.py [--build-dir DIR] [--only KIND ...]

Builds nothing: it uses the programs of the normal build (DIR/bin, by
default $QUILL_BIN_DIR's parent or <repo>/build). Everything runs on
127.0.0.1 and stops by itself.

To add a kind, write bench/bench_<kind>.py with `rows(ctx)` returning
benchlib.Row objects (see bench_direct.py) and list it in KINDS below.
"""

import argparse
import importlib
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import benchlib  # noqa: E402

# Kind name -> module. Each module's rows(ctx) runs its measurements.
KINDS = {
    "direct": "bench_direct",
    "shadowsocks": "bench_shadowsocks",
    "trojan": "bench_trojan",
    "memory": "bench_memory",
}


def default_build_dir():
    if os.environ.get("QUILL_BIN_DIR"):
        return Path(os.environ["QUILL_BIN_DIR"]).parent
    return benchlib.REPO / "build"


def format_value(value, unit):
    return ("%.1f %s" % (value, unit)) if value < 100000 else ("%.0f %s" % (value, unit))


def print_table(rows):
    header = ("Measurement", "Reference", "Measured", "Ratio", "Aim")
    lines = []
    for r in rows:
        aim = ""
        if r.aim is not None:
            aim = "%d%% %s" % (round(r.aim * 100), "met" if r.ratio >= r.aim else "NOT met")
        lines.append((r.name, "%s (%s)" % (format_value(r.reference, r.unit), r.reference_label),
                      "%s (%s)" % (format_value(r.subject, r.unit), r.subject_label), "%.1f%%" % (r.ratio * 100),
                      aim))
    widths = [max(len(row[i]) for row in [header] + lines) for i in range(len(header))]
    rule = "-+-".join("-" * w for w in widths)
    print(" | ".join(h.ljust(w) for h, w in zip(header, widths)))
    print(rule)
    for line in lines:
        print(" | ".join(c.ljust(w) for c, w in zip(line, widths)))
    notes = [r for r in rows if r.note]
    if notes:
        print()
        for r in notes:
            print("%s: %s" % (r.name, r.note))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, default=default_build_dir(), help="the build directory")
    parser.add_argument("--only", action="append", choices=sorted(KINDS), help="run only this kind (repeatable)")
    parser.add_argument("--mib", type=int, default=2048, help="size of each long transfer in MiB (2048)")
    parser.add_argument("--seconds", type=float, default=3.0, help="length of each connection-rate run (3)")
    parser.add_argument("--concurrency", type=int, default=8, help="clients of the connection-rate runs (8)")
    parser.add_argument("--repeat", type=int, default=1, help="runs per measurement; the median counts (1)")
    args = parser.parse_args()

    rows = []
    try:
        with benchlib.Context(args.build_dir / "bin", stream_bytes=args.mib << 20, seconds=args.seconds,
                              concurrency=args.concurrency, repeat=args.repeat) as ctx:
            for kind in args.only or list(KINDS):
                print("running %s ..." % kind, file=sys.stderr, flush=True)
                rows += importlib.import_module(KINDS[kind]).rows(ctx)
    except benchlib.BenchError as e:
        print("benchmark failed: %s" % e, file=sys.stderr)
        return 1
    print_table(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
