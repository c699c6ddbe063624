#!/usr/bin/env python3
"""Side-by-side benchmark of Tarnvale against the TFTP servers operators would otherwise pick.

Every server runs on loopback, serves its own copy of the same files, and is measured in the same
invocation: throughput of the same client (atftp), server CPU time, small-request cost, and many
clients at once. The report gives every figure as a ratio against the best reference of its row.

Usage: bench/run.sh [--runs N] [--quick] [--out docs/benchmark.md]
"""

import argparse
import datetime
import filecmp
import hashlib
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = "/tmp/tarnvale-bench"
CGROUP_ROOT = "/sys/fs/cgroup/cpuacct"
BIG = "big.bin"
ONE_MIB = "one.bin"
SMALL = "small.bin"

# Rows: (label, direction, atftp options, needs windowsize)
ROWS = [
    ("GET 512", "get", [], False),
    ("GET 1428", "get", ["blksize 1428"], False),
    ("GET 65464", "get", ["blksize 65464"], False),
    ("GET 1428 w8", "get", ["blksize 1428", "windowsize 8"], True),
    ("GET 1428 w64", "get", ["blksize 1428", "windowsize 64"], True),
    ("GET 65464 w8", "get", ["blksize 65464", "windowsize 8"], True),
    ("PUT 1428", "put", ["blksize 1428"], False),
    ("PUT 1428 w8", "put", ["blksize 1428", "windowsize 8"], True),
]

PLACEMENTS = {
    # server CPU, client CPU
    "split": ("0", "1"),
    "shared": ("1", "1"),
}


def log(text):
    print(text, flush=True)


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


