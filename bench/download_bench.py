#!/usr/bin/env python3
"""Download engine against the reference tools, in one run, pair by pair.

Serves one file of --size-mib MiB from nginx on 127.0.0.1, pinned to one core.
The served file and every download land on a tmpfs (--tmpfs, /dev/shm), so the
disk and the kernel's writeback stay out of the figures. Each benchmark runs
its two commands --pairs times, alternated (A-B, then B-A), each under
/usr/bin/time and taskset; deleting the output and syncing happen outside the
timing. When run as root, nginx and each timed command run at the highest
priority, so that other work on the machine keeps a small share of the cores.

Full loopback speed (server on one core, client on the other):
  download         bench_download download URL OUT      vs  curl -s -o OUT URL
  md5              bench_download md5 FILE              vs  md5sum FILE
  download+verify  bench_download download URL OUT MD5  vs  curl ... && md5sum OUT

Limited link (nginx limit_rate, about 200 MB/s; the client may use every core,
as it would against a remote server, the server keeps its one):
  verify cost      bench_download download URL OUT MD5  vs  bench_download download URL OUT
  download+verify  bench_download download URL OUT MD5  vs  curl ... && md5sum OUT

Prints each pair, the median of the per-pair ratios with their spread, the
CPU seconds (user + system) per GiB of each side, the engine's peak resident
memory, and then each target with its measured value and whether it is met.
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cores():
    """(server core, client core, every core) from this process's affinity."""
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 2:
        return available[0], available[0], available
    return available[0], available[1], available


def filesystem_type(path):
    """Type of the file system mounted deepest above path (from /proc/self/mounts)."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


def raise_priority():
    """Gives this process, and so nginx and every timed command, nice -20 (root only)."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -20)
        return True
    except PermissionError:
        return False


def own_session():
    """Runs in each child before its exec: a session of its own, at the highest priority.

    Other work on the machine otherwise takes turns on the pinned cores and shows
    in the wall times. The scheduler shares a core between sessions (autogroups)
    before it looks at nice values, so the child gets a session whose autogroup
    is at -20 too (root only; without autogroups the nice value alone counts)."""
    os.setsid()
    try:
        with open("/proc/self/autogroup", "w") as f:
            f.write("-20")
    except OSError:
        pass


class Run:
    def __init__(self, wall, rss_kib, cpu):
        self.wall = wall
        self.rss_kib = rss_kib
        self.cpu = cpu


def run_timed(command, cpu_list, rss_file):
    """Runs command pinned to cpu_list; returns its wall time, peak RSS and CPU seconds.

    /usr/bin/time reports the peak RSS of the command alone (a child forked from
    this Python process would count Python's own memory) and the CPU time of the
    command with the children it waited for (curl and md5sum under sh). Both
    sides of a pair go through the same wrappers."""
    start = time.perf_counter()
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", rss_file, "taskset", "-c", cpu_list] + command,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=own_session)
    try:
        status = process.wait()
    except BaseException:
        # In its own session the command misses the terminal's Ctrl-C.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        raise
    elapsed = time.perf_counter() - start
    if status != 0:
        raise RuntimeError("failed (status %d): %s" % (status, " ".join(command)))
    with open(rss_file) as f:
        rss, user, system = f.read().split()[-3:]
    return Run(elapsed, int(rss), float(user) + float(system))


def make_file(path, size_mib):
    chunk = os.urandom(1 << 20)
    digest = hashlib.md5()
    with open(path, "wb") as f:
        for i in range(size_mib):
            # Vary each MiB so that nothing repeats at a short period.
            block = i.to_bytes(8, "little") + chunk[8:]
            f.write(block)
            digest.update(block)
    return digest.hexdigest()


