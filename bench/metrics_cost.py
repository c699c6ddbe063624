#!/usr/bin/env python3
"""What counting for the metrics endpoint costs on the packet path: Tarnvale with MetricsAddress
empty and set, side by side, on the single-transfer rows and the small requests of bench.py. A second
server without metrics runs alongside as a control: how far two identical servers differ is the
noise of the machine, against which the difference the metrics make is to be read. The servers take
turns round by round (the order rotating), so that a machine shared with other work slows all of them
alike; the figures are medians over the rounds. The server with metrics is scraped once a round, as
Prometheus would be every 15 seconds.

Usage (as root): bench/metrics_cost.py [--rounds N] [--size MiB] [--small N]
Needs the release build that bench/run.sh makes (build-release/Tarnvale, build-release/bench/tftp_load)
and atftp.
"""

import argparse
import os
import socket
import statistics
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

ROWS = [row for row in bench.ROWS if row[0] in ("GET 1428", "GET 1428 w8", "PUT 1428")]
SERVER_CPU, CLIENT_CPU = bench.PLACEMENTS["split"]


def free_tcp_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_server(source, name, port, metrics_address):
    root = bench.make_root(source, name)
    ini = os.path.join(bench.WORK, name + ".ini")
    with open(ini, "w") as config:
        config.write(f"[General]\nRootDirectory={root}\nPort={port}\nBindAll=0\nBindAddresses=127.0.0.1\n"
                     "[Transfers]\nMaxWindowSize=64\n"
                     f"[Service]\nMetricsAddress={metrics_address}\n")
    return bench.Server(name, root, "127.0.0.1", port, [os.path.join(bench.ROOT, "build-release", "Tarnvale"), ini],
                        True, True)


def scrape(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        text = response.read().decode()
    if "tarnvale_transfers_started_total" not in text:
        raise RuntimeError("the scrape shows no transfer counts")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--size", type=int, default=20, help="MiB of the transferred file")
    parser.add_argument("--small", type=int, default=500, help="small requests per measurement")
    args = parser.parse_args()
    source = bench.prepare_files(args.size << 20)
    metrics_port = free_tcp_port()
    url = f"http://127.0.0.1:{metrics_port}/metrics"
    servers = {"off": make_server(source, "tarnvale-metrics-off", 17110, ""),
               "on": make_server(source, "tarnvale-metrics-on", 17111, f"127.0.0.1:{metrics_port}"),
               "control": make_server(source, "tarnvale-metrics-off2", 17112, "")}
    samples = {}  # (measure, setting) -> [values]

    def add(measure, setting, value):
        samples.setdefault((measure, setting), []).append(value)

    mib = args.size
    failed = 0
    try:
        for server in servers.values():
            server.start()
            server.pin(SERVER_CPU)
        for round_number in range(args.rounds):
            settings = list(servers)
            shift = round_number % len(settings)
            order = settings[shift:] + settings[:shift]
            for setting in order:
                server = servers[setting]
                for row in ROWS:
                    elapsed, cpu, exact = bench.transfer_once(server, row, CLIENT_CPU, source)
                    failed += 0 if exact else 1
                    add(f"{row[0]} MiB/s", setting, mib / elapsed)
                    add(f"{row[0]} CPU s/100 MiB", setting, cpu / mib * 100)
                small = bench.measure_small([server], source, "split", args.small)
                for (kind, _, _), result in small.items():
                    failed += result["failed"]
                    add(f"small {kind} req/s", setting, result["rate"])
                    add(f"small {kind} CPU us/req", setting, result["cpu_us"])
                if setting == "on":
                    scrape(url)
    finally:
        for server in servers.values():
            server.stop()
    print(f"\n{args.rounds} rounds, {mib} MiB file, {args.small} small requests; medians"
          + (f"; {failed} FAILED transfers or requests" if failed else "; every transfer exact"))
    print(f"{'measure':<26} {'metrics off':>12} {'metrics on':>12} {'on/off':>8} {'off again':>12} {'again/off':>10}")
    measures = list(dict.fromkeys(measure for measure, _ in samples))
    for measure in measures:
        off, on, control = (statistics.median(samples[(measure, s)]) for s in ("off", "on", "control"))
        print(f"{measure:<26} {off:12.2f} {on:12.2f} {on / off:8.3f} {control:12.2f} {control / off:10.3f}")


if __name__ == "__main__":
    main()
