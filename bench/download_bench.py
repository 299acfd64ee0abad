#!/usr/bin/env python3
"""Download engine against the reference tools, in one run, pair by pair.

Serves one file of --size-mib MiB from nginx on 127.0.0.1 (pinned to one core)
and times, with the client pinned to another core and the two commands of each
pair alternated (A-B, then B-A):

  download         bench_download download URL OUT      vs  curl -s -o OUT URL
  md5              bench_download md5 FILE              vs  md5sum FILE
  download+verify  bench_download download URL OUT MD5  vs  curl ... && md5sum OUT

Deleting the output and flushing it to disk happen outside the timing. Prints
each pair, then per benchmark the median of the per-pair ratios (reference time
over engine time: above 1 means the engine is faster) with their spread, and
the engine's peak resident memory. The same ratios of the client's CPU time
(user + system) follow: on a machine shared with other work they vary much less
than wall-clock times, but leave out time spent waiting (on the network, the disk).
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

TARGETS = {"download": 0.9, "md5": 1.0, "download+verify": 0.9}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cores():
    available = sorted(os.sched_getaffinity(0))
    if len(available) < 2:
        return available[0], available[0]
    return available[0], available[1]


def run_timed(command, core, rss_file):
    """Runs command pinned to core; returns (seconds, peak RSS in KiB, CPU seconds).

    /usr/bin/time reports the peak: a child forked from this Python process
    would count Python's own memory in its peak. Both sides of a pair go through
    the same wrappers."""
    start = time.perf_counter()
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", rss_file, "taskset", "-c", str(core)] + command,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    status = process.wait()
    elapsed = time.perf_counter() - start
    if status != 0:
        raise RuntimeError("failed: %s" % " ".join(command))
    with open(rss_file) as f:
        rss, user, system = f.read().split()[-3:]
    return elapsed, int(rss), float(user) + float(system)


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


def start_nginx(folder, docs, port, core):
    conf = os.path.join(folder, "nginx.conf")
    temps = " ".join("%s_temp_path %s/%s;" % (t, folder, t) for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as f:
        f.write("daemon off; master_process off; worker_processes 1; pid %s/nginx.pid;\n" % folder)
        f.write("error_log %s/error.log;\nevents { worker_connections 64; }\n" % folder)
        f.write("http { access_log off; %s default_type application/octet-stream; sendfile on;\n" % temps)
        f.write(" server { listen 127.0.0.1:%d; root %s; location / { } } }\n" % (port, docs))
    process = subprocess.Popen(["taskset", "-c", str(core), "/usr/sbin/nginx", "-p", folder + "/",
                                "-e", folder + "/error.log", "-c", conf],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True, help="path of bench_download")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--pairs", type=int, default=5)
    args = parser.parse_args()

    for tool in ("curl", "md5sum", "taskset", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit("missing tool: %s" % tool)

    server_core, client_core = cores()
    folder = tempfile.mkdtemp(prefix="norvale-bench-")
    docs = os.path.join(folder, "docs")
    os.mkdir(docs)
    source = os.path.join(docs, "big.bin")
    out = os.path.join(folder, "out.bin")
    rss_file = os.path.join(folder, "rss.txt")
    nginx = None
    try:
        print("making a %d MiB file ..." % args.size_mib, flush=True)
        checksum = make_file(source, args.size_mib)
        port = free_port()
        nginx = start_nginx(folder, docs, port, server_core)
        url = "http://127.0.0.1:%d/big.bin" % port
        engine = os.path.abspath(args.engine)

        def fresh():
            if os.path.exists(out):
                os.remove(out)
            os.sync()

        commands = {
            "download": (
                lambda: [engine, "download", url, out],
                lambda: ["curl", "-s", "-o", out, url], fresh),
            "md5": (
                lambda: [engine, "md5", source],
                lambda: ["md5sum", source], lambda: None),
            "download+verify": (
                lambda: [engine, "download", url, out, checksum],
                lambda: ["sh", "-c", 'curl -s -o "$1" "$2" && md5sum "$1" >/dev/null', "sh", out, url], fresh),
        }

        # One untimed round warms the page cache and the programs.
        for name, (eng, ref, prepare) in commands.items():
            prepare()
            run_timed(eng(), client_core, rss_file)
            prepare()
            run_timed(ref(), client_core, rss_file)

        ratios = {name: [] for name in commands}
        cpu_ratios = {name: [] for name in commands}
        peak_rss = 0
        print("server on core %d, client on core %d; %d pairs; times in seconds" %
              (server_core, client_core, args.pairs), flush=True)
        for pair in range(args.pairs):
            for name, (eng, ref, prepare) in commands.items():
                order = ["engine", "reference"] if pair % 2 == 0 else ["reference", "engine"]
                times = {}
                cpu = {}
                rss_kib = 0
                for who in order:
                    prepare()
                    elapsed, rss, cpu[who] = run_timed(eng() if who == "engine" else ref(), client_core, rss_file)
                    times[who] = elapsed
                    if who == "engine":
                        rss_kib = rss
                        peak_rss = max(peak_rss, rss)
                ratio = times["reference"] / times["engine"]
                ratios[name].append(ratio)
                cpu_ratio = cpu["reference"] / cpu["engine"] if cpu["engine"] > 0 else float("nan")
                cpu_ratios[name].append(cpu_ratio)
                print("  pair %d %-16s engine %7.3f  reference %7.3f  ratio %.3f  (CPU %.2f/%.2f s, ratio %.3f)"
                      "  engine RSS %5.1f MiB" %
                      (pair + 1, name, times["engine"], times["reference"], ratio, cpu["engine"], cpu["reference"],
                       cpu_ratio, rss_kib / 1024.0), flush=True)

        print()
        print("median ratio (reference time / engine time; target in brackets), spread min..max:")
        met = True
        for name, values in ratios.items():
            median = statistics.median(values)
            ok = median >= TARGETS[name]
            met = met and ok
            print("  %-16s %.3f  [>= %.2f %s]  spread %.3f..%.3f" %
                  (name, median, TARGETS[name], "met" if ok else "NOT met", min(values), max(values)))
        print("median ratio of the client's CPU time (user + system; steadier on a busy machine):")
        for name, values in cpu_ratios.items():
            print("  %-16s %.3f  spread %.3f..%.3f" % (name, statistics.median(values), min(values), max(values)))
        rss_mib = peak_rss / 1024.0
        print("  engine peak RSS  %.1f MiB  [< 32 MiB %s]" % (rss_mib, "met" if rss_mib < 32 else "NOT met"))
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
