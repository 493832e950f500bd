#!/usr/bin/env python3
"""A user's journey through the window, by keyboard, with real X input (xdotool) on Xvfb.

The program runs as a user starts it, on the emulator's default scene. The script presses keys
only; it learns where it is from the program's log (focus changes, the chosen file, the
selected device, the update's end, the fencing dialog), waiting with generous bounds.

  journey.py <zvx> <zvx-devsim>     (needs Xvfb and xdotool)

It starts its own Xvfb on a display number the server picks (-displayfd), so that runs in
parallel never share a display.
"""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

WAIT = float(os.environ.get("ZVX_JOURNEY_WAIT", "60"))  # seconds for one awaited event


class Journey:
    def __init__(self, zvx, devsim, work):
        self.zvx, self.devsim, self.work = zvx, devsim, work
        # The program's own log: it writes to the runtime folder when it has no other place.
        self.log_path = os.path.join(work, "runtime", "zvx.log")
        self.mark = 0
        self.procs = []

    # ---- the program and its log ---------------------------------------------------------
    def start(self):
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ)
        env.update({
            "HOME": self.work,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.work, "config"),
            "XDG_DATA_HOME": os.path.join(self.work, "data"),
            "QT_QPA_PLATFORM": "xcb",
            "ZVX_TIME_FACTOR": env.get("ZVX_TIME_FACTOR", "0.05"),
            "QT_LOGGING_RULES": "zvx.ui*.debug=true;zvx.ui*.info=true;dvm_.debug=true;dvm_.info=true;"
                                "Camera.Firmware.debug=true;qt.*.debug=false",
        })
        sock = os.path.join(runtime, "vbus.sock")
        self.procs.append(subprocess.Popen([self.devsim, "--socket", sock, "--scene", "default"], env=env,
                                           stdout=subprocess.DEVNULL,
                                           stderr=open(os.path.join(self.work, "devsim.log"), "w")))
        self.until(lambda: os.path.exists(sock), "the emulator's socket")
        self.procs.append(subprocess.Popen([self.zvx, "--vbus", sock], env=env, stdout=subprocess.DEVNULL,
                                           stderr=open(os.path.join(self.work, "zvx.stderr"), "w")))

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def text(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def until(self, ready, what, timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.procs and self.procs[-1].poll() is not None:
                raise AssertionError(f"the program ended (exit {self.procs[-1].returncode}) waiting for {what}")
            value = ready()
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"not seen within {timeout:.0f} s: {what}")

    def wait_log(self, pattern, what=None, timeout=WAIT):
        """Waits for a log line after the mark matching pattern; moves the mark past it."""
        rx = re.compile(pattern)

        def seen():
            t = self.text()
            m = rx.search(t, self.mark)
            if m:
                self.mark = m.end()
            return m
        return self.until(seen, what or pattern, timeout)

    def skip_log(self):
        self.mark = len(self.text())

    # ---- keyboard --------------------------------------------------------------------------
    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)

    def type(self, text):
        subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "20", text], check=True)

    def press(self, keyname, pattern, what, timeout=WAIT):
        """Presses a key and waits for the log line it causes."""
        self.skip_log()
        self.key(keyname)
        return self.wait_log(pattern, what, timeout)

    def try_press(self, keyname, pattern, timeout=3):
        try:
            return self.press(keyname, pattern, pattern, timeout)
        except AssertionError:
            return None

    def focus_moves(self, keyname, name_pattern, what, limit=150, seen=None):
        """Presses keyname until the focus log names a control matching name_pattern; the names
        passed on the way are added to seen."""
        rx = re.compile(name_pattern)
        end = time.monotonic() + 3 * WAIT
        presses = 0
        self.skip_log()
        while presses < limit and time.monotonic() < end:
            # While the device restarts nothing may take focus: the key is pressed again. On a
            # busy machine a focus line can come late; it still counts (the log is not skipped
            # between presses), and the wait is long enough that a slow answer is rarely taken
            # for none: a key pressed once too often moves the focus past its goal. One key can
            # log more than one line (focus, then active focus): the last one is where focus is.
            self.key(keyname)
            try:
                m = self.wait_log(r"focus: ([^\n]*)\n", timeout=15)
            except AssertionError:
                m = None
            while m:
                later = re.compile(r"focus: ([^\n]*)\n").search(self.text(), self.mark)
                if not later:
                    break
                self.mark = later.end()
                m = later
            presses += 1
            if m and seen is not None:
                seen.append(m.group(1))
            if m and rx.search(m.group(1)):
                return m.group(1)
        raise AssertionError(f"{keyname} never reached {what}")

    def choose_device(self, name_pattern, what):
        # The main menu by keyboard: Devices, then the device.
        self.focus_moves("Tab", r"^\u2630$", "the main menu button")
        # A menu opens on its last highlighted entry, or on none.
        name = self.press("space", r"focus: ([^\n]*)\n", "the main menu open").group(1)
        if name != "Devices":
            self.focus_moves("Down", r"^Devices$", "the Devices menu")
        name = self.press("Return", r"focus: ((?:Lumo|Sonra)[^\n]*)\n", "the Devices submenu").group(1)
        if not re.search(name_pattern, name):
            try:
                self.focus_moves("Down", name_pattern, what, limit=3)
            except AssertionError:
                self.focus_moves("Up", name_pattern, what, limit=6)
        self.press("Return", r"Setting logical device in view to", f"{what} selected")
        # The closed menu gives focus back to its button once its exit transition has run.
        self.wait_log(r"focus: \u2630\n", "focus back on the main menu button")


    def choose_in_device_list(self, name_pattern, what):
        # Ctrl+D opens the header's device list; it takes no shortcut while the window takes no
        # changes (a device restarting): retried.
        self.until(lambda: self.try_press("ctrl+d", r"device list open"), "the device list by Ctrl+D")
        rx = re.compile(name_pattern)
        # Down to the end of the list, then Up: an arrow that highlights nothing new logs nothing.
        for keyname in ("Down", "Up"):
            for _ in range(8):
                m = self.try_press(keyname, r"device highlighted: ([^\n]*)\n")
                if not m:
                    break
                if rx.search(m.group(1)):
                    self.press("Return", r"Setting logical device in view to", f"{what} selected")
                    return
        raise AssertionError(f"the device list never highlighted {what}")