class Server:
    """One server process (or process tree) with its root directory and CPU accounting."""

    def __init__(self, name, root, address, port, command, windowsize, upload, env=None):
        self.name = name
        self.root = root
        self.address = address
        self.port = port
        self.command = command
        self.windowsize = windowsize
        self.upload = upload
        self.env = env
        self.process = None
        self.cgroup = None

    def start(self):
        self.process = subprocess.Popen(self.command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=self.env, start_new_session=True)
        time.sleep(0.5)
        if self.process.poll() is not None:
            raise RuntimeError(f"{self.name} did not start: {self.command}")
        if os.access(CGROUP_ROOT, os.W_OK):
            self.cgroup = os.path.join(CGROUP_ROOT, f"tarnvale-bench-{self.name}")
            os.makedirs(self.cgroup, exist_ok=True)
            for pid in self.tree():
                for task in os.listdir(f"/proc/{pid}/task"):
                    try:
                        with open(os.path.join(self.cgroup, "tasks"), "w") as tasks:
                            tasks.write(task)
                    except OSError:
                        pass

    def stop(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.cgroup:
            try:
                os.rmdir(self.cgroup)
            except OSError:
                pass

    def tree(self):
        """The server's pid and all its descendants."""
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as stat:
                        fields = stat.read().rsplit(")", 1)[1].split()
                    children.setdefault(int(fields[1]), []).append(int(entry))
                except OSError:
                    pass
        result, stack = [], [self.process.pid]
        while stack:
            pid = stack.pop()
            result.append(pid)
            stack.extend(children.get(pid, []))
        return result

    def pin(self, cpu):
        for pid in self.tree():
            subprocess.run(["taskset", "-a", "-p", "-c", cpu, str(pid)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def cpu_seconds(self):
        """On-CPU time of the server and everything it ran, exited threads and children included."""
        if self.cgroup:
            with open(os.path.join(self.cgroup, "cpuacct.usage")) as usage:
                return int(usage.read()) / 1e9
        # Fallback: live threads from schedstat plus the process's own and reaped children's times.
        total = 0.0
        for pid in self.tree():
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                total += sum(int(f) for f in fields[11:15]) / os.sysconf("SC_CLK_TCK")
            except OSError:
                pass
        return total

    def pss_kib(self):
        total = 0
        for pid in self.tree():
            try:
                with open(f"/proc/{pid}/smaps_rollup") as rollup:
                    for line in rollup:
                        if line.startswith("Pss:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        for chunk in iter(lambda: data.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def fnv1a(path):
    value = 1469598103934665603
    with open(path, "rb") as data:
        content = data.read()
    for byte in content:
        value ^= byte
        value = (value * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return value


def prepare_files(big_size):
    os.makedirs(WORK, exist_ok=True)
    source = os.path.join(WORK, "source")
    os.makedirs(source, exist_ok=True)
    wanted = {BIG: big_size, ONE_MIB: 1 << 20, SMALL: 100}
    for name, size in wanted.items():
        path = os.path.join(source, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path, "wb") as out:
                out.write(os.urandom(size))
    return source


def make_root(source, name):
    root = os.path.join(WORK, "roots", name)
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for entry in (BIG, ONE_MIB, SMALL):
        shutil.copyfile(os.path.join(source, entry), os.path.join(root, entry))
    os.chmod(root, 0o777)
    return root


def build():
    run(["scripts/setup.sh", "atftp", "tftpd-hpa", "dnsmasq-base", "util-linux"], cwd=ROOT)
    run(["cmake", "-S", ".", "-B", "build-release", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DTARNVALE_BUILD_TESTS=OFF", "-DTARNVALE_BUILD_BENCH=ON"], cwd=ROOT, stdout=subprocess.DEVNULL)
    run(["ninja", "-C", "build-release", "Tarnvale", "tftp_load"], cwd=ROOT, stdout=subprocess.DEVNULL)
    atftpd = os.path.join(WORK, "atftpd-package", "usr", "sbin", "atftpd")
    if not os.path.exists(atftpd):
        download = os.path.join(WORK, "download")
        os.makedirs(download, exist_ok=True)
        run(["apt-get", "download", "atftpd"], cwd=download, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        package = [f for f in os.listdir(download) if f.startswith("atftpd_")][0]
        run(["dpkg", "-x", os.path.join(download, package), os.path.join(WORK, "atftpd-package")])
    return atftpd


def make_servers(source, atftpd):
    servers = []
    root = make_root(source, "tarnvale")
    ini = os.path.join(WORK, "tarnvale.ini")
    with open(ini, "w") as config:
        config.write(f"[General]\nRootDirectory={root}\nPort=17100\nBindAll=0\nBindAddresses=127.0.0.1\n"
                     "[Transfers]\nMaxWindowSize=64\n"
                     "[Security]\nMaxConnections=5000\nMaxConnectionsPerIP=5000\n")
    servers.append(Server("tarnvale", root, "127.0.0.1", 17100,
                          [os.path.join(ROOT, "build-release", "Tarnvale"), ini], True, True))
    root = make_root(source, "tftpd-hpa")
    servers.append(Server("tftpd-hpa", root, "127.0.0.1", 17101,
                          ["/usr/sbin/in.tftpd", "--listen", "--foreground", "--address", "127.0.0.1:17101",
                           "--secure", "--create", "--user", "root", root], False, True))
    root = make_root(source, "atftpd")
    servers.append(Server("atftpd", root, "127.0.0.1", 17102,
                          [atftpd, "--daemon", "--no-fork", "--port", "17102", "--bind-address", "127.0.0.1",
                           "--user", "root.root", "--maxthread", "2000", "--logfile", "/dev/null", root],
                          True, True))
    root = make_root(source, "dnsmasq")
    servers.append(Server("dnsmasq", root, "127.0.0.5", 69,
                          ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--port=0", "--enable-tftp",
                           f"--tftp-root={root}", "--listen-address=127.0.0.5", "--bind-interfaces", "--user=root",
                           "--tftp-max=5000", "--log-facility=/dev/null", "--pid-file="], False, False))
    return servers


def atftp_command(server, row, client_cpu, local, remote):
    command = ["taskset", "-c", client_cpu, "atftp"]
    for option in row[2]:
        command += ["--option", option]
    if row[1] == "get":
        command += ["-g", "-r", remote, "-l", local]
    else:
        command += ["-p", "-l", local, "-r", remote]
    return command + [server.address, str(server.port)]


def transfer_once(server, row, client_cpu, source):
    out = os.path.join(WORK, "client-out.bin")
    if row[1] == "get":
        local, remote = out, BIG
        if os.path.exists(out):
            os.remove(out)
    else:
        local, remote = os.path.join(source, BIG), "upload.bin"
        target = os.path.join(server.root, remote)
        if os.path.exists(target):
            os.remove(target)
    before = server.cpu_seconds()
    start = time.monotonic()
    result = subprocess.run(atftp_command(server, row, client_cpu, local, remote), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, timeout=600)
    elapsed = time.monotonic() - start
    time.sleep(0.3)  # let the server finish its side and, for forking servers, reap the child
    cpu = server.cpu_seconds() - before
    produced = out if row[1] == "get" else os.path.join(server.root, remote)
    exact = result.returncode == 0 and os.path.exists(produced) and \
        filecmp.cmp(produced, os.path.join(source, BIG), shallow=False)
    return elapsed, cpu, exact


def measure_rows(servers, source, runs, big_size):
    results = {}
    mib = big_size / (1 << 20)
    for row in ROWS:
        for placement, (server_cpu, client_cpu) in PLACEMENTS.items():
            for server in servers:
                if row[3] and not server.windowsize or row[1] == "put" and not server.upload:
                    continue
                server.pin(server_cpu)
                speeds, cpus, exact = [], [], True
                for _ in range(runs):
                    try:
                        elapsed, cpu, ok = transfer_once(server, row, client_cpu, source)
                    except subprocess.TimeoutExpired:
                        elapsed, cpu, ok = float("inf"), float("nan"), False
                    speeds.append(mib / elapsed)
                    cpus.append(cpu / mib * 100)
                    exact = exact and ok
                results[(row[0], placement, server.name)] = {
                    "speed": statistics.median(speeds), "cpu": statistics.median(cpus), "exact": exact,
                }
                log(f"{row[0]:<14} {placement:<6} {server.name:<10} {statistics.median(speeds):9.1f} MiB/s "
                    f"{statistics.median(cpus):7.3f} s CPU/100MiB {'exact' if exact else 'NOT EXACT'}")
    return results


def measure_small(servers, placement, count):
    load = os.path.join(ROOT, "build-release", "bench", "tftp_load")
    server_cpu, client_cpu = PLACEMENTS[placement]
    results = {}
    for server in servers:
        server.pin(server_cpu)
        for kind, name in (("file", SMALL), ("missing", "missing.bin")):
            subprocess.run(["taskset", "-c", client_cpu, load, "small", server.address, str(server.port), name,
                            "200"], stdout=subprocess.DEVNULL)  # warm-up
            time.sleep(0.3)
            before = server.cpu_seconds()
            output = subprocess.run(["taskset", "-c", client_cpu, load, "small", server.address, str(server.port),
                                     name, str(count)], capture_output=True, text=True, timeout=300).stdout
            time.sleep(0.5)
            cpu = server.cpu_seconds() - before
            fields = dict(item.split("=") for item in output.split())
            results[(kind, placement, server.name)] = {
                "rate": float(fields["rate"]), "cpu_us": cpu / count * 1e6,
                "ok": int(fields["data" if kind == "file" else "errors"]) == count,
            }
            log(f"small {kind:<8} {placement:<6} {server.name:<10} {float(fields['rate']):9.0f} req/s "
                f"{cpu / count * 1e6:7.1f} us CPU/req")
    return results


def measure_concurrency(servers, source, clients_list):
    load = os.path.join(ROOT, "build-release", "bench", "tftp_load")
    size = os.path.getsize(os.path.join(source, ONE_MIB))
    digest = fnv1a(os.path.join(source, ONE_MIB))
    results = {}
    for clients in clients_list:
        for server in servers:
            server.pin("0-1")
            before = server.cpu_seconds()
            process = subprocess.Popen([load, "concurrent", server.address, str(server.port), ONE_MIB, str(clients),
                                        "1428", str(size), str(digest)], stdout=subprocess.PIPE, text=True)
            peak = 0
            while process.poll() is None:
                peak = max(peak, server.pss_kib())
                time.sleep(0.02)
            output = process.stdout.read()
            time.sleep(0.5)
            cpu = server.cpu_seconds() - before
            fields = dict(item.split("=") for item in output.split())
            results[(clients, server.name)] = {
                "seconds": float(fields["seconds"]), "exact": int(fields["exact"]), "cpu": cpu,
                "pss_mib": peak / 1024,
            }
            log(f"concurrent {clients:<5} {server.name:<10} {float(fields['seconds']):7.2f} s "
                f"exact {fields['exact']}/{clients} CPU {cpu:6.2f} s peak PSS {peak / 1024:6.1f} MiB")
            time.sleep(1)
    return results


def ratio(value, best):
    if best is None or best == 0 or value != value or best != best:
        return "n/a"
    return f"{value / best:.2f}"


def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} CPUs, Linux {platform.release()}"


def report(path, rows, small, concurrency, servers, runs, big_size, cgroup):
    names = [s.name for s in servers]
    refs = [n for n in names if n != "tarnvale"]
    lines = [
        "# Benchmark: Tarnvale against reference TFTP servers",
        "",
        f"Measured {datetime.date.today().isoformat()} on {machine_line()}, by `bench/run.sh` "
        f"(median of {runs} runs, {big_size >> 20} MiB file, client atftp "
        f"{subprocess.run(['dpkg-query', '-W', '-f=${Version}', 'atftp'], capture_output=True, text=True).stdout}).",
        "",
        "Tarnvale runs with `MaxWindowSize=64` and `MaxConnections`/`MaxConnectionsPerIP` raised to 5000 for "
        "the benchmark; the references run with their defaults except where a limit would refuse the load "
        "(atftpd `--maxthread 2000`, dnsmasq `--tftp-max=5000`). Server CPU is "
        + ("the cgroup's cpuacct usage (all threads and children, exited ones included)."
           if cgroup else "read from /proc (threads and reaped children)."),
        "Placements: *split* pins the server to CPU 0 and the client to CPU 1; *shared* pins both to CPU 1.",
        "Ratios compare Tarnvale with the best reference of the same row: throughput ratio > 1 and CPU ratio < 1 "
        "are better.",
        "",
        "## Transfers (100 MiB)" if big_size == 100 << 20 else f"## Transfers ({big_size >> 20} MiB)",
        "",
        "| row | placement | " + " | ".join(f"{n} MiB/s" for n in names) + " | "
        + " | ".join(f"{n} CPU s/100MiB" for n in names) + " | speed ratio | CPU ratio | exact |",
        "|" + "---|" * (2 + 2 * len(names) + 3),
    ]
    for row in ROWS:
        for placement in PLACEMENTS:
            cells = [rows.get((row[0], placement, n)) for n in names]
            ours = rows.get((row[0], placement, "tarnvale"))
            ref_values = [rows[(row[0], placement, n)] for n in refs if (row[0], placement, n) in rows]
            best_speed = max((r["speed"] for r in ref_values), default=None)
            best_cpu = min((r["cpu"] for r in ref_values), default=None)
            speeds = [f"{c['speed']:.1f}" if c else "–" for c in cells]
            cpus = [f"{c['cpu']:.3f}" if c else "–" for c in cells]
            exact = all(c["exact"] for c in cells if c)
            lines.append(f"| {row[0]} | {placement} | " + " | ".join(speeds) + " | " + " | ".join(cpus) + " | "
                         + (ratio(ours["speed"], best_speed) if ours else "–") + " | "
                         + (ratio(ours["cpu"], best_cpu) if ours else "–") + " | "
                         + ("yes" if exact else "**no**") + " |")
    lines += ["", "## Small requests (2000 sequential: RRQ, DATA 1, ACK 1 for a 100-byte file; RRQ for a "
              "missing file)", "",
              "| request | placement | " + " | ".join(f"{n} req/s" for n in names) + " | "
              + " | ".join(f"{n} µs CPU/req" for n in names) + " | CPU ratio |",
              "|" + "---|" * (3 + 2 * len(names))]
    for kind in ("file", "missing"):
        for placement in PLACEMENTS:
            cells = [small.get((kind, placement, n)) for n in names]
            ref_cpu = [small[(kind, placement, n)]["cpu_us"] for n in refs if (kind, placement, n) in small]
            ours = small.get((kind, placement, "tarnvale"))
            lines.append(f"| {kind} | {placement} | " + " | ".join(f"{c['rate']:.0f}" if c else "–" for c in cells)
                         + " | " + " | ".join(f"{c['cpu_us']:.1f}" if c else "–" for c in cells) + " | "
                         + (ratio(ours["cpu_us"], min(ref_cpu)) if ours and ref_cpu else "–") + " |")
    lines += ["", "## Concurrency (clients released together, each downloading 1 MiB at blksize 1428)", "",
              "| clients | server | wall s | exact | server CPU s | peak PSS MiB | wall ratio |", "|---|---|---|---|---|---|---|"]
    for clients in sorted({k[0] for k in concurrency}):
        ref_walls = [concurrency[(clients, n)]["seconds"] for n in refs
                     if (clients, n) in concurrency and concurrency[(clients, n)]["exact"] == clients]
        for n in names:
            c = concurrency.get((clients, n))
            if not c:
                continue
            wall_ratio = ratio(c["seconds"], min(ref_walls)) if n == "tarnvale" and ref_walls else ""
            lines.append(f"| {clients} | {n} | {c['seconds']:.2f} | {c['exact']}/{clients} | {c['cpu']:.2f} | "
                         f"{c['pss_mib']:.1f} | {wall_ratio} |")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    log(f"report written to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a 20 MiB file and fewer requests, for a fast look")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmark.md"))
    parser.add_argument("--only", help="comma-separated parts: rows,small,concurrency")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the references bind port 69 and the benchmark pins CPUs")
    big_size = (20 if args.quick else 100) << 20
    parts = set((args.only or "rows,small,concurrency").split(","))
    atftpd = build()
    source = prepare_files(big_size)
    servers = make_servers(source, atftpd)
    rows, small, concurrency = {}, {}, {}
    try:
        for server in servers:
            server.start()
        if "rows" in parts:
            rows = measure_rows(servers, source, args.runs, big_size)
        if "small" in parts:
            for placement in PLACEMENTS:
                small.update(measure_small(servers, placement, 500 if args.quick else 2000))
        if "concurrency" in parts:
            concurrency = measure_concurrency(servers, source, [50, 200] if args.quick else [200, 1000])
    finally:
        for server in servers:
            server.stop()
    report(args.out, rows, small, concurrency, servers, args.runs, big_size, any(s.cgroup for s in servers))


if __name__ == "__main__":
    main()
