#!/usr/bin/env python3
"""Side-by-side benchmark of Tarnvale against the TFTP servers operators would otherwise pick.

Every server runs on loopback, serves its own copy of the same files, and is measured in the same
invocation: throughput of the same client (atftp), server CPU time, small-request cost, many clients
at once, and 10,000 simultaneous transfers. Every request and download is checked (size and content);
a row with any failed request or inexact transfer is reported as FAILED, whatever its speed.

Usage: bench/run.sh [--runs N] [--quick] [--only parts] [--out docs/benchmark.md]
"""

import argparse
import datetime
import filecmp
import hashlib
import os
import platform
import resource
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
SIMULTANEOUS = 10000

# Open-files limits every server starts with: what a system service gets by default (the hard limit
# capped by what this shell may grant). A server that needs more descriptors raises its own soft
# limit, or refuses what it cannot carry.
DEFAULT_NOFILE = (1024, min(524288, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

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

    def __init__(self, name, root, address, port, command, windowsize, upload, env=None, simultaneous=False):
        self.name = name
        self.simultaneous = simultaneous  # takes part in the 10,000-transfer row
        self.nofile = DEFAULT_NOFILE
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
        limits = self.nofile
        self.process = subprocess.Popen(self.command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=self.env, start_new_session=True,
                                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limits))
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

    def open_files_limit(self):
        """The server's soft open-files limit as it stands now (it may have raised it itself)."""
        try:
            with open(f"/proc/{self.process.pid}/limits") as limits:
                for line in limits:
                    if line.startswith("Max open files"):
                        return line.split()[3]
        except OSError:
            pass
        return "?"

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
    with open(path, "rb") as data:
        return fnv1a_of(data.read())


def fnv1a_of(content):
    """The load client's hash of a file's bytes (its own starting value: both sides agree on it)."""
    value = 1469598103934665603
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
    run(["ninja", "-C", "build-release", f"-j{os.cpu_count()}", "Tarnvale", "tftp_load"], cwd=ROOT,
        stdout=subprocess.DEVNULL)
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
                     f"[Security]\nMaxConnections={SIMULTANEOUS}\nMaxConnectionsPerIP={SIMULTANEOUS}\n")
    servers.append(Server("tarnvale", root, "127.0.0.1", 17100,
                          [os.path.join(ROOT, "build-release", "Tarnvale"), ini], True, True, simultaneous=True))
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
                           f"--tftp-max={SIMULTANEOUS}", "--log-facility=/dev/null", "--pid-file="], False, False,
                          simultaneous=True))
    return servers


# A rules file as operators keep them: twenty rules, most of which match none of the benchmark's names,
# so that every request pays for trying them all.
NAME_RULES = r"""# Windows boot loaders, loaders built elsewhere, per-client files
rg	\\	/
r	^/tftpboot/(.*)	\1
r	^/srv/tftp/(.*)	\1
r	^/var/lib/tftpboot/(.*)	\1
r	^C:/(.*)	\1
ri	^boot/bcd$	Boot/BCD
ri	^efi/	EFI/
ri	^sources/(.*)\.wim$	sources/\1.wim
r	^pxelinux\.cfg/01-(.*)$	pxelinux.cfg/\1
a	^private/
aG	^backups/
rP	^running-config$	backups/\i/running-config
rG	^firmware\.bin$	firmware/\x.bin
r	^images/old/(.*)	images/\1
r	^(.*)\.BIN$	\1.bin
r	^grub2?/(.*)$	grub/\1
r	^ipxe/undionly\.kpxe$	undionly.kpxe
re	^uboot/(.*)$	u-boot/\1
g	//+	/
r	^\./(.*)	\1
"""


