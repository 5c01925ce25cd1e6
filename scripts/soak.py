#!/usr/bin/env python3
"""The mixed soak run: a service under the load of a small hospital, killed
once in the middle and started again, must lose nothing it acknowledged.

For --seconds (60) against a fresh installation of the VANTIK given:
  - 16 modalities ask for their worklist with DCMTK's findscu, in a loop;
  - 4 HL7 senders send new orders over MLLP, one connection each, and
    connect again when the service is gone;
  - 4 MPPS clients (dcmjs-dimse) report steps IN PROGRESS (N-CREATE) and
    COMPLETED (N-SET) for entries of the worklist;
  - for a while in the first half another connection holds the database's
    write lock, so writes fail (past every wait of the service);
  - halfway through, the service is killed with SIGKILL and started again.
Then the service is stopped with SIGTERM, and the run fails unless:
  - every order answered AA is in the database, once;
  - every N-CREATE answered 0x0000 left its instance (table MPPS) and its UID
    on its entry, IN PROGRESS or, when its N-SET went through too, COMPLETED;
    every N-CREATE refused left nothing;
  - every N-SET answered 0x0000 left its instance and its entry COMPLETED
    (so none after a refused N-CREATE is answered 0x0000), and every N-SET
    refused left the step as it was;
  - PRAGMA integrity_check says ok;
  - the service stopped on SIGTERM with its finishing banner, the queries
    were answered again after the restart, and no sanitizer wrote a report.
Only 127.0.0.1 is used; every loop ends with the run.

  scripts/soak.py --vantik build-asan/src/programs/VANTIK [--seconds 60] [--keep DIR]
(scripts/soak.sh builds the sanitizer build and runs this against it.)
"""
import argparse
import glob
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODALITIES = 16
HL7_SENDERS = 4
MPPS_CLIENTS = 4
ENTRIES = 2000

