#!/usr/bin/env python3
"""Downloads over lossy and distant links: Tarnvale side by side with atftpd and tftp-hpa.

Every download goes through bench/LossyLink.cpp (lossy_link), a relay on loopback that delays each
datagram by half the round trip each way (optionally varied by a jitter share, never reordered) and
drops a seeded share each way, so that run n of a row meets the same loss pattern whichever server
it measures. The client is atftp with its default time-out, blksize 1428, lock-step or windowsize 8
or 64 (tftp-hpa has no windowsize). Each cell is the median of the runs; a run that fails or
delivers an inexact file fails its row, whatever its speed.

Every transfer is capped in time: a peer that loses its way on a lossy link would otherwise take an
hour for 20 MiB. A run stopped by the cap counts with the bytes it had received by then over the
cap (marked †): an estimate of its rate that a run to the end would not beat by much, since the
stalls that made it slow keep coming. File sizes are chosen per row so that a loss-free run takes
a few seconds (20 MiB wherever that is quick).

The relay also counts, for each run, the blocks the server sent more than once and the silences:
gaps of more than twice the link's longest round trip (plus 5 ms) between two datagrams of the
server, that is, waits for a time-out. The report is written into docs/benchmark.md as the section
"Lossy and distant links", replacing an earlier one and leaving the rest of the file alone.

Usage: bench/lossy.py [--runs N] [--cap SECONDS] [--baseline PATH] [--tarnvale PATH] [--atftpd PATH]
                      [--in-tftpd PATH] [--lossy-link PATH] [--lib-path DIR] [--out FILE]
Without the paths it builds and fetches them as bench/run.sh does (as root).
"""

import argparse
import datetime
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the side-by-side benchmark's servers and helpers)

ROOT = bench.ROOT
WORK = "/tmp/tarnvale-bench-lossy"
BLOCK = 1428
SECTION = "## Lossy and distant links"
MIB = 1 << 20

# (label, round trip in µs, jitter share either way, loss share each way)
LINKS = [
    ("1 ms / 0 %", 1000, 0.0, 0.0),
    ("1 ms / 1 %", 1000, 0.0, 0.01),
    ("20 ms / 0.5 %", 20000, 0.0, 0.005),
    ("20 ms ±50 % / 0 %", 20000, 0.5, 0.0),
]
# (label, windowsize or None for lock-step)
SETTINGS = [("lock-step", None), ("w8", 8), ("w64", 64)]


def file_size(rtt_us, window):
    """20 MiB where a loss-free run takes under ~10 s, else what it moves in about 5 s."""
    ideal = (window or 1) * BLOCK / (rtt_us / 1e6)  # bytes per second
    if ideal * 10 >= 20 * MIB:
        return 20 * MIB
    size = int(ideal * 5) // (64 * 1024) * (64 * 1024)
    return max(size, 512 * 1024)


def ideal_rate(rtt_us, window):
    return (window or 1) * BLOCK / (rtt_us / 1e6) / MIB


def prepare(sizes):
    source = os.path.join(WORK, "source")
    os.makedirs(source, exist_ok=True)
    for size in sizes:
        path = os.path.join(source, f"f{size}.bin")
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path, "wb") as out:
                out.write(os.urandom(size))
    return source


