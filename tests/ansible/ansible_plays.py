#!/usr/bin/env python3
"""The zorvi.zvx collection's plays against the emulator, checked through the emulator's state.

Usage: ansible_plays.py --source DIR --build DIR
Starts zvx-devsim on tests/ansible/rooms.json (two K4 cameras, a T3 bar, a T1 bar), runs the
plays of tests/ansible/plays with ansible-playbook on localhost (connection local), and after
each asks the emulator what the devices hold. Exit code 77 when ansible-playbook is missing.
"""
import argparse
import fcntl
import hashlib
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time

SKIP = 77
# Generous: ansible-playbook and each zvx start slowly on a loaded machine or under the sanitizers.
PLAY_TIMEOUT_S = 900
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class Emulator:
    def __init__(self, binary, scene, folder):
        self.path = os.path.join(folder, "vbus.sock")
        self.log = open(os.path.join(folder, "devsim.log"), "w")
        self.proc = subprocess.Popen([binary, "--socket", self.path, "--scene", scene],
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("zvx-devsim did not start; see devsim.log")
            time.sleep(0.05)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(60)
        self.sock.connect(self.path)
        self.file = self.sock.makefile("rw", encoding="utf-8")
        self.req = 0
        self._send({"op": "hello", "role": "control", "version": 1})
        self._wait(lambda m: m.get("op") == "welcome")

    def _send(self, msg):
        self.file.write(json.dumps(msg) + "\n")
        self.file.flush()

    def _wait(self, pred):
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("the emulator closed its control socket")
            msg = json.loads(line)
            if pred(msg):
                return msg

    def request(self, msg):
        self.req += 1
        req = self.req
        self._send(dict(msg, req=req))
        reply = self._wait(lambda m: m.get("op") == "reply" and m.get("req") == req)
        if not reply.get("ok"):
            raise RuntimeError("emulator refused %s: %s" % (msg, reply.get("error")))
        return reply

    def state(self, device):
        return self.request({"op": "state", "id": device})["state"]

    def attached(self, device):
        return self.request({"op": "state", "id": device})["attached"]

    def stop(self):
        try:
            self.sock.close()
        except OSError:
            pass
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def write_bundle(path, version):
    """A Sonra bar bundle: the image, firmware_metadata and FILES (their SHA-256 sums)."""
    image = bytes(range(256)) * 16
    meta = ("IMAGE=bar.img\nFW_VERSION=%s\n" % version).encode()
    files = "%s firmware_metadata\n%s bar.img\n" % (hashlib.sha256(meta).hexdigest(),
                                                    hashlib.sha256(image).hexdigest())
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in (("bar.img", image), ("firmware_metadata", meta), ("FILES", files.encode())):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))


