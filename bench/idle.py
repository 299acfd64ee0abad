#!/usr/bin/env python3
"""What the updater's window costs while it waits, measured on the real binary.

Runs the real updater on a private Xvfb display against our fault server on
127.0.0.1, in a sandbox of its own (home, mount base, no helper tool), and
brings it into a waiting state:

  failed install   the image downloads and verifies, the install cannot run
                   (no helper tool): "Install failed." with its two buttons
  slow download    the image trickles in (1 KiB a second): the bar moves a
                   pixel now and then

Once the state is reached it reads the process's CPU time (the scheduler's
run time of its threads, to the nanosecond) twice, --seconds apart, and its peak resident memory (VmHWM)
at the end, and prints them against the targets: at most 1.5 times the CPU
time of the bare framework window with the same timer and the same refresh
(below), and a peak RSS below 24 MiB. The share of a core is printed but not
judged: the framework's own floor for a window with a 50 ms timer varies with
the machine's cost of a context switch.

The updater's time is also given by thread: the framework's timer thread
(which wakes for every tick of the 50 ms timer and hands it to the GUI
thread), the GUI thread, and the rest (log writer, install and download
workers).

Side by side, over the same seconds on the same display, it measures the
reference (--reference, bench_idle_window): a bare framework window of the
same size with a 50 ms timer that does nothing, as it comes and with its
refresh timer lowered as the updater lowers its own, and that last window
without its timer. The ratios are the updater's CPU time over the
reference's; the one judged is against the window with the same timer and the
same refresh as the updater's.
"""

import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

TARGET_CPU_RATIO = 1.5
TARGET_RSS_MIB = 24.0
SKU = "IDLE-BENCH"
IMAGE = "Idle_Bench_2.dmg"