def start_nginx(folder, docs, port, core, limit_bytes):
    conf = os.path.join(folder, "nginx.conf")
    temps = " ".join("%s_temp_path %s/%s;" % (t, folder, t) for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write("daemon off; master_process off; worker_processes 1; pid %s/nginx.pid;\n" % folder)
        f.write("error_log %s/error.log;\nevents { worker_connections 64; }\n" % folder)
        f.write("http { access_log off; %s default_type application/octet-stream; sendfile on;\n" % temps)
        f.write(" server { listen 127.0.0.1:%d; root %s;\n" % (port, docs))
        f.write("  location / { }\n")
        # The same file behind a link of limited rate.
        f.write("  location /limited/ { alias %s/; limit_rate %d; } } }\n" % (docs, limit_bytes))
    process = subprocess.Popen(["taskset", "-c", str(core), "/usr/sbin/nginx", "-p", folder + "/",
                                "-e", folder + "/error.log", "-c", conf],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=own_session)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("nginx did not start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("nginx did not answer")


class Bench:
    """Two commands timed pair by pair; figure(engine run, reference run) gives one pair's ratio."""

    def __init__(self, scenario, name, sides, cpus, prepare, figure, figure_text):
        self.scenario = scenario
        self.name = name
        self.sides = sides  # [(label, command builder), (label, command builder)]; the first is the engine
        self.cpus = cpus
        self.prepare = prepare
        self.figure = figure
        self.figure_text = figure_text
        self.runs = {label: [] for label, _ in sides}
        self.figures = []

    def run_pair(self, pair, rss_file, record=True):
        order = self.sides if pair % 2 == 0 else list(reversed(self.sides))
        runs = {}
        for label, command in order:
            self.prepare()
            runs[label] = run_timed(command(), self.cpus, rss_file)
        if not record:
            return
        (engine, _), (reference, _) = self.sides
        value = self.figure(runs[engine].wall, runs[reference].wall)
        self.figures.append(value)
        for label in runs:
            self.runs[label].append(runs[label])
        print("  pair %d %-8s %-16s %13s %6.3f s  %11s %6.3f s  %s %.3f  CPU %5.2f/%5.2f s  engine RSS %4.1f MiB" %
              (pair + 1, self.scenario, self.name, engine, runs[engine].wall, reference, runs[reference].wall,
               self.figure_text, value, runs[engine].cpu, runs[reference].cpu, runs[engine].rss_kib / 1024.0),
              flush=True)

    def median(self):
        return statistics.median(self.figures)

    def spread(self):
        return "%.3f..%.3f" % (min(self.figures), max(self.figures))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True, help="path of bench_download")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--limit-mb-s", type=float, default=200.0, help="rate of the limited link, in 10^6 bytes/s")
    parser.add_argument("--tmpfs", default="/dev/shm", help="where the served file and the downloads live")
    args = parser.parse_args()

    for tool in ("curl", "md5sum", "taskset", "/usr/bin/time", "/usr/sbin/nginx"):
        if not shutil.which(tool):
            sys.exit("missing tool: %s" % tool)
    if filesystem_type(args.tmpfs) != "tmpfs":
        sys.exit("%s is not a tmpfs (it is %s)" % (args.tmpfs, filesystem_type(args.tmpfs)))
    needed = 2 * args.size_mib * (1 << 20) + (64 << 20)
    if shutil.disk_usage(args.tmpfs).free < needed:
        sys.exit("%s has less than %d MiB free" % (args.tmpfs, needed >> 20))

    # A stop request ends the run through the clean-up below (nginx, the tmpfs folder).
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    began = time.monotonic()
    prioritised = raise_priority()
    server_core, client_core, every_core = cores()
    full_cpus = str(client_core)
    limited_cpus = ",".join(str(c) for c in every_core)
    limit_bytes = int(args.limit_mb_s * 1e6)
    gib = args.size_mib / 1024.0
    folder = tempfile.mkdtemp(prefix="norvale-bench-", dir=args.tmpfs)
    docs = os.path.join(folder, "docs")
    os.mkdir(docs)
    source = os.path.join(docs, "big.bin")
    out = os.path.join(folder, "out.bin")
    rss_file = os.path.join(folder, "rss.txt")
    nginx = None
    try:
        print("making a %d MiB file on %s ..." % (args.size_mib, args.tmpfs), flush=True)
        checksum = make_file(source, args.size_mib)
        port = free_port()
        nginx = start_nginx(folder, docs, port, server_core, limit_bytes)
        url = "http://127.0.0.1:%d/big.bin" % port
        limited_url = "http://127.0.0.1:%d/limited/big.bin" % port
        engine = os.path.abspath(args.engine)

        def fresh():
            if os.path.exists(out):
                os.remove(out)
            os.sync()

        def curl_md5sum(address):
            return ["sh", "-c", 'curl -s -o "$1" "$2" && md5sum "$1" >/dev/null', "sh", out, address]

        def faster(engine_wall, reference_wall):
            return reference_wall / engine_wall

        def costlier(engine_wall, reference_wall):
            return engine_wall / reference_wall

        speed = "ratio"
        full = [
            Bench("full", "download", [("engine", lambda: [engine, "download", url, out]),
                                       ("curl", lambda: ["curl", "-s", "-o", out, url])],
                  full_cpus, fresh, faster, speed),
            Bench("full", "md5", [("engine", lambda: [engine, "md5", source]),
                                  ("md5sum", lambda: ["md5sum", source])],
                  full_cpus, lambda: None, faster, speed),
            Bench("full", "download+verify", [("engine", lambda: [engine, "download", url, out, checksum]),
                                              ("curl+md5sum", lambda: curl_md5sum(url))],
                  full_cpus, fresh, faster, speed),
        ]
        limited = [
            Bench("limited", "verify cost", [("engine+verify", lambda: [engine, "download", limited_url, out, checksum]),
                                             ("engine", lambda: [engine, "download", limited_url, out])],
                  limited_cpus, fresh, costlier, "cost"),
            Bench("limited", "download+verify", [("engine", lambda: [engine, "download", limited_url, out, checksum]),
                                                 ("curl+md5sum", lambda: curl_md5sum(limited_url))],
                  limited_cpus, fresh, faster, speed),
        ]
        benches = full + limited

        # One untimed round at full speed warms the programs and the caches; the
        # limited link adds nothing to warm.
        for bench in full:
            bench.run_pair(0, rss_file, record=False)

        print("server on core %d; full speed: client on core %s; limited link (%.0f MB/s): client on cores %s" %
              (server_core, full_cpus, limit_bytes / 1e6, limited_cpus))
        print("priority: %s" % ("nice -20, each command in a session of its own at -20" if prioritised else
                                  "normal (not root): other work on the machine shows in the wall times"))
        print("%d pairs alternated; ratio = reference time / engine time (above 1: the engine is faster);"
              " cost = engine+verify time / engine time" % args.pairs, flush=True)
        for pair in range(args.pairs):
            for bench in benches:
                bench.run_pair(pair, rss_file)

        print()
        print("median of the pairs, spread min..max:")
        for bench in benches:
            print("  %-8s %-16s %s %.3f  spread %s" %
                  (bench.scenario, bench.name, bench.figure_text, bench.median(), bench.spread()))

        link_wall = statistics.median(r.wall for r in limited[0].runs["engine"])
        print("limited link: the engine's download-only at %.0f MB/s (median), against a limit of %.0f MB/s" %
              (args.size_mib * (1 << 20) / link_wall / 1e6, limit_bytes / 1e6))

        print("CPU seconds per GiB (user + system, median of the runs; the client side only):")
        for bench in benches:
            cells = ["%13s %5.2f" % (label, statistics.median(r.cpu for r in bench.runs[label]) / gib)
                     for label, _ in bench.sides]
            print("  %-8s %-16s %s" % (bench.scenario, bench.name, "  ".join(cells)))

        peak_rss_mib = max(r.rss_kib for b in benches if b.name != "md5"
                           for label, _ in b.sides if label.startswith("engine") for r in b.runs[label]) / 1024.0

        full_download, _, full_verify = full
        verify_cost, limited_verify = limited
        targets = [
            ("download vs curl, output on tmpfs", full_download.median(), ">=", 1.0, full_download.spread()),
            ("download+verify vs curl+md5sum, one core each", full_verify.median(), ">=", 1.1, full_verify.spread()),
            ("limited link: engine download+verify / download-only wall time", verify_cost.median(), "<=", 1.05,
             verify_cost.spread()),
            ("limited link: download+verify vs curl+md5sum", limited_verify.median(), ">=", 1.25,
             limited_verify.spread()),
            ("engine peak RSS of a %d MiB download, MiB" % args.size_mib, peak_rss_mib, "<", 16.0, None),
        ]
        print()
        print("targets:")
        unmet = 0
        for text, value, relation, bound, spread in targets:
            ok = {">=": value >= bound, "<=": value <= bound, "<": value < bound}[relation]
            unmet += 0 if ok else 1
            print("  %-64s %7.3f  [%s %.2f] %-7s%s" %
                  (text, value, relation, bound, "met" if ok else "NOT met", "  spread " + spread if spread else ""))
        print("  %s" % ("every target met" if unmet == 0 else "%d of %d targets not met" % (unmet, len(targets))))
        if args.pairs < 7 or args.size_mib != 1024:
            print("  (the targets are set for 7 pairs or more and a 1024 MiB file)")
        print("benchmark time %.0f s" % (time.monotonic() - began))
        return 0
    finally:
        if nginx is not None:
            nginx.send_signal(signal.SIGTERM)
            try:
                nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