class Plays:
    def __init__(self, args, work, emu):
        self.plays = os.path.join(args.source, "tests", "ansible", "plays")
        self.work = work
        inventory = os.path.join(work, "inventory.ini")
        with open(inventory, "w") as f:
            f.write("[rooms]\nlocalhost ansible_connection=local "
                    "ansible_python_interpreter=\"{{ ansible_playbook_python }}\"\n")
        self.inventory = inventory
        self.env = dict(os.environ)
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "ANSIBLE_CONFIG"):
            self.env.pop(var, None)
        self.env.update({
            "ANSIBLE_COLLECTIONS_PATH": os.path.join(args.source, "packaging", "ansible"),
            "ANSIBLE_LOCAL_TEMP": os.path.join(work, "ansible-local"),
            "ANSIBLE_REMOTE_TEMP": os.path.join(work, "ansible-remote"),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            "ANSIBLE_GATHERING": "explicit",
            "ANSIBLE_PYTHON_INTERPRETER": "auto_silent",
            "ANSIBLE_DEPRECATION_WARNINGS": "0",
        })
        self.vars = {"vbus": emu.path, "zvx": os.path.join(args.build, "bin", "zvx"), "work": work}

    def command(self, play, extra=None, flags=()):
        return ["ansible-playbook", "-i", self.inventory, *flags, "-e",
                json.dumps(dict(self.vars, **(extra or {}))), os.path.join(self.plays, play)]

    def start(self, play, extra=None):
        """The play in a process group of its own (a terminal's foreground job); output in a file."""
        out = open(os.path.join(self.work, play + ".out"), "w")
        return subprocess.Popen(self.command(play, extra), env=self.env, cwd=self.work, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)

    def run(self, play, extra=None, flags=()):
        cmd = self.command(play, extra, flags)
        started = time.monotonic()
        p = subprocess.run(cmd, env=self.env, cwd=self.work, text=True, capture_output=True,
                           timeout=PLAY_TIMEOUT_S)
        label = "%s %s %s" % (play, " ".join(flags), json.dumps(extra or {}))
        print("--- %s: exit %d in %.0f s" % (label, p.returncode, time.monotonic() - started), flush=True)
        if p.returncode != 0:
            print(p.stdout, p.stderr, sep="\n", flush=True)
        check(p.returncode == 0, "play %s passes its assertions" % label)
        return p.stdout + p.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    args.source, args.build = os.path.abspath(args.source), os.path.abspath(args.build)
    if shutil.which("ansible-playbook") is None:
        print("SKIP: ansible-playbook is not installed (package ansible-core)")
        return SKIP
    work = tempfile.mkdtemp(prefix="zvx-ansible-")
    emu = None
    try:
        # A private profile: history, locks and caches of this run only.
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "run"),
                         ("ZVX_LOCK_DIR", "lock")):
            os.environ[var] = os.path.join(work, sub)
            os.makedirs(os.environ[var], mode=0o700)
        os.environ.pop("ZVX_VBUS", None)
        emu = Emulator(os.path.join(args.build, "bin", "zvx-devsim"),
                       os.path.join(args.source, "tests", "ansible", "rooms.json"), work)
        plays = Plays(args, work, emu)
        run_all(plays, emu, work)
    finally:
        if emu:
            emu.stop()
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("left for a look:", work)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def history(serial):
    try:
        with open(os.path.join(os.environ["XDG_STATE_HOME"], "zvx", "history.json")) as f:
            entries = json.load(f)
    except (OSError, ValueError):
        return []
    return [e for e in entries if e.get("serial") == serial]


# A second T1 whose bootloader comes 2 s (at the tests' time factor) after the bar left.
T1B = {"model": "sonra-t1", "id": "t1b", "vid": "3f5b", "pid": "4060", "product": "Zorvi Sonra T1 Audio",
       "serial": "ST1R0002", "controller": "pci-0000:00:14.0", "port_chain": "6", "hub": "usb1-port6",
       "companion_hub": "usb2-port6", "speed": 480, "fw_version": "1.6.4", "update_version": "1.6.5",
       "boot_nack_ms": 0, "dfu_enter_ms": 40000, "dfu_apply_ms": 1500}


