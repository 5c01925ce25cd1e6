#!/usr/bin/env python3
"""The cost of an association: VANTIK beside Orthanc, Debian's DICOM server,
run as a black-box peer. Not part of the test run.

Each round runs bench_worklist_load against both servers, in alternating
order, so that both see the same machine; the report gives the medians of
the rounds:
  - C-ECHO associations/s at 1, 16 and 64 clients, VANTIK and Orthanc
    (Orthanc with TCP_NODELAY=1, so DCMTK's Nagle delay does not hide it);
  - VANTIK's C-FIND associations/s and p99 at 16 clients (10,000 entries,
    about 20 responses a query), against its own C-ECHO rate;
  - VANTIK under `ulimit -n 1024` against VANTIK unlimited, 16-client echo.
Then, on a fresh VANTIK: its resident memory idle, its peak (VmHWM) over
30 s of 16-client find and echo load, and its resident memory 5 s later.

Run as root on Debian 12 after a build (installs the orthanc package when
it is missing):
    python3 bench/compare_orthanc.py [--build build] [--rounds 5] [--seconds 10]
"""
import argparse
import json
import os
import re
import resource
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


def wait_port(port, limit=30):
    end = time.time() + limit
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return 0


class Server:
    """A server process on a port of its own."""

    def __init__(self, argv, port, cwd, env=None, nofile=None):
        self.port = port
        limit = None
        if nofile:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=limit)
        if not wait_port(port):
            self.stop()
            sys.exit(f"{argv[0]} did not listen on {port}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def load(tool, port, aet, mode, clients, seconds):
    """bench_worklist_load's rows: {(mode, clients): (assoc/s, p50, p99, failed)}."""
    out = subprocess.run([tool, "--host", "127.0.0.1", "--port", str(port), "--aet", aet,
                          "--mode", mode, "--clients", clients, "--seconds", str(seconds)],
                         capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines()[1:]:
        f = line.split()
        if len(f) >= 7:
            rows[(f[0], int(f[1]))] = (float(f[4]), float(f[5]), float(f[6]), int(f[3]))
    return rows


def vantik_folder(build, tool):
    folder = tempfile.mkdtemp(prefix="vantik-bench-")
    port = free_port()
    subprocess.run([tool, "--prepare", folder, "--port", str(port)], check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "PELOMA.ini"), "w") as f:
        f.write(f"[VANTIK]\nWL_AET=OSTRAPEL\nWL_Port={port}\nHL7Port={free_port()}\n"
                f"WEBPort={free_port()}\nDebugLog=0\n")
    shutil.copy2(os.path.join(build, "src/programs/VANTIK"), folder)
    return folder, port


def start_vantik(folder, port, nofile=None):
    return Server([os.path.join(folder, "VANTIK")], port, folder, nofile=nofile)


def start_orthanc():
    folder = tempfile.mkdtemp(prefix="orthanc-bench-")
    port = free_port()
    config = {"Name": "bench", "StorageDirectory": folder + "/db", "IndexDirectory": folder + "/db",
              "DicomAet": "ORTHANC", "DicomPort": port, "HttpServerEnabled": False,
              "HttpPort": free_port(), "Plugins": [], "RemoteAccessAllowed": False}
    with open(folder + "/orthanc.json", "w") as f:
        json.dump(config, f)
    env = dict(os.environ, TCP_NODELAY="1")
    return Server(["Orthanc", folder + "/orthanc.json"], port, folder, env=env), folder


def shortage_lines(folder):
    logs = os.path.join(folder, "logs")
    text = "".join(open(os.path.join(logs, n), errors="replace").read() for n in os.listdir(logs))
    return len(re.findall(r"out of descriptors", text))


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=float, default=10)
    a = p.parse_args()
    tool = os.path.join(a.build, "bench/bench_worklist_load")
    if shutil.which("Orthanc") is None:
        subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "orthanc"],
                       check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}; "
          f"{a.rounds} rounds of {a.seconds:g} s per measure", flush=True)

    folder, vport = vantik_folder(a.build, tool)
    limited_folder, lport = vantik_folder(a.build, tool)
    results = {}  # name -> list of row dicts

    def measure(name, run):
        results.setdefault(name, []).append(run())

    for r in range(a.rounds):
        def vantik_echo():
            s = start_vantik(folder, vport)
            try:
                return load(tool, vport, "OSTRAPEL", "echo,find", "1,16,64", a.seconds)
            finally:
                s.stop()

        def orthanc_echo():
            s, f = start_orthanc()
            try:
                return load(tool, s.port, "ORTHANC", "echo", "1,16,64", a.seconds)
            finally:
                s.stop()
                shutil.rmtree(f, ignore_errors=True)

        def vantik_limited():
            s = start_vantik(limited_folder, lport, nofile=1024)
            try:
                return load(tool, lport, "OSTRAPEL", "echo", "16", a.seconds)
            finally:
                s.stop()

        order = [("vantik", vantik_echo), ("orthanc", orthanc_echo), ("limited", vantik_limited)]
        if r % 2:
            order.reverse()
        for name, run in order:
            measure(name, run)
        print(f"round {r + 1} done", flush=True)

    def col(name, mode, clients, i):
        return median([rows[(mode, clients)][i] for rows in results[name] if (mode, clients) in rows])

    print("\nC-ECHO associations/s (median; p50 / p99 ms)")
    print(f"{'clients':>8} {'VANTIK':>22} {'Orthanc':>22} {'ratio':>6}")
    for c in (1, 16, 64):
        v, o = col("vantik", "echo", c, 0), col("orthanc", "echo", c, 0)
        print(f"{c:>8} {v:>9.0f} ({col('vantik', 'echo', c, 1):.2f}/{col('vantik', 'echo', c, 2):.2f})"
              f" {o:>9.0f} ({col('orthanc', 'echo', c, 1):.2f}/{col('orthanc', 'echo', c, 2):.2f})"
              f" {v / o:>6.2f}")
    print("\nVANTIK C-FIND associations/s (median; p50 / p99 ms) and its ratio to C-ECHO")
    for c in (1, 16, 64):
        f, e = col("vantik", "find", c, 0), col("vantik", "echo", c, 0)
        print(f"{c:>8} {f:>9.0f} ({col('vantik', 'find', c, 1):.2f}/{col('vantik', 'find', c, 2):.2f})"
              f"  find/echo {f / e:.2f}")
    lim, unl = col("limited", "echo", 16, 0), col("vantik", "echo", 16, 0)
    failed = sum(rows[("echo", 16)][3] for rows in results["limited"])
    print(f"\nulimit -n 1024, 16-client echo: {lim:.0f}/s against {unl:.0f}/s unlimited "
          f"({lim / unl:.2f}); {failed} failed associations in all rounds; "
          f"{shortage_lines(limited_folder)} descriptor shortage lines in its log")

    # Memory on a fresh VANTIK.
    s = start_vantik(folder, vport)
    try:
        time.sleep(1)
        idle = status(s.proc.pid, "VmRSS")
        load(tool, vport, "OSTRAPEL", "find,echo", "16", 15)
        hwm = status(s.proc.pid, "VmHWM")
        time.sleep(5)
        after = status(s.proc.pid, "VmRSS")
    finally:
        s.stop()
    print(f"\nVANTIK memory: idle {idle / 1024:.1f} MB, VmHWM after 30 s of 16-client find and "
          f"echo {hwm / 1024:.1f} MB, 5 s later {after / 1024:.1f} MB "
          f"({(after - idle) / 1024:+.1f} MB against idle)")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(limited_folder, ignore_errors=True)


if __name__ == "__main__":
    main()
