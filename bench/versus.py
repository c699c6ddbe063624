#!/usr/bin/env python3
"""Two builds of Tarnvale side by side: the single-transfer rows and the scale rows of the benchmark,
taken in turns (new, old, new, old ...) so that a drift of the machine's speed touches both alike.

Each row reports the medians of the client's wall time and of the server's CPU time (user + system,
read from /proc before and after), and the ratio new/old: below 1.00 the new build is faster.
A row with a failed or inexact transfer is reported as FAILED, whatever its time.

Usage: bench/versus.py NEW_BINARY OLD_BINARY [--runs N] [--size MiB] [--clients N] [--only TEXT]
"""

import argparse
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench import fnv1a_of as fnv1a

ROWS = [
    # label, direction, atftp options
    ("GET 512", "get", []),
    ("GET 1428", "get", ["blksize 1428"]),
    ("GET 1428 w8", "get", ["blksize 1428", "windowsize 8"]),
    ("GET 65464 w8", "get", ["blksize 65464", "windowsize 8"]),
    ("PUT 1428", "put", ["blksize 1428"]),
    ("PUT 1428 w8", "put", ["blksize 1428", "windowsize 8"]),
]



def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, name, binary, work, port):
        self.name = name
        self.root = os.path.join(work, name)
        os.makedirs(self.root)
        os.chmod(self.root, 0o777)
        self.port = port
        self.ini = os.path.join(work, name + ".ini")
        with open(self.ini, "w") as config:
            config.write(f"[General]\nRootDirectory={self.root}\nPort={port}\nBindAll=0\nBindAddresses=127.0.0.1\n"
                         "[Transfers]\nMaxWindowSize=64\n"
                         "[Security]\nMaxConnections=20000\nMaxConnectionsPerIP=20000\n")
        self.output = open(os.path.join(work, name + ".out"), "w")
        self.process = subprocess.Popen([binary, self.ini], stdout=self.output, stderr=subprocess.STDOUT,
                                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000)))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(self.output.name) as text:
                if "Press Ctrl+C" in text.read():
                    return
            time.sleep(0.05)
        sys.exit(f"{name} did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)
        self.output.close()


def transfer(server, direction, options, source, work):
    local = os.path.join(work, "received.bin")
    if os.path.exists(local):
        os.remove(local)
    command = ["atftp"]
    for option in options:
        command += ["--option", option]
    if direction == "get":
        command += ["-g", "-r", "file.bin", "-l", local]
    else:
        command += ["-p", "-l", source, "-r", "up.bin"]
    command += ["127.0.0.1", str(server.port)]
    before = cpu_seconds(server.process.pid)
    started = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    wall = time.monotonic() - started
    cpu = cpu_seconds(server.process.pid) - before
    stored = local if direction == "get" else os.path.join(server.root, "up.bin")
    exact = result.returncode == 0 and os.path.exists(stored) and same_file(stored, source)
    if direction == "put" and os.path.exists(stored):
        os.remove(stored)
    return wall, cpu, exact


def same_file(a, b):
    with open(a, "rb") as one, open(b, "rb") as two:
        return hashlib.sha256(one.read()).digest() == hashlib.sha256(two.read()).digest()


def load(server, mode, count, expected, load_client):
    if mode == "concurrent":
        command = [load_client, "concurrent", "127.0.0.1", str(server.port), "one.bin", str(count), "1428",
                   str(len(expected)), str(fnv1a(expected))]
    else:
        command = [load_client, "small", "127.0.0.1", str(server.port), "small.bin", str(count),
                   f"{len(expected)}:{fnv1a(expected)}"]
    before = cpu_seconds(server.process.pid)
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, timeout=600)
    wall = time.monotonic() - started
    cpu = cpu_seconds(server.process.pid) - before
    summary = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""
    fields = dict(item.split("=", 1) for item in summary.split() if "=" in item)
    if mode == "concurrent":
        exact = result.returncode == 0 and fields.get("exact") == str(count)
    else:
        exact = result.returncode == 0 and fields.get("failed", "1") == "0"
    return wall, cpu, exact


def ratio(new, old):
    return f"{new / old:.2f}" if old > 0 else "–"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("new")
    parser.add_argument("old")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=20, help="MiB of the single-transfer file")
    parser.add_argument("--clients", type=int, default=1000, help="simultaneous 1 MiB downloads")
    parser.add_argument("--small", type=int, default=1000, help="small requests one after another")
    parser.add_argument("--only", help="only the rows whose label contains this text")
    parser.add_argument("--load-client", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                               "build-release", "bench", "tftp_load"))
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="tarnvale-versus-")
    try:
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as out:
            out.write(os.urandom(args.size << 20))
        one = os.urandom(1 << 20)
        small = os.urandom(100)
        servers = [Server("new", args.new, work, 17210), Server("old", args.old, work, 17211)]
        for server in servers:
            shutil.copyfile(source, os.path.join(server.root, "file.bin"))
            with open(os.path.join(server.root, "one.bin"), "wb") as out:
                out.write(one)
            with open(os.path.join(server.root, "small.bin"), "wb") as out:
                out.write(small)
        jobs = [(label, lambda s, d=direction, o=options: transfer(s, d, o, source, work)) for label, direction, options
                in ROWS]
        jobs.append((f"{args.small} small requests", lambda s: load(s, "small", args.small, small, args.load_client)))
        jobs.append((f"{args.clients} simultaneous 1 MiB",
                     lambda s: load(s, "concurrent", args.clients, one, args.load_client)))
        print("| row | new wall s | old wall s | wall new/old | new CPU s | old CPU s | CPU new/old | status |")
        print("|---|---|---|---|---|---|---|---|")
        for label, job in jobs:
            if args.only and args.only not in label:
                continue
            samples = {server.name: [] for server in servers}
            failed = 0
            for _ in range(args.runs):
                for server in servers:
                    wall, cpu, exact = job(server)
                    failed += not exact
                    samples[server.name].append((wall, cpu))
            new_wall = statistics.median(w for w, _ in samples["new"])
            old_wall = statistics.median(w for w, _ in samples["old"])
            new_cpu = statistics.median(c for _, c in samples["new"])
            old_cpu = statistics.median(c for _, c in samples["old"])
            status = "ok" if not failed else f"**FAILED** ({failed} runs)"
            print(f"| {label} | {new_wall:.3f} | {old_wall:.3f} | {ratio(new_wall, old_wall)} | {new_cpu:.3f} | "
                  f"{old_cpu:.3f} | {ratio(new_cpu, old_cpu)} | {status} |", flush=True)
        for server in servers:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