def start_display(procs):
    """Starts Xvfb on a free display; sets DISPLAY."""
    r, w = os.pipe()
    procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-dpi", "96",
                                   "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL))
    os.close(w)
    number = b""
    end = time.monotonic() + WAIT
    while not number.endswith(b"\n") and time.monotonic() < end:
        ready, _, _ = select.select([r], [], [], 0.5)
        if ready:
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
    os.close(r)
    if not number.strip():
        raise AssertionError("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number.decode().strip()


def main():
    zvx, devsim = sys.argv[1], sys.argv[2]
    for tool in ("xdotool", "Xvfb"):
        if not shutil.which(tool):
            print(f"journey: {tool} missing (scripts/setup.sh installs it)", file=sys.stderr)
            return 1
    work = tempfile.mkdtemp(prefix="zvx-journey-")
    j = Journey(zvx, devsim, work)
    ok = False
    try:
        firmware = os.path.join(work, "lumo k4 image.bin")
        with open(firmware, "wb") as f:
            f.write(os.urandom(1536 * 1024))

        start_display(j.procs)
        # The display may still be coming up on a loaded machine.
        j.until(lambda: subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True).returncode == 0,
                "the X display")
        j.start()
        wid = j.until(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Zorvi Camera Controller"],
                                             capture_output=True, text=True).stdout.split(),
                      "the window")[0]
        # No window manager on Xvfb: give the window the keyboard directly, once it is mapped.
        j.until(lambda: subprocess.run(["xdotool", "windowfocus", "--sync", wid],
                                       capture_output=True).returncode == 0, "the window taking the keyboard")
        j.wait_log(r"Setting logical device in view to", "a first device selected")

        # 1. The T1 from the main menu, then the K4 from the header's device list, by keyboard.
        j.choose_device(r"T1", "the Sonra T1")
        j.choose_in_device_list(r"K4", "the Lumo K4")

        # 2. Settings (Ctrl+2): automatic updates off, then "Upgrade…".
        # The tabs take no shortcut while the device is busy (its selection settling): retried.
        j.until(lambda: j.try_press("ctrl+2", r"tab: Settings"), "the Settings tab by Ctrl+2")
        j.focus_moves("Tab", r"^autoUpdateSwitch$", "the automatic updates switch")
        j.key("space")
        j.focus_moves("Tab", r"^Upgrade\u2026$", "the Upgrade button")
        # 3. In the dialog: "Choose File…", the path typed into Qt's file dialog.
        j.press("space", r"focus: ", "focus in the firmware dialog")
        j.focus_moves("Tab", r"^Choose File\u2026$", "the Choose File button")
        j.press("space", r"focus: ", "focus inside the file dialog")
        j.key("ctrl+l")
        j.key("ctrl+a")
        j.type(firmware)
        j.press("Return", r"file chosen: file://" + re.escape(firmware).replace(r"\ ", "(?: |%20)"),
                "the dialog taking the file")
        # 4. Start, and the update runs to its end (the camera restarts into the new image).
        j.focus_moves("Tab", r"^Start$", "the Start button")
        j.press("Return", r"CAMERA FIRMWARE UPDATE COMPLETE", "the update's end", timeout=4 * WAIT)
        # Escape closes the dialog once the update has let go of it; focus goes back to "Upgrade…".
        j.until(lambda: j.try_press("Escape", r"focus: Upgrade\u2026\n"), "the firmware dialog closed by Escape")

        # 5. The T3's fencing dialog, opened and cancelled.
        j.choose_in_device_list(r"T3", "the Sonra T3")
        j.focus_moves("Tab", r"^Configure\u2026$", "the fencing button")
        j.press("space", r"setFencingDialogOpen: true", "the fencing dialog open")
        # Tab runs through the fence, then Save, then Cancel, never leaving the dialog.
        seen = []
        j.focus_moves("Tab", r"^Cancel$", "the fencing dialog's Cancel", limit=20, seen=seen)
        outside = [n for n in seen if n in ("\u2630", "headerDeviceName", "Configure\u2026", "Video", "Settings")]
        if outside or len(seen) < 3 or seen[-2:] != ["Save", "Cancel"] or "rightSlider" not in seen:
            raise AssertionError(f"Tab order in the fencing dialog: {seen}")
        j.press("Return", r"setFencingDialogOpen: false", "the fencing dialog closed")
        ok = True
        print("journey: complete")
    except (AssertionError, subprocess.CalledProcessError) as e:
        print(f"journey: FAILED: {e}", file=sys.stderr)
    finally:
        j.stop()
        if not ok:
            tail = j.text()[-6000:] if os.path.exists(j.log_path) else ""
            print("---- program log (end) ----\n" + tail, file=sys.stderr)
        keep = os.environ.get("ZVX_JOURNEY_KEEP")
        if keep:
            os.makedirs(keep, exist_ok=True)
            for name in ("zvx.stderr", "devsim.log", "runtime/zvx.log"):
                if os.path.exists(os.path.join(work, name)):
                    shutil.copy(os.path.join(work, name), keep)
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