def make_names_server(source):
    """Tarnvale as make_servers starts it, plus the 20-rule file and case-insensitive names."""
    root = make_root(source, "tarnvale-names")
    rules = os.path.join(WORK, "tarnvale-names.map")
    with open(rules, "w") as out:
        out.write(NAME_RULES)
    ini = os.path.join(WORK, "tarnvale-names.ini")
    with open(ini, "w") as config:
        config.write(f"[General]\nRootDirectory={root}\nPort=17103\nBindAll=0\nBindAddresses=127.0.0.1\n"
                     "[Transfers]\nMaxWindowSize=64\n"
                     f"[Security]\nMaxConnections={SIMULTANEOUS}\nMaxConnectionsPerIP={SIMULTANEOUS}\n"
                     f"[Names]\nRemapFile={rules}\nCaseInsensitive=1\n")
    return Server("tarnvale-names", root, "127.0.0.1", 17103,
                  [os.path.join(ROOT, "build-release", "Tarnvale"), ini], True, True)


def measure_names(plain, names, source, count, runs):
    """Small requests of Tarnvale with and without the names features, taken in turns (split placement);
    the median of the runs for each."""
    samples = {}
    for _ in range(runs):
        for key, value in measure_small([plain, names], source, "split", count).items():
            samples.setdefault(key, []).append(value)
    return {key: {"rate": statistics.median(v["rate"] for v in values),
                  "cpu_us": statistics.median(v["cpu_us"] for v in values),
                  "failed": sum(v["failed"] for v in values)}
            for key, values in samples.items()}


def names_lines(results, count, runs):
    lines = ["| request | without: µs CPU/req | with: µs CPU/req | CPU ratio (target ≤ 1.20) | status |",
             "|---|---|---|---|---|"]
    for kind in ("file", "missing"):
        plain = results.get((kind, "split", "tarnvale"))
        names = results.get((kind, "split", "tarnvale-names"))
        if not plain or not names:
            continue
        failed = plain["failed"] + names["failed"]
        lines.append(f"| {kind} | {plain['cpu_us']:.1f} | {names['cpu_us']:.1f} | "
                     + (ratio(names["cpu_us"], plain["cpu_us"]) if not failed else "–") + " | "
                     + ("ok" if not failed else f"**FAILED**: {failed}/{count * runs * 2} requests") + " |")
    return lines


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
                speeds, cpus, failed = [], [], 0
                for _ in range(runs):
                    try:
                        elapsed, cpu, ok = transfer_once(server, row, client_cpu, source)
                    except subprocess.TimeoutExpired:
                        elapsed, cpu, ok = float("inf"), float("nan"), False
                    speeds.append(mib / elapsed)
                    cpus.append(cpu / mib * 100)
                    failed += 0 if ok else 1
                results[(row[0], placement, server.name)] = {
                    "speed": statistics.median(speeds), "cpu": statistics.median(cpus), "failed": failed,
                    "runs": runs,
                }
                log(f"{row[0]:<14} {placement:<6} {server.name:<10} {statistics.median(speeds):9.1f} MiB/s "
                    f"{statistics.median(cpus):7.3f} s CPU/100MiB "
                    + ("exact" if not failed else f"FAILED {failed}/{runs} runs"))
    return results


def load_fields(output):
    """The load generator's "key=value" line; empty if it printed none (it could not start)."""
    try:
        return dict(item.split("=", 1) for item in output.split())
    except ValueError:
        return {}


def measure_small(servers, source, placement, count):
    load = os.path.join(ROOT, "build-release", "bench", "tftp_load")
    server_cpu, client_cpu = PLACEMENTS[placement]
    small = os.path.join(source, SMALL)
    expectations = (("file", SMALL, f"{os.path.getsize(small)}:{fnv1a(small)}"), ("missing", "missing.bin", "error"))
    results = {}
    for server in servers:
        server.pin(server_cpu)
        for kind, name, expect in expectations:
            subprocess.run(["taskset", "-c", client_cpu, load, "small", server.address, str(server.port), name,
                            "200", expect], stdout=subprocess.DEVNULL)  # warm-up
            time.sleep(0.3)
            before = server.cpu_seconds()
            output = subprocess.run(["taskset", "-c", client_cpu, load, "small", server.address, str(server.port),
                                     name, str(count), expect], capture_output=True, text=True, timeout=300).stdout
            time.sleep(0.5)
            cpu = server.cpu_seconds() - before
            fields = load_fields(output)
            failed = int(fields.get("failed", count))
            results[(kind, placement, server.name)] = {
                "rate": float(fields.get("rate", "nan")), "cpu_us": cpu / count * 1e6, "failed": failed,
            }
            log(f"small {kind:<8} {placement:<6} {server.name:<10} {float(fields.get('rate', 'nan')):9.0f} req/s "
                f"{cpu / count * 1e6:7.1f} us CPU/req " + (f"FAILED {failed}/{count}" if failed else "all answered"))
    return results


