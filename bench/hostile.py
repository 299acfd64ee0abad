#!/usr/bin/env python3
"""The root helper against a hostile local user, measured on two builds side by side.

  sudo python3 bench/hostile.py REFERENCE_HELPER CANDIDATE_HELPER INSTALLER

Starts each helper as root with a configuration of its own (target, key, state folder in a
temporary folder) and plays the attacks of a local user speaking the socket framing directly:

  flood    one connection writes pings and never reads: time until another user's ping is
           answered (capped);
  queue    60 requests of 15 MiB, each with two descriptors, on one connection behind one whose
           file stalls: the helper's peak memory (VmHWM) and descriptors, another user's ping;
  sparse   an 8 GiB sparse file handed over: the most bytes seen in staging and the time to the
           answer;
  kill     kill -9 of the helper during a stalled copy, then a restart: copy processes left,
           and entries left in staging after the restart;
  oracle   program words ROOTONLY/exists/../../INSTALLER and ROOTONLY/missing/../../INSTALLER
           asked by nobody: whether the answers differ.

A stalled file is a file of a squashfuse mount whose daemon is stopped (SIGSTOP). Needs root,
squashfuse, mksquashfs and openssl (for the publisher key). Prints one table, both builds per row.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

NOBODY = 65534
LABEL = "com.Norvale.UpdaterHelper"


def frame(kind, ident, entries):
    body = struct.pack("<BQI", kind, ident, len(entries))
    for etype, key, value in entries:
        body += struct.pack("<BI", etype, len(key)) + key + struct.pack("<I", len(value)) + value
    return struct.pack("<I", len(body)) + body


def request_frame(ident, text, fds=0, padding=0):
    entries = [(2, b"message", text.encode())]
    if fds:
        entries += [(3, b"package", struct.pack("<I", 0)), (3, b"signature", struct.pack("<I", 1))]
    if padding:
        entries.append((2, b"padding", b"x" * padding))
    return frame(2, ident, entries)


def send_frame(sock, data, fds=()):
    if fds:
        sent = sock.sendmsg([data[:1]], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("%di" % len(fds), *fds))])
        data = data[sent:]
    sock.sendall(data)


def read_reply(sock, timeout):
    sock.settimeout(timeout)
    buf = b""
    try:
        while True:
            if len(buf) >= 4:
                (length,) = struct.unpack("<I", buf[:4])
                if len(buf) >= 4 + length:
                    body = buf[4 : 4 + length]
                    kind = body[0]
                    buf = buf[4 + length :]
                    if kind != 3:
                        continue
                    pos = 13
                    _, klen = struct.unpack("<BI", body[pos : pos + 5])
                    pos += 5 + klen
                    (vlen,) = struct.unpack("<I", body[pos : pos + 4])
                    return body[pos + 4 : pos + 4 + vlen].decode(errors="replace")
            chunk = sock.recv(65536)
            if not chunk:
                return None
            buf += chunk
    except (socket.timeout, OSError):
        return None


def ping_as(uid, path, cap):
    """Seconds until a ping of `uid` is answered, or None past `cap`."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            start = time.monotonic()
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(cap)
            s.connect(path)
            s.sendall(frame(5, 9, []))
            buf = b""
            while len(buf) < 17:
                chunk = s.recv(64)
                if not chunk:
                    break
                buf += chunk
            result = time.monotonic() - start if len(buf) >= 17 else -1
        except Exception:
            result = -1
        os.write(w, str(result).encode())
        os._exit(0)
    os.close(w)
    out = b""
    while True:
        chunk = os.read(r, 64)
        if not chunk:
            break
        out += chunk
    os.close(r)
    os.waitpid(pid, 0)
    value = float(out or b"-1")
    return None if value < 0 else value