class FaultServer:
    def __init__(self, script):
        self.process = subprocess.Popen([sys.executable, script, "--port", "0"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            raise RuntimeError("the fault server did not start")
        self.port = int(line[1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def control(self, what, rule=None, method="POST"):
        data = json.dumps(rule).encode() if rule is not None else b""
        request = urllib.request.Request(self.url("/_fault/" + what), data=data if method == "POST" else None,
                                         method=method)
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()

    def requests(self):
        return json.loads(self.control("requests", method="GET"))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as display:
            number = display.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def wait_for(condition, bound, what):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("never reached: " + what)
        time.sleep(0.05)


def cpu_seconds(pid):
    """CPU time of every thread of pid, in seconds, to the nanosecond.

    /proc/PID/stat counts in clock ticks (10 ms: 0.05 % of one core over
    20 s), too coarse for shares of a few tenths of a percent; the scheduler's
    own run time of each thread (/proc/PID/task/TID/schedstat) is exact. A
    waiting program starts and ends no threads, so the sum over the threads
    alive at each reading is the process's time."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def thread_seconds(pid):
    """{tid: (name, CPU seconds)} of the threads of pid."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                threads[int(tid)] = (name, int(f.read().split()[0]) / 1e9)
        except FileNotFoundError:
            pass
    return threads


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for %d" % pid)


REFERENCES = ([], ["--limit-refresh"], ["--limit-refresh", "--no-timer"])


def start_reference(reference, xvfb, arguments):
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": tempfile.gettempdir(), "DISPLAY": xvfb.display}
    return subprocess.Popen([reference] + arguments, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def measure(name, updater, reference, server, xvfb, sandbox, image_rule, reached, seconds):
    server.control("reset")
    image = os.path.join(sandbox, "image.bin")
    with open(image, "rb") as f:
        data = f.read()
    answer = {"total": 1, "resources": [{
        "product_sku": SKU, "name": "Idle Bench", "version": "2.0",
        "permalink": server.url("/files/" + IMAGE), "resources_site_link": "http://127.0.0.1/",
        "size": len(data), "checksum": hashlib.md5(data).hexdigest()}]}
    server.control("route", {"path": "/api/resources/soft/%s/mac/latest" % SKU, "body": json.dumps(answer)})
    server.control("route", dict({"path": "/files/" + IMAGE, "body_file": image}, **image_rule))

    home = os.path.join(sandbox, name, "home")
    os.makedirs(os.path.join(home, "Downloads"))
    run_dir = os.path.join(sandbox, name, "run")
    os.makedirs(run_dir, mode=0o700)
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": home,
        "DISPLAY": xvfb.display,
        # No helper tool can be started: a silent install fails.
        "UPDATER_HELPER_PATH": os.path.join(sandbox, "no-helper"),
        "UPDATER_PKEXEC": os.path.join(sandbox, "no-pkexec"),
        "UPDATER_IPC_SYSTEM_DIR": run_dir,
        "UPDATER_MOUNT_BASE": os.path.join(sandbox, name, "Volumes", "updatemanager"),
        "UPDATER_INSTALL_ROOT": os.path.join(sandbox, name, "target"),
        "UPDATER_OS_VERSION": "10.15.7",
    }
    output = open(os.path.join(sandbox, name, "updater.out"), "wb")
    process = subprocess.Popen([updater, "--product-sku", SKU, "--server", server.url(""), "--", "/bin/true"],
                               env=env, stdout=output, stderr=subprocess.STDOUT, cwd=sandbox)
    references = []
    try:
        wait_for(lambda: process.poll() is None and reached(server, home), 120, name)
        references = [start_reference(reference, xvfb, arguments) for arguments in REFERENCES]
        # Let the last change of state settle, and the references show their windows.
        time.sleep(2)
        if process.poll() is not None:
            raise RuntimeError("%s: the updater ended (status %s)" % (name, process.returncode))
        pids = [process.pid] + [r.pid for r in references]
        before = [cpu_seconds(pid) for pid in pids]
        threads_before = thread_seconds(process.pid)
        start = time.monotonic()
        time.sleep(seconds)
        used = [cpu_seconds(pid) - b for pid, b in zip(pids, before)]
        threads_after = thread_seconds(process.pid)
        elapsed = time.monotonic() - start
        peak = peak_rss_kib(process.pid) / 1024.0
    finally:
        for r in references:
            stop(r)
        stop(process)
        output.close()
    shares = [100.0 * u / elapsed for u in used]
    by_kind = {"framework timer": 0.0, "GUI": 0.0, "others": 0.0}
    for tid, (thread_name, after) in threads_after.items():
        kind = "GUI" if tid == process.pid else "framework timer" if thread_name == "JUCE Timer" else "others"
        by_kind[kind] += 100.0 * (after - threads_before.get(tid, (thread_name, 0.0))[1]) / elapsed

    def ratio(ours, theirs):
        return "%.2f" % (ours / theirs) if theirs > 0 else "-"

    # Judged on the ratio as printed, so that a "1.50" reads as met and a "1.51" never does; a
    # reference that used no measurable time cannot be compared with.
    same = round(used[0] / used[2], 2) if used[2] > 0 else None
    cpu_ok = same is not None and same <= TARGET_CPU_RATIO
    rss_ok = peak < TARGET_RSS_MIB
    print("%-15s  updater CPU %.3f %% of one core (%.4f s in %.1f s), peak RSS %.1f MiB" % (
        name, shares[0], used[0], elapsed, peak))
    print("%-15s  by thread: the framework's timer thread %.3f %%, GUI thread %.3f %%, the others %.3f %%" % (
        "", by_kind["framework timer"], by_kind["GUI"], by_kind["others"]))
    print("%-15s  bare window with a 50 ms timer %.3f %% (updater/it %s); refresh limited as the updater's %.3f %% "
          "(updater/it %s); that window without its timer %.3f %%" % (
              "", shares[1], ratio(used[0], used[1]), shares[2], ratio(used[0], used[2]), shares[3]))
    print("%-15s  target CPU <= %.1fx the window with the same timer and refresh: %s; peak RSS < %.0f MiB: %s" % (
        "", TARGET_CPU_RATIO, "met" if cpu_ok else "NOT MET", TARGET_RSS_MIB, "met" if rss_ok else "NOT MET"))
    return cpu_ok and rss_ok


def install_failed(server, home):
    # The install runs once the image is downloaded and verified; with no helper
    # tool it fails at once and the window is left offering the manual install.
    # The download is removed only after a successful install, so its .confirm
    # file (written once verified) and a finished image request mark the moment.
    downloads = os.path.join(home, "Downloads")
    return any(name.endswith(".confirm") for name in os.listdir(downloads))


def downloading(server, home):
    return any(r["path"] == "/files/" + IMAGE for r in server.requests())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--updater", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--faultserver", required=True)
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="idle-bench-") as sandbox:
        with open(os.path.join(sandbox, "image.bin"), "wb") as f:
            f.write(os.urandom(8 * 1024 * 1024))
        server = FaultServer(args.faultserver)
        xvfb = Xvfb()
        try:
            print("=== the updater's window while it waits (%s)" % args.updater, flush=True)
            ok = measure("failed install", args.updater, args.reference, server, xvfb, sandbox, {}, install_failed,
                         args.seconds)
            ok &= measure("slow download", args.updater, args.reference, server, xvfb, sandbox,
                          {"throttle": {"bytes": 1024, "interval_ms": 1000}}, downloading, args.seconds)
        finally:
            xvfb.stop()
            server.stop()
    print("targets: CPU <= %.1fx the bare window with the same timer and refresh, peak RSS < %.0f MiB: %s" % (
        TARGET_CPU_RATIO, TARGET_RSS_MIB, "met" if ok else "NOT MET"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