def run_all(plays, emu, work):
    # Check mode: the plays assert "changed" and the diff; the devices hold what they held.
    out = plays.run("configure.yml", {"expect_changed": True}, flags=("--check", "--diff"))
    check("secret-of-room-7" not in out, "check mode output never shows the password")
    check("[REDACTED]" in out, "check mode diff shows the password as [REDACTED]")
    t1 = emu.state("t1")["settings"]
    check(t1["network"]["hostname"] == "sonra-t1-st1r0001" and t1["control"]["password"] == "",
          "check mode changed no setting of the T1")
    check(emu.state("k4_a")["uvc"]["brightness"] == 128 and emu.state("k4_a")["eptz_mode"] == 1,
          "check mode changed no control of the K4")
    check(emu.state("t3cam")["vertices"] == [[-120, 100], [120, 100], [120, 400], [-120, 400]],
          "check mode changed no fence of the T3")

    # Twice: changed, then unchanged.
    out = plays.run("configure.yml", {"expect_changed": True}, flags=("--diff", "-vvv"))
    check("secret-of-room-7" not in out, "a real run's output never shows the password")
    t1 = emu.state("t1")["settings"]
    check(t1["network"]["hostname"] == "room-7" and t1["control"]["password"] == "secret-of-room-7"
          and t1["time"]["tz"] == "Europe/Berlin", "the T1 holds the play's settings and kept the others")
    k4 = emu.state("k4_a")
    check(k4["uvc"]["brightness"] == 140 and k4["eptz_mode"] == 0, "the K4 holds the play's controls")
    check(emu.state("k4_b")["uvc"]["brightness"] == 128, "the other K4 was not touched")
    t3 = emu.state("t3cam")
    check(t3["vertices"] != [[-120, 100], [120, 100], [120, 400], [-120, 400]], "the T3's fence was changed")
    plays.run("configure.yml", {"expect_changed": False}, flags=("--diff",))
    check(emu.state("k4_a")["restarts"] == k4["restarts"], "the second run restarted no camera")

    # Firmware: check mode, update, then nothing to do.
    bundle = os.path.join(work, "sonra-t1-1.6.5.pfa")
    write_bundle(bundle, "1.6.5")
    plays.run("firmware.yml", {"bundle": bundle})
    check(emu.state("t1")["fw_version"] == "1.6.5", "the T1 runs 1.6.5 after the firmware play")

    # Every error kind fails its task; a device another zvx holds is busy.
    with open(os.path.join(work, "not-a-bundle.pfa"), "wb") as f:
        f.write(b"no firmware here\n" * 64)
    emu.request({"op": "fault", "id": "t3audio", "kind": "drop_reply", "count": 1000})
    # The serial as listed and as the settings and control commands spell it (lower case):
    # another zvx holds the camera, whichever it took.
    locks = []
    try:
        for name in ("zvx-device-LK4R0002.lock", "zvx-device-lk4r0002.lock"):
            locks.append(os.open(os.path.join(os.environ["ZVX_LOCK_DIR"], name), os.O_RDWR | os.O_CREAT, 0o666))
            fcntl.flock(locks[-1], fcntl.LOCK_EX)
            os.write(locks[-1], b"%d\n" % os.getpid())
        plays.run("errors.yml", {"bundle": bundle, "holder": os.getpid()})
    finally:
        for fd in locks:
            os.close(fd)
    t1 = emu.state("t1")
    check(t1["settings"]["network"]["hostname"] == "room-7" and t1["fw_version"] == "1.6.5",
          "the failed tasks changed nothing on the T1")
    check(emu.state("t3audio")["settings"]["network"]["hostname"] != "room-9", "the silent T3 was not renamed")
    check(emu.state("k4_a")["uvc"]["brightness"] == 140 and emu.state("k4_b")["uvc"]["brightness"] == 128,
          "the failed tasks changed no camera")

    # Ctrl-C on the controller once the bar has left for its bootloader: the module and zvx
    # must not die with the play (a closed pipe would kill zvx and strand the bar there).
    emu.request({"op": "plug", "id": "t1b", "device": T1B})
    play = plays.start("interrupted.yml", {"bundle": bundle})
    try:
        left = wait_for(lambda: not emu.attached("t1b") or play.poll() is not None, 300)
        check(left and play.poll() is None, "the play sent the bar into its bootloader")
        os.killpg(play.pid, signal.SIGINT)
        back = wait_for(lambda: emu.attached("t1b") and emu.state("t1b")["fw_version"] == "1.6.5", 300)
        check(back, "interrupted on the controller, the update still brought the bar back on 1.6.5")
        done = wait_for(lambda: [e.get("result") for e in history("ST1R0002")] == ["success"], 300)
        check(done, "the update's history says success: %s" % history("ST1R0002"))
        check(play.wait(timeout=PLAY_TIMEOUT_S) != 0, "the interrupted play did not report success")
    finally:
        if play.poll() is None:
            os.killpg(play.pid, signal.SIGKILL)
            play.wait()


if __name__ == "__main__":
    sys.exit(main())