class Helper:
    def __init__(self, binary, installer, work, extra=""):
        self.work = work
        os.makedirs(f"{work}/run", exist_ok=True)
        os.makedirs(f"{work}/target", exist_ok=True)
        self.installer = installer
        with open(f"{work}/helper.conf", "w") as f:
            f.write(f"target = {work}/target\npublic-key-file = {work}/publisher.pub\nstate-dir = {work}/state\n"
                    f"installer = {installer}\n{extra}")
        self.log = open(f"{work}/helper.log", "a")
        self.proc = subprocess.Popen([binary, "--service-dir", f"{work}/run", "--config", f"{work}/helper.conf"],
                                     stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("helper did not start: " + open(f"{work}/helper.log").read())
        self.socket = f"{work}/run/{LABEL}"

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.socket)
        return s

    def request(self, package):
        return f"run {self.installer} -verboseR -target {self.work}/target -pkg {package}"

    def status(self, key):
        try:
            for line in open(f"/proc/{self.proc.pid}/status"):
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        except OSError:
            pass
        return -1

    def fds(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return -1

    def children(self):
        out = []
        try:
            for task in os.listdir(f"/proc/{self.proc.pid}/task"):
                out += [int(x) for x in open(f"/proc/{self.proc.pid}/task/{task}/children").read().split()]
        except OSError:
            pass
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Stalled:
    mounted = []

    def __init__(self, work):
        work = tempfile.mkdtemp(dir=work)
        self.src, self.mnt = f"{work}/stalled-src", f"{work}/stalled-mnt"
        os.makedirs(self.src)
        os.makedirs(self.mnt)
        with open(f"{self.src}/package.pkg", "wb") as f:
            f.write(b"p" * (1 << 20))
        with open(f"{self.src}/other", "wb") as f:
            f.write(b"o")
        subprocess.run(["mksquashfs", self.src, f"{work}/stalled.img", "-quiet", "-no-progress"], check=True,
                       stdout=subprocess.DEVNULL)
        Stalled.mounted.append(self)
        self.daemon = subprocess.Popen(["squashfuse", "-f", "-o", "attr_timeout=86400", f"{work}/stalled.img",
                                        self.mnt])
        for _ in range(500):
            if os.path.exists(f"{self.mnt}/package.pkg"):
                break
            time.sleep(0.01)
        os.close(os.open(f"{self.mnt}/other", os.O_RDONLY))  # no flush from now on: closing does not wait
        self.fd = os.open(f"{self.mnt}/package.pkg", os.O_RDONLY)
        os.kill(self.daemon.pid, signal.SIGSTOP)

    def release(self):
        if self.daemon.poll() is None:
            os.kill(self.daemon.pid, signal.SIGCONT)

    def close(self):
        if self not in Stalled.mounted:
            return
        Stalled.mounted.remove(self)
        self.release()
        os.close(self.fd)
        subprocess.run(["fusermount3", "-u", "-z", self.mnt], stderr=subprocess.DEVNULL)
        self.daemon.terminate()
        self.daemon.wait()


def small_signature(work):
    with open(f"{work}/small.sig", "w") as f:
        f.write("AAAA\n")
    return os.open(f"{work}/small.sig", os.O_RDONLY)


def attack_flood(h, work):
    s = h.connect()
    s.setblocking(False)
    stop = threading.Event()
    ping = frame(5, 7, []) * 4096

    def flood():
        end = time.monotonic() + 60
        while not stop.is_set() and time.monotonic() < end:
            try:
                s.send(ping)
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                return

    t = threading.Thread(target=flood)
    t.start()
    time.sleep(0.5)  # the flood is under way
    waited = ping_as(NOBODY, h.socket, 10)
    stop.set()
    t.join()
    s.close()
    return {"ping": waited}


def attack_queue(h, work):
    stalled = Stalled(work)
    sig = small_signature(work)
    peak0 = h.status("VmHWM")
    first = h.connect()
    send_frame(first, request_frame(1, h.request("/stalled.pkg"), fds=2), (stalled.fd, sig))
    time.sleep(0.5)
    slow = h.connect()
    send_frame(slow, request_frame(1, h.request("/stalled.pkg"), fds=2), (stalled.fd, sig))
    q = h.connect()
    done = threading.Event()

    def send_all():
        try:
            for i in range(60):
                send_frame(q, request_frame(2 + i, h.request("/x.pkg"), fds=2, padding=15 << 20), (stalled.fd, sig))
        except OSError:
            pass
        done.set()

    t = threading.Thread(target=send_all)
    t.start()
    done.wait(120)
    time.sleep(1)
    waited = ping_as(NOBODY, h.socket, 15)
    result = {"peak_mb": (h.status("VmHWM") - peak0) / 1024 + peak0 / 1024, "fds": h.fds(), "ping": waited}
    for s in (first, slow, q):
        s.close()
    stalled.release()
    t.join(30)
    stalled.close()
    os.close(sig)
    return result


def staging_bytes(h):
    total = 0
    for root, _, files in os.walk(f"{h.work}/state/staging"):
        for name in files:
            try:
                total += os.stat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def attack_sparse(h, work):
    path = f"{work}/sparse.pkg"
    with open(path, "wb") as f:
        f.truncate(8 << 30)
    fd = os.open(path, os.O_RDONLY)
    sig = small_signature(work)
    s = h.connect()
    start = time.monotonic()
    send_frame(s, request_frame(1, h.request(path), fds=2), (fd, sig))
    most = [0]
    answered = threading.Event()

    def watch():
        while not answered.is_set():
            most[0] = max(most[0], staging_bytes(h))
            time.sleep(0.2)

    t = threading.Thread(target=watch)
    t.start()
    answer = read_reply(s, 300)
    answered.set()
    t.join()
    result = {"seconds": time.monotonic() - start, "staged_gib": most[0] / (1 << 30), "answer": answer}
    s.close()
    os.close(fd)
    os.close(sig)
    os.unlink(path)
    return result


def attack_kill(h, binary, installer, work):
    stalled = Stalled(work)
    sig = small_signature(work)
    s = h.connect()
    send_frame(s, request_frame(1, h.request("/stalled.pkg"), fds=2), (stalled.fd, sig))
    for _ in range(500):
        copies = h.children()
        if copies:
            break
        time.sleep(0.01)
    h.proc.kill()
    h.proc.wait()
    time.sleep(2)

    def alive(pid):
        try:
            return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"
        except OSError:
            return False

    left = [pid for pid in copies if alive(pid)]
    s.close()
    try:
        again = Helper(binary, installer, work)
        entries = str(len(os.listdir(f"{work}/state/staging")))
    except RuntimeError:
        # A copy left behind holds the listening socket: the new helper finds it "already listening".
        entries = "no restart: socket held"
        again = None
    stalled.close()
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if again is None:
        time.sleep(1)
        again = Helper(binary, installer, work)
    os.close(sig)
    return again, {"copies_left": len(left), "staging_entries_after_restart": entries}


def attack_oracle(h, work):
    hidden = f"{work}/root-only"
    os.makedirs(f"{hidden}/exists")
    os.chmod(hidden, 0o700)
    up = "../" * (hidden.count("/") + 1)
    answers = []
    for folder in ("exists", "missing"):
        word = f"{hidden}/{folder}/{up}{h.installer[1:]}"
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(h.socket)
            send_frame(s, request_frame(1, f"run {word} -verboseR -target {work}/target -pkg /none.pkg"))
            os.write(w, (read_reply(s, 30) or "(none)").encode())
            os._exit(0)
        os.close(w)
        answers.append(os.read(r, 4096).decode())
        os.close(r)
        os.waitpid(pid, 0)
    return {"differ": answers[0] != answers[1], "answers": answers}


def measure(binary, installer):
    results = {}
    work = tempfile.mkdtemp(prefix="norvale-hostile-")
    os.chmod(work, 0o755)
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", f"{work}/k.pem"], check=True,
                   stderr=subprocess.DEVNULL)
    der = subprocess.run(["openssl", "pkey", "-in", f"{work}/k.pem", "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    import base64

    with open(f"{work}/publisher.pub", "w") as f:
        f.write(base64.b64encode(der[-32:]).decode() + "\n")
    h = Helper(binary, installer, work)
    try:
        results["flood"] = attack_flood(h, work)
        h.stop()
        h = Helper(binary, installer, work)
        results["queue"] = attack_queue(h, work)
        h.stop()
        h = Helper(binary, installer, work)
        results["sparse"] = attack_sparse(h, work)
        h.stop()
        h = Helper(binary, installer, work)
        h, results["kill"] = attack_kill(h, binary, installer, work)
        results["oracle"] = attack_oracle(h, work)
    finally:
        h.stop()
        for stalled in list(Stalled.mounted):
            stalled.close()
        shutil.rmtree(work, ignore_errors=True)
    return results


def fmt_ping(value, cap):
    return f"no answer within {cap} s" if value is None else f"{value * 1000:.0f} ms"


def main():
    if os.geteuid() != 0 or len(sys.argv) != 4:
        sys.exit(__doc__)
    reference, candidate, installer = sys.argv[1:]
    rows = {}
    for name, binary in (("reference", reference), ("candidate", candidate)):
        rows[name] = measure(binary, installer)
    print(f"{'attack':<8} {'measure':<34} {'reference':>28} {'candidate':>28}")
    for attack, key, label, show in (
        ("flood", "ping", "another user's ping", lambda v: fmt_ping(v, 10)),
        ("queue", "ping", "another user's ping", lambda v: fmt_ping(v, 15)),
        ("queue", "peak_mb", "helper peak memory (VmHWM, MB)", lambda v: f"{v:.1f}"),
        ("queue", "fds", "helper descriptors", str),
        ("sparse", "staged_gib", "most bytes in staging (GiB)", lambda v: f"{v:.2f}"),
        ("sparse", "seconds", "time to the answer (s)", lambda v: f"{v:.1f}"),
        ("sparse", "answer", "answer", lambda v: (v or "(none)")[:28]),
        ("kill", "copies_left", "copy processes left", str),
        ("kill", "staging_entries_after_restart", "staging entries after restart", str),
        ("oracle", "differ", "answers differ", str),
    ):
        print(f"{attack:<8} {label:<34} {show(rows['reference'][attack][key]):>28} "
              f"{show(rows['candidate'][attack][key]):>28}")


if __name__ == "__main__":
    main()