def make_root(source, name):
    root = os.path.join(WORK, "roots", name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for entry in os.listdir(source):
        os.link(os.path.join(source, entry), os.path.join(root, entry))
    os.chmod(root, 0o755)
    return root


def make_servers(source, args):
    env = dict(os.environ)
    if args.lib_path:
        env["LD_LIBRARY_PATH"] = args.lib_path
    servers = []
    for name, binary, port in (("tarnvale", args.tarnvale, 17300), ("today", args.baseline, 17301)):
        if not binary:
            continue
        root = make_root(source, name)
        ini = os.path.join(WORK, f"{name}.ini")
        with open(ini, "w") as config:
            config.write(f"[General]\nRootDirectory={root}\nPort={port}\nBindAll=0\nBindAddresses=127.0.0.1\n"
                         "[Transfers]\nMaxWindowSize=64\n")
        servers.append(bench.Server(name, root, "127.0.0.1", port, [binary, ini], True, False))
    root = make_root(source, "atftpd")
    servers.append(bench.Server("atftpd", root, "127.0.0.1", 17302,
                                [args.atftpd, "--daemon", "--no-fork", "--port", "17302", "--bind-address",
                                 "127.0.0.1", "--user", "root.root", "--logfile", "/dev/null", root],
                                True, False, env=env))
    root = make_root(source, "tftp-hpa")
    servers.append(bench.Server("tftp-hpa", root, "127.0.0.1", 17303,
                                [args.in_tftpd, "--listen", "--foreground", "--address", "127.0.0.1:17303",
                                 "--secure", "--user", "root", root], False, False, env=env))
    return servers


def download(server, link, window, size, seed, cap, args):
    """One download through a fresh relay: (MiB/s, failed, capped, relay counts)."""
    _, rtt_us, jitter, loss = link
    silence_us = int(2 * rtt_us * (1 + jitter) + 5000)
    relay = subprocess.Popen([args.lossy_link, str(server.port), str(rtt_us), str(jitter), str(loss), str(seed),
                              str(silence_us)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(relay.stdout.readline().strip().split("=", 1)[1])
        out = os.path.join(WORK, "client-out.bin")
        if os.path.exists(out):
            os.remove(out)
        command = ["atftp", "--option", f"blksize {BLOCK}"]
        if window:
            command += ["--option", f"windowsize {window}"]
        command += ["-g", "-r", f"f{size}.bin", "-l", out, "127.0.0.1", str(port)]
        start = time.monotonic()
        capped = False
        client = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            code = client.wait(timeout=cap)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
            code, capped = None, True
        elapsed = time.monotonic() - start
        received = os.path.getsize(out) if os.path.exists(out) else 0
        if capped:
            rate, failed = received / MIB / cap, False
        else:
            exact = code == 0 and received == size and \
                filecmp.cmp(out, os.path.join(WORK, "source", f"f{size}.bin"), shallow=False)
            rate, failed = size / MIB / elapsed, not exact
    finally:
        relay.stdin.close()
        counts = relay.stdout.readline()
        relay.wait(timeout=10)
    fields = dict(item.split("=", 1) for item in counts.split())
    time.sleep(0.2)  # the server's side of a capped run ends on its own; let a forking server reap
    return rate, failed, capped, {key: int(value) for key, value in fields.items()}


def measure(servers, args):
    results = {}
    for link_index, link in enumerate(LINKS):
        if args.links is not None and link_index not in args.links:
            continue
        for setting, window in SETTINGS:
            size = file_size(link[1], window)
            for server in servers:
                if window and not server.windowsize:
                    continue
                runs = [download(server, link, window, size, 1000 * link_index + run + 1, args.cap, args)
                        for run in range(args.runs)]
                cell = {
                    "rate": statistics.median(r[0] for r in runs),
                    "failed": sum(1 for r in runs if r[1]),
                    "capped": sum(1 for r in runs if r[2]),
                    "resent": statistics.median(r[3].get("resent", 0) for r in runs),
                    "silences": statistics.median(r[3].get("silences", 0) for r in runs),
                    "silent_s": statistics.median(r[3].get("silent_ms", 0) for r in runs) / 1000,
                    "runs": args.runs,
                    "size": size,
                }
                results[(link[0], setting, server.name)] = cell
                bench.log(f"{link[0]:<18} {setting:<9} {server.name:<9} {cell['rate']:8.3f} MiB/s "
                          f"resent {cell['resent']:7.0f} silences {cell['silences']:4.0f} "
                          f"({cell['silent_s']:.1f} s)" + (f" FAILED {cell['failed']}/{args.runs}" if cell["failed"]
                                                          else "") + (f" capped {cell['capped']}" if cell["capped"]
                                                                      else ""))
    return results


def rate_cell(cell):
    if not cell:
        return "-"
    text = f"{cell['rate']:.3f}" if cell["rate"] < 10 else f"{cell['rate']:.1f}"
    if cell["capped"]:
        text += " †"
    if cell["failed"]:
        text = f"**FAILED** ({cell['failed']}/{cell['runs']}) {text}"
    return text


def counts_cell(cell):
    if not cell:
        return "-"
    return f"{cell['resent']:.0f} / {cell['silences']:.0f} ({cell['silent_s']:.1f} s)"


def section(results, servers, args):
    names = [s.name for s in servers]
    atftp_version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "atftp"], capture_output=True,
                                   text=True).stdout or "?"
    lines = [
        SECTION,
        "",
        f"Measured {datetime.date.today().isoformat()} on {bench.machine_line()} by `bench/lossy.py` "
        f"(median of {args.runs} runs; client atftp {atftp_version} with its default time-out, blksize {BLOCK}). "
        "Every download goes through `lossy_link` (bench/LossyLink.cpp) on loopback: half the round trip "
        "each way, the jitter share either way without reordering, seeded loss each way, the same loss "
        "pattern for every server in the same run."
        + (" *today* is an earlier build of Tarnvale (`--baseline`), measured in the same run." if args.baseline
           else ""),
        "",
        f"A run is capped at {args.cap} s; a capped run counts with the bytes it had by then over the "
        "cap (†). A row with a failed or inexact transfer is **FAILED**. The ideal is the window over "
        "the round trip, what a loss-free link could carry if neither end took any time.",
        "",
        "| link (RTT / loss each way) | setting | file | ideal MiB/s | " + " | ".join(f"{n} MiB/s" for n in names)
        + " |",
        "|---|---|---:|---:|" + "---:|" * len(names),
    ]
    for link in LINKS:
        for setting, window in SETTINGS:
            cells = [results.get((link[0], setting, n)) for n in names]
            if not any(cells):
                continue
            size = file_size(link[1], window)
            lines.append(f"| {link[0]} | {setting} | {size / MIB:g} MiB | {ideal_rate(link[1], window):.3g} | "
                         + " | ".join(rate_cell(c) for c in cells) + " |")
    lines += [
        "",
        "Blocks sent more than once / silences (gaps of more than twice the longest round trip plus "
        "5 ms between two datagrams of the server, with their total length), medians of the runs:",
        "",
        "| link | setting | " + " | ".join(names) + " |",
        "|---|---|" + "---|" * len(names),
    ]
    for link in LINKS:
        for setting, window in SETTINGS:
            cells = [results.get((link[0], setting, n)) for n in names]
            if not any(cells):
                continue
            lines.append(f"| {link[0]} | {setting} | " + " | ".join(counts_cell(c) for c in cells) + " |")
    return lines


def write_section(path, lines, heading=SECTION):
    """Replaces the section in the report, or appends it, leaving the rest as it is."""
    existing = open(path).read().splitlines() if os.path.exists(path) else []
    start = next((i for i, line in enumerate(existing) if line.strip() == heading), None)
    if start is None:
        kept_before, kept_after = existing, []
        if kept_before and kept_before[-1].strip():
            kept_before = kept_before + [""]
    else:
        end = next((i for i in range(start + 1, len(existing)) if existing[i].startswith("## ")), len(existing))
        kept_before, kept_after = existing[:start], existing[end:]
        if kept_after:
            lines = lines + [""]
    with open(path, "w") as out:
        out.write("\n".join(kept_before + lines + kept_after) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cap", type=int, default=30, help="seconds per transfer (default 30)")
    parser.add_argument("--tarnvale")
    parser.add_argument("--baseline", help="a previous Tarnvale build to measure beside this one")
    parser.add_argument("--atftpd")
    parser.add_argument("--in-tftpd")
    parser.add_argument("--lossy-link")
    parser.add_argument("--lib-path", help="LD_LIBRARY_PATH for the reference servers")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmark.md"))
    parser.add_argument("--links", type=lambda text: [int(i) for i in text.split(",")],
                        help="only these links, by index from 0 (a look, not a report to keep)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the reference servers change their user")
    if not (args.tarnvale and args.atftpd and args.in_tftpd and args.lossy_link):
        atftpd = bench.build()
        subprocess.run(["ninja", "-C", "build-release", "lossy_link"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        args.tarnvale = args.tarnvale or os.path.join(ROOT, "build-release", "Tarnvale")
        args.atftpd = args.atftpd or atftpd
        args.in_tftpd = args.in_tftpd or "/usr/sbin/in.tftpd"
        args.lossy_link = args.lossy_link or os.path.join(ROOT, "build-release", "bench", "lossy_link")
    sizes = {file_size(link[1], window) for link in LINKS for _, window in SETTINGS}
    source = prepare(sizes)
    servers = make_servers(source, args)
    started = time.monotonic()
    try:
        for server in servers:
            server.start()
        results = measure(servers, args)
    finally:
        for server in servers:
            server.stop()
    bench.log(f"measured in {time.monotonic() - started:.0f} s")
    write_section(args.out, section(results, servers, args))
    bench.log(f"section written to {args.out}")


if __name__ == "__main__":
    main()