def concurrent_once(server, clients, size, digest, give_up_seconds):
    """Releases `clients` downloads of the 1 MiB file together; samples the server's PSS meanwhile."""
    load = os.path.join(ROOT, "build-release", "bench", "tftp_load")
    server.pin("0-1")
    before = server.cpu_seconds()
    process = subprocess.Popen([load, "concurrent", server.address, str(server.port), ONE_MIB, str(clients),
                                "1428", str(size), str(digest), str(give_up_seconds)], stdout=subprocess.PIPE, text=True)
    peak = 0
    while process.poll() is None:
        peak = max(peak, server.pss_kib())
        time.sleep(0.02)
    output = process.stdout.read()
    time.sleep(0.5)
    cpu = server.cpu_seconds() - before
    fields = load_fields(output)
    result = {"clients": clients, "seconds": float(fields.get("seconds", "nan")), "cpu": cpu,
              "pss_mib": peak / 1024, "nofile": server.open_files_limit()}
    for key in ("exact", "refused", "inexact", "broken", "unfinished", "peak_active", "duplicates"):
        result[key] = int(fields.get(key, 0))
    result["median_seconds"] = float(fields.get("median_seconds", "nan"))
    # Anything not delivered exactly is a failure; the load generator not starting fails them all.
    result["failed"] = clients - result["exact"] if fields else clients
    log(f"concurrent {clients:<5} {server.name:<10} {result['seconds']:7.2f} s exact {result['exact']}/{clients} "
        f"refused {result['refused']} inexact {result['inexact']} broken {result['broken']} "
        f"unfinished {result['unfinished']} peak active {result['peak_active']} "
        f"duplicates {result['duplicates']} median client {result['median_seconds']:.2f} s CPU {cpu:6.2f} s "
        f"peak PSS {peak / 1024:6.1f} MiB open files {result['nofile']}")
    time.sleep(1)
    return result


def measure_concurrency(servers, source, clients_list):
    size = os.path.getsize(os.path.join(source, ONE_MIB))
    digest = fnv1a(os.path.join(source, ONE_MIB))
    return {(clients, server.name): concurrent_once(server, clients, size, digest, 300)
            for clients in clients_list for server in servers}


def measure_simultaneous(servers, source, clients):
    """The servers that can take 10,000 transfers at once, each with the 1 MiB file."""
    size = os.path.getsize(os.path.join(source, ONE_MIB))
    digest = fnv1a(os.path.join(source, ONE_MIB))
    return {server.name: concurrent_once(server, clients, size, digest, 900)
            for server in servers if server.simultaneous}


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


def status(failed, total, unit):
    return "ok" if not failed else f"**FAILED** ({failed}/{total} {unit})"


def transfer_lines(rows, names, refs):
    lines = [
        "| row | placement | " + " | ".join(f"{n} MiB/s" for n in names) + " | "
        + " | ".join(f"{n} CPU s/100MiB" for n in names) + " | speed ratio | CPU ratio | status |",
        "|" + "---|" * (2 + 2 * len(names) + 3),
    ]
    for row in ROWS:
        for placement in PLACEMENTS:
            cells = [rows.get((row[0], placement, n)) for n in names]
            if not any(cells):
                continue
            ours = rows.get((row[0], placement, "tarnvale"))
            # A reference that failed sets no bar, and a failed run of ours earns no ratio.
            passed_refs = [rows[(row[0], placement, n)] for n in refs
                           if (row[0], placement, n) in rows and not rows[(row[0], placement, n)]["failed"]]
            best_speed = max((r["speed"] for r in passed_refs), default=None)
            best_cpu = min((r["cpu"] for r in passed_refs), default=None)
            speeds = [(f"{c['speed']:.1f}" + (" ✗" if c["failed"] else "")) if c else "–" for c in cells]
            cpus = [f"{c['cpu']:.3f}" if c else "–" for c in cells]
            failures = [f"{n} {c['failed']}/{c['runs']} runs" for n, c in zip(names, cells) if c and c["failed"]]
            usable = ours and not ours["failed"]
            lines.append(f"| {row[0]} | {placement} | " + " | ".join(speeds) + " | " + " | ".join(cpus) + " | "
                         + (ratio(ours["speed"], best_speed) if usable else "–") + " | "
                         + (ratio(ours["cpu"], best_cpu) if usable else "–") + " | "
                         + ("ok" if not failures else "**FAILED**: " + ", ".join(failures)) + " |")
    return lines