COLUMNS = ["PatientID", "PatientName", "PatientBD", "PatientSex", "ReferringPhysician",
           "AccessionNumber", "MedicalAlerts", "PatientState", "PatientTransport",
           "StudyInstanceUID", "RequestedProcedureDescription", "Modality", "SPSDate",
           "SPSTime", "PerformingPhysician", "SPSDescription", "SPSID", "SPSStatus",
           "ScheduledStation", "RequestedProcedureID", "SOPInstanceUID",
           "RequestedProcedurePriority"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Service:
    """VANTIK copied into an installation folder of its own."""

    def __init__(self, vantik, folder, ports, debug_log):
        self.folder = folder
        self.program = os.path.join(folder, "VANTIK")
        shutil.copy2(vantik, self.program)
        with open(os.path.join(folder, "PELOMA.ini"), "w") as f:
            f.write("[VANTIK]\nWL_AET=OSTRAPEL\nWL_Port=%d\nHL7Port=%d\nWEBPort=%d\n" % ports)
            f.write("DebugLog=%d\n" % debug_log)
        self.dicom_port, self.hl7_port = ports[0], ports[1]
        self.proc = None
        self.starts = 0
        env = dict(os.environ)
        # Every sanitizer report goes to a file of its own in the folder.
        report = os.path.join(folder, "sanitizer")
        env["ASAN_OPTIONS"] = "log_path=%s:detect_leaks=1:abort_on_error=0" % report
        env["UBSAN_OPTIONS"] = "log_path=%s:print_stacktrace=1:halt_on_error=1" % report
        self.env = env

    def create_database(self):
        r = subprocess.run([self.program, "--create-database"], cwd=self.folder, env=self.env,
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise SystemExit("VANTIK --create-database failed: " + r.stdout + r.stderr)

    def start(self):
        self.starts += 1
        out = open(os.path.join(self.folder, "vantik-%d.out" % self.starts), "w")
        self.proc = subprocess.Popen([self.program], cwd=self.folder, env=self.env, stdout=out,
                                     stderr=subprocess.STDOUT)
        if not (wait_port(self.dicom_port, 60) and wait_port(self.hl7_port, 60)):
            raise SystemExit("VANTIK did not start listening")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=60)

    def stop(self):
        """SIGTERM; the exit code, or None when it did not end within 30 s."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def fill_worklist(db_path, date):
    db = sqlite3.connect(db_path)
    rows = []
    for k in range(ENTRIES):
        row = dict.fromkeys(COLUMNS, "")
        row.update(PatientID="SPID%d" % k, PatientName="SOAK%d^PATIENT" % (k % 100),
                   AccessionNumber="SL%d" % k, StudyInstanceUID="1.2.826.0.1.3680043.2.7351.77.%d" % k,
                   Modality=("CT", "MR", "US", "CR")[k % 4], SPSDate=date, SPSTime="0930",
                   SPSID="SS%d" % k, SPSStatus="SCHEDULED", ScheduledStation="STATION",
                   RequestedProcedureID="SR%d" % k)
        rows.append([row[c] for c in COLUMNS])
    db.executemany("INSERT INTO Worklist (%s) VALUES (%s)" % (",".join(COLUMNS),
                                                              ",".join("?" * len(COLUMNS))), rows)
    db.commit()
    db.close()


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.acked_orders = []      # accession numbers answered AA
        self.restarted_at = None
        self.finds_after_restart = 0
        self.lock_held = self.lock_released = None

    def count(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n


def modality_loop(index, service, query_file, stop, tally):
    while not stop.is_set():
        try:
            r = subprocess.run(["findscu", "-v", "-W", "-to", "20", "-ta", "20", "-td", "20",
                                "-aet", "MOD%02d" % index, "-aec", "OSTRAPEL", "127.0.0.1",
                                str(service.dicom_port), query_file],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            answered = r.returncode == 0 and b"Received Final Find Response" in r.stdout
            ok = answered and b"Final Find Response (Success)" in r.stdout
        except subprocess.TimeoutExpired:
            answered = ok = False
        tally.count("finds answered success" if ok else
                    "finds answered with a failure" if answered else "finds not answered")
        if ok and tally.restarted_at is not None:
            tally.count("finds answered after the restart")
        if not ok:
            time.sleep(0.2)


def segment(name, fields):
    """A segment from HL7 field numbers: segment("OBR", {18: "A1"}) sets OBR-18."""
    return name + "".join("|" + fields.get(i, "") for i in range(1, max(fields) + 1))


def order(control_id, accession, k):
    segments = [
        "MSH|^~\\&|SOAK|HOSP|VANTIK|RAD|20260101120000||ORM^O01|%s|P|2.3.1" % control_id,
        segment("PID", {3: "P" + accession, 5: "SOAK^ORDER%d" % (k % 50), 7: "19700101", 8: "F"}),
        segment("PV1", {8: "77^REFER^RITA"}),
        segment("ORC", {1: "NW", 7: "^^^20260310093015"}),
        segment("OBR", {4: "CT1^CT HEAD", 18: accession, 20: "RP" + accession, 21: "CT01",
                        24: "CT"}),
    ]
    return b"\x0b" + "\r".join(segments).encode() + b"\r\x1c\r"


def read_ack(sock):
    data = b""
    while b"\x1c\r" not in data:
        piece = sock.recv(4096)
        if not piece:
            raise OSError("connection closed")
        data += piece
    return data.decode("latin-1")


def hl7_sender(index, service, stop, tally):
    sock = None
    n = 0
    while not stop.is_set():
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", service.hl7_port), timeout=20)
            n += 1
            accession = "H%d-%d" % (index, n)
            sock.sendall(order("C%d-%d" % (index, n), accession, n))
            ack = read_ack(sock)
            msa = [line for line in ack.replace("\x0b", "").split("\r") if line.startswith("MSA|")]
            code = msa[0].split("|")[1] if msa else "?"
            tally.count("orders " + code)
            if code == "AA":
                with tally.lock:
                    tally.acked_orders.append(accession)
        except OSError:
            tally.count("order connections lost")
            if sock is not None:
                sock.close()
            sock = None
            time.sleep(0.2)
    if sock is not None:
        sock.close()


def mpps_steps(k):
    """N-CREATE (IN PROGRESS) and N-SET (COMPLETED) for worklist entry k."""
    uid = "1.2.826.0.1.3680043.2.7351.78.%d" % k
    return [{"op": "create", "uid": uid, "dataset": {
                "PerformedProcedureStepStatus": "IN PROGRESS",
                "ScheduledStepAttributesSequence": [{
                    "AccessionNumber": "SL%d" % k,
                    "StudyInstanceUID": "1.2.826.0.1.3680043.2.7351.77.%d" % k,
                    "ScheduledProcedureStepID": "SS%d" % k}]}},
            {"op": "set", "uid": uid, "dataset": {"PerformedProcedureStepStatus": "COMPLETED"}}]


def mpps_client(index, service, folder, stop, tally, results):
    """One modality's steps, one entry after the other; while the service is
    away the client waits a little instead of running through its entries."""
    job = os.path.join(folder, "mpps-job-%d.json" % index)
    k = index
    while not stop.is_set() and k < ENTRIES:
        steps = mpps_steps(k)
        k += MPPS_CLIENTS
        with open(job, "w") as f:
            json.dump({"steps": steps}, f)
        try:
            r = subprocess.run(["node", os.path.join(ROOT, "tests/support/mpps_client.js"),
                                str(service.dicom_port), job],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               timeout=120)
            lines = r.stdout.splitlines()
        except subprocess.TimeoutExpired:
            lines = []
        answered = 0
        for line in lines:
            try:
                result = json.loads(line)
            except ValueError:
                continue
            step = steps[result["step"]]
            tally.count("mpps %s status %s" % (step["op"], result["status"]))
            with tally.lock:
                results.append((step, result))
            answered += result["status"] == 0
        if answered < len(steps):
            time.sleep(0.5)


def lock_writer(service, start, hold, stop, tally):
    """Holds the database's write lock from `start` to `start + hold` seconds
    into the run: the service's writes fail meanwhile."""
    if stop.wait(start):
        return
    db = sqlite3.connect(os.path.join(service.folder, "database/quillon.db"), timeout=30,
                         isolation_level=None)
    try:
        db.execute("BEGIN IMMEDIATE")
        tally.lock_held = time.monotonic()
        print("write lock held for %.0f s" % hold, flush=True)
        stop.wait(hold)
        db.execute("ROLLBACK")
        tally.lock_released = time.monotonic()
    finally:
        db.close()


def check(service, tally, mpps_results, exit_code):
    faults = []
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(service.folder, "database/quillon.db"),
                         uri=True)
    integrity = db.execute("PRAGMA integrity_check").fetchall()
    if integrity != [("ok",)]:
        faults.append("integrity_check: %r" % integrity)
    stored = {}
    for accession, count in db.execute(
            "SELECT AccessionNumber, count(*) FROM Worklist WHERE AccessionNumber LIKE 'H%' "
            "GROUP BY AccessionNumber"):
        stored[accession] = count
    lost = [a for a in tally.acked_orders if stored.get(a, 0) != 1]
    if lost:
        faults.append("%d orders answered AA are missing or doubled, e.g. %s"
                      % (len(lost), lost[:5]))
    rows = {uid: status for uid, status in
            db.execute("SELECT SOPInstanceUID, SPSStatus FROM Worklist WHERE SOPInstanceUID<>''")}
    kept = {uid: status for uid, status in db.execute("SELECT SOPInstanceUID, PPSStatus FROM MPPS")}
    answers = {}  # uid -> {op: status}; -1: no answer came (the kill)
    for step, r in mpps_results:
        answers.setdefault(step["uid"], {})[step["op"]] = r["status"]
    for uid, got in sorted(answers.items()):
        create, nset = got.get("create"), got.get("set")
        state = (kept.get(uid), rows.get(uid))
        if create not in (0, -1, None) and uid in kept:
            faults.append("N-CREATE of %s refused with 0x%04X but its instance was kept: %r"
                          % (uid, create, state))
        if create not in (0, -1, None) and uid in rows:
            faults.append("N-CREATE of %s refused with 0x%04X but its entry holds it: %r"
                          % (uid, create, state))
        if nset == 0:
            # Answered success: stored, so its N-CREATE must have been.
            if state != ("COMPLETED", "COMPLETED"):
                faults.append("N-SET of %s answered 0x0000 (its N-CREATE: %s) but the step holds "
                              "%r" % (uid, create, state))
        elif create == 0:
            want = {"IN PROGRESS"} if nset not in (-1, None) else {"IN PROGRESS", "COMPLETED"}
            if state[0] not in want or state[1] != state[0]:
                faults.append("N-CREATE of %s answered 0x0000 (its N-SET: %s) but the step holds "
                              "%r" % (uid, nset, state))
        if nset is not None and create not in (0, -1, None):
            tally.count("mpps N-SETs after a refused N-CREATE, answered %s" % nset)
    db.close()
    if exit_code is None:
        faults.append("VANTIK did not end within 30 s of SIGTERM")
    elif exit_code != 0:
        faults.append("VANTIK ended with %d on SIGTERM" % exit_code)
    logs = sorted(glob.glob(os.path.join(service.folder, "logs", "*_ostrapel.log")))
    last = open(logs[-1], encoding="latin-1").read().rstrip("\n").split("\n")[-1] if logs else ""
    if "is finishing ****" not in last:
        faults.append("the log does not end with the finishing banner: %r" % last)
    if tally.counts.get("finds answered after the restart", 0) == 0:
        faults.append("no worklist query was answered after the restart")
    for report in sorted(glob.glob(os.path.join(service.folder, "sanitizer*"))):
        faults.append("sanitizer report %s:\n%s" % (report, open(report).read()[:4000]))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--vantik", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--keep", help="use this folder and keep it afterwards")
    parser.add_argument("--no-kill", action="store_true", help="leave out the kill (to tell its faults apart)")
    parser.add_argument("--debug-log", action="store_true", help="run the service with DebugLog=1")
    args = parser.parse_args()
    for tool in ("findscu", "dump2dcm", "node"):
        if shutil.which(tool) is None:
            raise SystemExit("%s missing (install the test peers: bash scripts/deps.sh test)" % tool)
    if not os.path.isdir(os.path.join(ROOT, "node_modules/dcmjs-dimse")):
        raise SystemExit("node module dcmjs-dimse missing (bash scripts/deps.sh test)")

    folder = args.keep or tempfile.mkdtemp(prefix="ostrapel-soak-")
    os.makedirs(folder, exist_ok=True)
    service = Service(args.vantik, folder, (free_port(), free_port(), free_port()), args.debug_log)
    service.create_database()
    fill_worklist(os.path.join(folder, "database/quillon.db"), time.strftime("%Y%m%d"))
    query = os.path.join(folder, "query")
    with open(query + ".txt", "w") as f:
        f.write("(0008,0050) SH []\n(0010,0010) PN [SOAK1*]\n(0010,0020) LO []\n"
                "(0020,000d) UI []\n(0040,0100) SQ (Sequence with undefined length #=1)\n"
                "  (fffe,e000) na (Item with undefined length #=2)\n"
                "    (0008,0060) CS []\n    (0040,0002) DA []\n"
                "  (fffe,e00d) na (ItemDelimitationItem)\n"
                "(fffe,e0dd) na (SequenceDelimitationItem)\n")
    subprocess.run(["dump2dcm", query + ".txt", query + ".dcm"], check=True, capture_output=True)

    service.start()
    tally = Tally()
    stop = threading.Event()
    mpps_results = []
    threads = [threading.Thread(target=modality_loop, args=(i, service, query + ".dcm", stop, tally))
               for i in range(MODALITIES)]
    threads += [threading.Thread(target=hl7_sender, args=(i, service, stop, tally))
                for i in range(HL7_SENDERS)]
    threads += [threading.Thread(target=mpps_client,
                                 args=(i, service, folder, stop, tally, mpps_results))
                for i in range(MPPS_CLIENTS)]
    # Twice as long as a write waits for the lock (its busy retries), so
    # writes fail even when one got in line shortly before it was let go;
    # well before the kill.
    threads.append(threading.Thread(target=lock_writer,
                                    args=(service, args.seconds / 10,
                                          min(18.0, args.seconds * 0.3), stop, tally)))
    started = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(args.seconds / 2)
    if args.no_kill:
        tally.restarted_at = time.monotonic()
    else:
        print("kill -9 after %.0f s" % (time.monotonic() - started), flush=True)
        service.kill()
        service.start()
        tally.restarted_at = time.monotonic()
        print("started again after %.1f s" % (tally.restarted_at - started), flush=True)
    time.sleep(max(0.0, args.seconds - (time.monotonic() - started)))
    stop.set()
    for t in threads:
        t.join(timeout=120)
    exit_code = service.stop()

    faults = check(service, tally, mpps_results, exit_code)
    for what in sorted(tally.counts):
        print("  %-56s %d" % (what, tally.counts[what]))
    if tally.lock_held is None or tally.lock_released is None:
        faults.append("the write lock was not held and let go as planned")
    if faults:
        print("SOAK FAILED (folder %s):" % folder)
        for fault in faults:
            print("  - " + fault)
        return 1
    print("soak passed: %d orders answered AA and %d MPPS answers 0x0000 all stored; "
          "integrity ok; no sanitizer report" % (len(tally.acked_orders),
                                                 sum(1 for _, r in mpps_results if r["status"] == 0)))
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
