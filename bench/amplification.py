#!/usr/bin/env python3
"""Reflection: what a forged request draws to the address it names, Tarnvale beside tftpd-hpa.

An attacker who sends a read request and an ACK 0 with a victim's source address needs no answer:
the server sends its DATA to the victim, who asked for nothing and acknowledges nothing. Here the
"victim" is a socket on loopback that sends those packets itself (to the server that is the same
thing) and then only counts what arrives until the server gives up. The request asks for the
largest blocks and a window of 8 (blksize 65464, windowsize 8), the worst case for a windowed
server. Two ways to aim the ACK 0:
  - single port: Tarnvale with SinglePort=1 serves the transfer from its listening port, which the
    attacker knows;
  - port range: the server answers from one of 10 ports, and the attacker sprays ACK 0 over all of
    them (tftpd-hpa with --port-range, Tarnvale with PortRangeStart/PortRangeEnd).
Both servers run with their default time-outs and retry counts. The factor is the UDP payload the
victim receives over the UDP payload the attacker sent.

Usage: bench/amplification.py [--tarnvale PATH] [--in-tftpd PATH] [--out FILE]   (as root)
"""

import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lossy  # noqa: E402  (its report writer)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SECTION = "## Reflection"
BLOCK = 65464
RANGE = 10
# Longer than any wait between two re-sends of either server, so that silence means it gave up.
QUIET_SECONDS = 8
GIVE_UP_SECONDS = 90


def free_ports(count):
    """The first of `count` consecutive ports that are free for UDP on 127.0.0.1."""
    for _ in range(200):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        first = probe.getsockname()[1]
        probe.close()
        if first + count > 65535:
            continue
        held = []
        try:
            for port in range(first, first + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.0.1", port))
                held.append(s)
            return first
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no free port range")


def request():
    return (struct.pack("!H", 1) + b"big.bin\0octet\0blksize\0" + str(BLOCK).encode() +
            b"\0windowsize\08\0")


def attack(port, ack_ports):
    """Sends the forged packets from the victim's socket and counts what comes back."""
    victim = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    victim.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    victim.bind(("127.0.0.1", 0))
    sent = 0
    packet = request()
    victim.sendto(packet, ("127.0.0.1", port))
    sent += len(packet)
    time.sleep(0.05)  # the attacker cannot see the answer; it only lets the request arrive first
    for ack_port in ack_ports:
        victim.sendto(b"\0\4\0\0", ("127.0.0.1", ack_port))
        sent += 4
    received = 0
    datagrams = 0
    end = time.monotonic() + GIVE_UP_SECONDS
    victim.settimeout(QUIET_SECONDS)
    while time.monotonic() < end:
        try:
            data = victim.recv(70000)
        except socket.timeout:
            break
        received += len(data)
        datagrams += 1
    victim.close()
    return sent, received, datagrams


def run_case(label, command, port, ack_ports, root):
    with open(os.path.join(root, "big.bin"), "wb") as big:
        big.write(os.urandom(BLOCK * 64))
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        time.sleep(0.5)
        if process.poll() is not None:
            raise RuntimeError(f"{label} did not start: {command}")
        sent, received, datagrams = attack(port, ack_ports)
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    factor = received / sent
    print(f"{label}: {sent} bytes forged, {received} bytes in {datagrams} datagrams received: {factor:,.0f}x",
          flush=True)
    return label, sent, received, datagrams, factor


def tarnvale_case(binary, work, label, extra):
    root = os.path.join(work, label.replace(" ", "-"))
    os.makedirs(root)
    first = free_ports(RANGE + 1)
    port = first
    ini = os.path.join(work, label.replace(" ", "-") + ".ini")
    with open(ini, "w") as config:
        config.write(f"[General]\nRootDirectory={root}\nPort={port}\nBindAll=0\nBindAddresses=127.0.0.1\n"
                     f"[Transfers]\nMaxWindowSize=64\n")
        if extra == "single":
            config.write("SinglePort=1\n")
            acks = [port]
        else:
            # A range smaller than MaxConnections would stop the start.
            config.write(f"PortRangeStart={first + 1}\nPortRangeEnd={first + RANGE}\n"
                         f"[Security]\nMaxConnections={RANGE}\n")
            acks = list(range(first + 1, first + RANGE + 1))
    return run_case(f"Tarnvale, {label}", [binary, ini], port, acks, root)


def tftpd_case(binary, work):
    root = os.path.join(work, "tftpd-hpa")
    os.makedirs(root)
    first = free_ports(RANGE + 1)
    command = [binary, "--listen", "--foreground", "--address", f"127.0.0.1:{first}", "--secure",
               "--user", "root", "--port-range", f"{first + 1}:{first + RANGE}", root]
    return run_case("tftpd-hpa, port range", command, first, list(range(first + 1, first + RANGE + 1)), root)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnvale", default=os.path.join(ROOT, "build-release", "Tarnvale"))
    parser.add_argument("--in-tftpd", default="/usr/sbin/in.tftpd")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmark.md"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: tftpd-hpa changes its user")
    work = tempfile.mkdtemp(prefix="tarnvale-amplification-")
    try:
        rows = [tarnvale_case(args.tarnvale, work, "single port", "single"),
                tarnvale_case(args.tarnvale, work, "port range", "range")]
        if os.path.exists(args.in_tftpd):
            rows.append(tftpd_case(args.in_tftpd, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    lines = [SECTION, "",
             f"A forged read request (blksize {BLOCK}, windowsize 8) and ACK 0 with a victim's address; "
             "the victim acknowledges nothing. Default time-outs and retry counts "
             "(bench/amplification.py, " + time.strftime("%Y-%m-%d") + ").", "",
             "| Server, how the ACK 0 is aimed | Forged bytes | Bytes the victim received | Datagrams | Factor |",
             "|---|---:|---:|---:|---:|"]
    for label, sent, received, datagrams, factor in rows:
        lines.append(f"| {label} | {sent} | {received:,} | {datagrams} | {factor:,.0f}x |")
    lossy.write_section(args.out, lines, SECTION)
    print(f"section written to {args.out}")


if __name__ == "__main__":
    main()