def small_lines(small, names, count):
    lines = [
        "| request | placement | " + " | ".join(f"{n} req/s" for n in names) + " | "
        + " | ".join(f"{n} µs CPU/req" for n in names) + " | CPU ratio to dnsmasq | status |",
        "|" + "---|" * (4 + 2 * len(names)),
    ]
    for kind in ("file", "missing"):
        for placement in PLACEMENTS:
            cells = [small.get((kind, placement, n)) for n in names]
            if not any(cells):
                continue
            ours = small.get((kind, placement, "tarnvale"))
            dnsmasq = small.get((kind, placement, "dnsmasq"))
            failures = [f"{n} {c['failed']}/{count}" for n, c in zip(names, cells) if c and c["failed"]]
            usable = ours and dnsmasq and not ours["failed"] and not dnsmasq["failed"]
            lines.append(f"| {kind} | {placement} | "
                         + " | ".join((f"{c['rate']:.0f}" + (" ✗" if c["failed"] else "")) if c else "–"
                                      for c in cells)
                         + " | " + " | ".join(f"{c['cpu_us']:.1f}" if c else "–" for c in cells) + " | "
                         + (ratio(ours["cpu_us"], dnsmasq["cpu_us"]) if usable else "–") + " | "
                         + ("ok" if not failures else "**FAILED**: " + ", ".join(failures) + " requests")
                         + " |")
    return lines


def outcome_cells(c):
    return (f"{c['exact']}/{c['clients']} | {c['refused']} | {c['inexact']} | {c['broken'] + c['unfinished']} | "
            f"{c['peak_active']}")


def concurrency_lines(concurrency, names):
    lines = ["| clients | server | wall s | server CPU s | peak PSS MiB | exact | refused | inexact | lost | "
             "peak active | wall ratio to dnsmasq | CPU ratio to dnsmasq | status |",
             "|" + "---|" * 13]
    for clients in sorted({k[0] for k in concurrency}):
        dnsmasq = concurrency.get((clients, "dnsmasq"))
        for n in names:
            c = concurrency.get((clients, n))
            if not c:
                continue
            usable = n == "tarnvale" and dnsmasq and not c["failed"] and not dnsmasq["failed"]
            lines.append(f"| {clients} | {n} | {c['seconds']:.2f} | {c['cpu']:.2f} | {c['pss_mib']:.1f} | "
                         f"{outcome_cells(c)} | "
                         + (ratio(c["seconds"], dnsmasq["seconds"]) if usable else "") + " | "
                         + (ratio(c["cpu"], dnsmasq["cpu"]) if usable else "") + " | "
                         + status(c["failed"], clients, "not exact") + " |")
    return lines


def simultaneous_status(c):
    # A transfer refused with an ERROR at admission is a clean shortfall; anything else not exact fails.
    unclean = c["failed"] - c["refused"]
    if unclean:
        return f"**FAILED** ({unclean}/{c['clients']} neither exact nor refused)"
    return "ok" if not c["refused"] else f"refused cleanly: {c['refused']}"


def simultaneous_lines(simultaneous, servers, clients):
    lines = ["| server | wall s | server CPU s | peak PSS MiB | exact | refused | inexact | lost | peak active | "
             "open-files limit after | status |", "|" + "---|" * 11]
    for name, c in simultaneous.items():
        lines.append(f"| {name} | {c['seconds']:.2f} | {c['cpu']:.2f} | {c['pss_mib']:.1f} | {outcome_cells(c)} | "
                     f"{c['nofile']} | {simultaneous_status(c)} |")
    skipped = [s.name for s in servers if not s.simultaneous]
    if skipped:
        lines += ["", f"Not run for {', '.join(skipped)}: "
                  "tftpd-hpa forks a process per transfer and atftpd a thread per transfer (capped by "
                  f"`--maxthread`), which a 2-CPU machine cannot take {clients:,} times over; they already "
                  "lose or slow down at 1,000 clients."]
    return lines


