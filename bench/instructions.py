#!/usr/bin/env python3
"""Instructions a server executes per small request, counted by callgrind.

A count of instructions does not move with the load of the machine, so it compares the work of two
servers (or of two builds) where CPU seconds on a busy host would not. Each server runs under
callgrind on loopback; after a warm-up its counters are zeroed, the load generator sends the
requests one after another (RRQ, DATA 1, ACK 1 for a 100-byte file, or an RRQ for a missing file),
the counters are dumped, and their total over every thread is divided by the number of requests.

Usage: bench/instructions.py [--build build] [--count 2000] [--top 25] [--servers tarnvale,dnsmasq]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from bench import fnv1a_of as fnv1a

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMALL = "small.bin"
# dnsmasq's TFTP port is fixed at 69: it gets a loopback address of its own.
DNSMASQ_ADDRESS = "127.0.0.61"



def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until_answering(load, address, port, expect, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = subprocess.run([load, "small", address, str(port), SMALL, "1", expect],
                                capture_output=True, text=True, timeout=60)
        if "failed=0" in result.stdout:
            return
        time.sleep(0.5)
    sys.exit(f"no answer from {address}:{port}")


def total_instructions(path):
    with open(path) as dump:
        for line in dump:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    return 0


def measure(name, command, address, port, load, work, count, top, expectations):
    results = {}
    out = os.path.join(work, f"callgrind.{name}")
    process = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}.%p",
                                "--dump-instr=no", "--separate-threads=no"] + command,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_until_answering(load, address, port, expectations["file"])
        for kind, (target, expect) in (("file", (SMALL, expectations["file"])), ("missing", ("missing.bin", "error"))):
            subprocess.run([load, "small", address, str(port), target, "200", expect],
                           stdout=subprocess.DEVNULL, timeout=300)
            for stale in [f for f in os.listdir(work) if f.startswith(f"callgrind.{name}.")]:
                os.remove(os.path.join(work, stale))
            subprocess.run(["callgrind_control", "-z", str(process.pid)], stdout=subprocess.DEVNULL, check=True)
            output = subprocess.run([load, "small", address, str(port), target, str(count), expect],
                                    capture_output=True, text=True, timeout=600).stdout
            subprocess.run(["callgrind_control", "-d", str(process.pid)], stdout=subprocess.DEVNULL, check=True)
            dumps = sorted(f for f in os.listdir(work) if f.startswith(f"callgrind.{name}.") and re.search(r"\.\d+$", f))
            dump = os.path.join(work, dumps[-1])
            failed = re.search(r"failed=(\d+)", output)
            per_request = total_instructions(dump) / count
            results[kind] = per_request
            print(f"{name:<9} {kind:<8} {per_request:9.0f} instructions/request"
                  + ("" if failed and failed.group(1) == "0" else f"  FAILED: {output.strip()}"), flush=True)
            if top:
                annotate = subprocess.run(["callgrind_annotate", "--auto=no", "--inclusive=no", "--threshold=100", dump],
                                          capture_output=True, text=True).stdout
                # Zeroing leaves the frames that were running (thread starts, the loops) holding
                # inclusive totals: they are skipped.
                skip = re.compile(r"PROGRAM TOTALS|clone|start_thread|Trampoline|libc_start|below main|:main |"
                                  r"TTransferLoop::Start|_M_run|0x0000")
                lines = [l for l in annotate.splitlines()
                         if re.match(r"^\s*[\d,]+ \(", l) and not skip.search(l)][:top]
                for line in lines:
                    print("    " + line.strip()[:160])
            shutil.copy(dump, os.path.join(work, f"{name}-{kind}.callgrind"))
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=60)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="the build directory holding Tarnvale and bench/tftp_load")
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--top", type=int, default=25, help="functions listed per profile (0: none)")
    parser.add_argument("--servers", default="tarnvale,dnsmasq")
    parser.add_argument("--keep", help="a directory to keep the profiles in")
    args = parser.parse_args()
    build = os.path.join(ROOT, args.build)
    load = os.path.join(build, "bench", "tftp_load")
    work = tempfile.mkdtemp(prefix="tarnvale-instructions-")
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        content = bytes((i * 7 + 3) & 0xFF for i in range(100))
        with open(os.path.join(root, SMALL), "wb") as out:
            out.write(content)
        expectations = {"file": f"{len(content)}:{fnv1a(content)}"}
        results = {}
        for name in args.servers.split(","):
            if name == "tarnvale":
                port = free_udp_port()
                ini = os.path.join(work, "tarnvale.ini")
                with open(ini, "w") as config:
                    config.write(f"[General]\nRootDirectory={root}\nPort={port}\nBindAll=0\n"
                                 "BindAddresses=127.0.0.1\n[Transfers]\nMaxWindowSize=64\n")
                results[name] = measure(name, [os.path.join(build, "Tarnvale"), ini], "127.0.0.1", port, load,
                                        work, args.count, args.top, expectations)
            elif name == "dnsmasq":
                results[name] = measure(name, ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--port=0",
                                               "--enable-tftp", f"--tftp-root={root}",
                                               f"--listen-address={DNSMASQ_ADDRESS}", "--bind-interfaces",
                                               "--user=root", "--log-facility=/dev/null", "--pid-file="],
                                        DNSMASQ_ADDRESS, 69, load, work, args.count, args.top, expectations)
        if "tarnvale" in results and "dnsmasq" in results:
            for kind in ("file", "missing"):
                print(f"ratio    {kind:<8} {results['tarnvale'][kind] / results['dnsmasq'][kind]:.2f}x dnsmasq")
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for f in os.listdir(work):
                if f.endswith(".callgrind"):
                    shutil.copy(os.path.join(work, f), args.keep)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