def failed_rows(rows, small, concurrency, simultaneous):
    """One line per failed row, for the summary at the top of the report."""
    found = [f"transfer {k[0]} {k[1]}: {k[2]} {v['failed']}/{v['runs']} runs" for k, v in rows.items() if v["failed"]]
    found += [f"small {k[0]} {k[1]}: {k[2]} {v['failed']} requests" for k, v in small.items() if v["failed"]]
    found += [f"{k[0]} clients: {k[1]} {v['failed']} not exact" for k, v in concurrency.items() if v["failed"]]
    found += [f"{v['clients']} simultaneous: {k} {v['failed'] - v['refused']} neither exact nor refused"
              for k, v in simultaneous.items() if v["failed"] - v["refused"]]
    return found


def report(path, rows, small, concurrency, simultaneous, servers, args, big_size, small_count, cgroup, names_cost=None):
    names = [s.name for s in servers if s.name != "tarnvale-names"]
    refs = [n for n in names if n != "tarnvale"]
    failures = failed_rows(rows, small, concurrency, simultaneous)
    lines = [
        "# Benchmark: Tarnvale against reference TFTP servers",
        "",
    ]
    if args.quick:
        lines += ["**Quick run** (`bench/run.sh --quick`): a smaller file, fewer requests and clients. A look, not "
                  "a measurement to quote.", ""]
    lines += [
        f"Measured {datetime.date.today().isoformat()} on {machine_line()}, by `bench/run.sh` "
        f"(median of {args.runs} run{'s' if args.runs != 1 else ''}, {big_size >> 20} MiB file, client atftp "
        f"{subprocess.run(['dpkg-query', '-W', '-f=${Version}', 'atftp'], capture_output=True, text=True).stdout}).",
        "",
        f"Tarnvale runs with `MaxWindowSize=64` and `MaxConnections`/`MaxConnectionsPerIP` raised to {SIMULTANEOUS} "
        "for the benchmark; the references run with their defaults except where a limit would refuse the load "
        f"(atftpd `--maxthread 2000`, dnsmasq `--tftp-max={SIMULTANEOUS}`). Every server starts with the "
        f"open-files limit a system service gets by default (soft {DEFAULT_NOFILE[0]}, hard {DEFAULT_NOFILE[1]}) "
        "and must raise it itself or refuse what it cannot carry. Server CPU is "
        + ("the cgroup's cpuacct usage (all threads and children, exited ones included)."
           if cgroup else "read from /proc (threads and reaped children)."),
        "Placements: *split* pins the server to CPU 0 and the client to CPU 1; *shared* pins both to CPU 1.",
        "Ratios compare Tarnvale with the best reference of the same row (transfers) or with dnsmasq (small "
        "requests, many clients): throughput ratio > 1 and CPU or wall ratio < 1 are better.",
        "",
        "Every answer is checked: each download's size and content (atftp's file compared byte for byte, FNV-1a of every "
        "download in the load generator), each small request's one DATA packet against the file, each refusal "
        "for an ERROR. A row with any failed request or inexact transfer is marked **FAILED** whatever its "
        "speed; a failed server's figures are marked ✗ and earn no ratio and set no bar.",
        "",
        "## Failed rows",
        "",
    ]
    lines += [f"- {f}" for f in failures] if failures else ["None."]
    if rows:
        lines += ["", f"## Transfers ({big_size >> 20} MiB)", ""] + transfer_lines(rows, names, refs)
    if small:
        lines += ["", f"## Small requests ({small_count} sequential: RRQ, DATA 1, ACK 1 for a 100-byte file; RRQ for "
                  "a missing file, answered by an ERROR)", ""] + small_lines(small, names, small_count)
    if names_cost:
        lines += ["", "## Small requests with names as clients send them", "",
                  f"Small requests as above ({small_count} a run, split placement, median of {args.runs} runs taken "
                  "in turns) to Tarnvale as configured for the benchmark and to a second instance that "
                  "also has `[Names]` with a 20-rule `RemapFile` (none of whose rules rewrites the names asked "
                  "for) and `CaseInsensitive=1`. The missing file is looked up ignoring case each time, which "
                  "reads the root directory.", ""] + names_lines(names_cost, small_count, args.runs)
    if concurrency:
        lines += ["", "## Many clients (released together, each downloading 1 MiB at blksize 1428)", "",
                  "*Lost* counts transfers broken off or unfinished after 5 minutes; *peak active* is the most "
                  "transfers the load generator saw in progress at once.", ""] + concurrency_lines(concurrency, names)
    if simultaneous:
        clients = next(iter(simultaneous.values()))["clients"]
        lines += ["", f"## {clients:,} simultaneous transfers (one load-generator process, 1 MiB each at "
                  "blksize 1428, sources spread over 127.0.0.1 and 127.0.1.x)", "",
                  "A transfer refused at once with an ERROR (the server cannot carry it) is a clean shortfall; "
                  "any other transfer that is not byte-exact (or unfinished after 15 minutes) fails the row. "
                  "*Peak active* below the number of clients means the server served them in turns.", ""] \
            + simultaneous_lines(simultaneous, servers, clients)
    lines += kept_sections(path)
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    log(f"report written to {path}")


# Sections that other scripts write into the same report, kept as they stand when this one rewrites it.
FOREIGN_SECTIONS = ("## Lossy and distant links",)  # bench/lossy.py


def kept_sections(path):
    try:
        with open(path) as report_file:
            existing = report_file.read().splitlines()
    except OSError:
        return []
    kept = []
    for at, line in enumerate(existing):
        if line.strip() in FOREIGN_SECTIONS:
            end = next((i for i in range(at + 1, len(existing)) if existing[i].startswith("## ")), len(existing))
            kept += [""] + existing[at:end]
    while kept and not kept[-1].strip():
        kept.pop()
    return kept


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true",
                        help="a 20 MiB file, 500 small requests, 50 and 200 clients and 2,000 simultaneous transfers")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmark.md"))
    parser.add_argument("--only", help="comma-separated parts: rows,small,concurrency,simultaneous,names")
    parser.add_argument("--simultaneous", type=int, help=f"transfers in the simultaneous row (default {SIMULTANEOUS}, "
                        "2000 with --quick)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the references bind port 69 and the benchmark pins CPUs")
    big_size = (20 if args.quick else 100) << 20
    small_count = 500 if args.quick else 2000
    simultaneous_count = args.simultaneous or (2000 if args.quick else SIMULTANEOUS)
    parts = set((args.only or "rows,small,concurrency,simultaneous,names").split(","))
    atftpd = build()
    source = prepare_files(big_size)
    servers = make_servers(source, atftpd)
    names_server = make_names_server(source) if "names" in parts else None
    # The names row alone needs no reference server.
    running = [servers[0]] if parts == {"names"} else list(servers)
    if names_server:
        running.append(names_server)
    rows, small, concurrency, simultaneous, names_cost = {}, {}, {}, {}, {}
    started = time.monotonic()
    try:
        for server in running:
            server.start()
        if "rows" in parts:
            rows = measure_rows(servers, source, args.runs, big_size)
        if "small" in parts:
            for placement in PLACEMENTS:
                small.update(measure_small(servers, source, placement, small_count))
        if "concurrency" in parts:
            concurrency = measure_concurrency(servers, source, [50, 200] if args.quick else [200, 1000])
        if "simultaneous" in parts:
            simultaneous = measure_simultaneous(servers, source, simultaneous_count)
        if names_server:
            names_cost = measure_names(servers[0], names_server, source, small_count, args.runs)
    finally:
        for server in running:
            server.stop()
    log(f"measured in {time.monotonic() - started:.0f} s")
    report(args.out, rows, small, concurrency, simultaneous, servers, args, big_size, small_count,
           any(s.cgroup for s in running), names_cost)


if __name__ == "__main__":
    main()
