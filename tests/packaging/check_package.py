#!/usr/bin/env python3
"""Checks of what the Debian package ships.

Usage: check_package.py CHECK --source DIR --build DIR
Checks: desktop, appstream, docs, build, lintian, extract-run.
Exit code 77 (a skipped test) only when a tool the check needs is not installed.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
APP_ID = "com.zorvi.CameraController"


def need(tool):
    if shutil.which(tool) is None:
        print(f"SKIP: {tool} is not installed (scripts/setup.sh installs it)")
        sys.exit(SKIP)


def run(cmd, **kw):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, text=True, capture_output=True, **kw)


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def help_options(build):
    """Long and short option names that `zvx --help` lists."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    r = run([os.path.join(build, "bin", "zvx"), "--help"], env=env, timeout=60)
    if r.returncode != 0:
        fail(f"zvx --help exited with {r.returncode}: {r.stderr}")
    names = set()
    for line in r.stdout.splitlines():
        m = re.match(r"\s+(-\S.*?)(\s{2,}|$)", line)
        if not m:
            continue
        for part in m.group(1).split(","):
            part = part.strip().split(" ")[0]
            if part.startswith("-"):
                names.add(part)
    if "--list-devices" not in names:
        fail("no options found in zvx --help:\n" + r.stdout)
    return names


def check_desktop(args):
    need("desktop-file-validate")
    r = run(["desktop-file-validate", os.path.join(args.source, "packaging", APP_ID + ".desktop")])
    print(r.stdout, r.stderr)
    if r.returncode != 0 or r.stdout.strip() or r.stderr.strip():
        fail("desktop-file-validate reported problems")


def check_appstream(args):
    need("appstreamcli")
    path = os.path.join(args.build, "packaging", APP_ID + ".metainfo.xml")
    r = run(["appstreamcli", "validate", "--no-net", "--pedantic", path])
    print(r.stdout, r.stderr)
    if r.returncode != 0:
        fail("appstreamcli validate failed")
    text = open(path, encoding="utf-8").read()
    catalog = json.load(open(os.path.join(args.source, "zorvimd", "src", "devices", "deviceinfo.json")))
    want = {f"usb:v{v.upper()}p{p.upper()}d*" for v in catalog["supported_vids"] for p in catalog["supported_pids"]}
    have = set(re.findall(r"<modalias>([^<]+)</modalias>", text))
    if have != want:
        fail(f"modaliases differ from the catalog: missing {sorted(want - have)[:5]}, extra {sorted(have - want)[:5]}")
    for needle in ("usb:v3F5Bp4068d*", "<screenshot", "<binary>zvx</binary>", f"{APP_ID}.desktop"):
        if needle not in text:
            fail(f"metainfo lacks {needle}")


def check_docs(args):
    """Every option of zvx --help is in the man page and the bash completion."""
    options = help_options(args.build)
    man = open(os.path.join(args.source, "packaging", "zvx.1"), encoding="utf-8").read().replace("\\-", "-")
    completion = open(os.path.join(args.build, "packaging", "zvx"), encoding="utf-8").read()
    missing_man = sorted(o for o in options if not re.search(r"(?<![\w-])" + re.escape(o) + r"(?![\w-])", man))
    missing_comp = sorted(o for o in options if not re.search(r"(?<![\w-])" + re.escape(o) + r"(?![\w-])", completion))
    if missing_man:
        fail(f"packaging/zvx.1 does not describe {missing_man}")
    if missing_comp:
        fail(f"packaging/zvx.bash-completion.in does not complete {missing_comp}")
    for section in (".SH EXIT STATUS", ".SH FILES", ".SH UDEV RULES"):
        if section not in man:
            fail(f"packaging/zvx.1 lacks {section}")
    if "@ZVX_SCENES@" in completion or not re.search(r"scenes='[^']*\bdefault\b", completion):
        fail("the completion has no scene names")
    need("bash")
    # The completion answers with the device types after --device-type.
    stub = ("_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }\n"
            "_filedir() { :; }\n")
    script = stub + completion + "\nCOMP_WORDS=(zvx --device-type c); COMP_CWORD=2; _zvx; echo \"${COMPREPLY[*]}\"\n" \
        "COMP_WORDS=(zvx --list-d); COMP_CWORD=1; _zvx; echo \"${COMPREPLY[*]}\"\n"
    r = run(["bash", "-c", script])
    if r.returncode != 0 or r.stdout.split("\n")[:2] != ["camera", "--list-devices"]:
        fail(f"completion answered {r.stdout!r} {r.stderr!r}")


def deb_path(build):
    debs = sorted(glob.glob(os.path.join(build, "package", "zvx_*.deb")))
    if not debs:
        fail("no package built (the packaging_build test makes it)")
    return debs[-1]


def check_build(args):
    need("dpkg-shlibdeps")
    for old in glob.glob(os.path.join(args.build, "package", "zvx_*.deb")):
        os.remove(old)
    r = run(["cpack", "-G", "DEB"], cwd=args.build, timeout=600)
    print(r.stdout[-4000:], r.stderr[-4000:])
    if r.returncode != 0:
        fail("cpack failed")
    deb = deb_path(args.build)
    r = run(["dpkg-deb", "-f", deb, "Depends"])
    depends = r.stdout
    print("Depends:", depends)
    # Computed from the binaries, and the QML modules the program loads at run time.
    # Without the folder-list module Qt's own file dialog fails to load and crashes on open.
    for lib in ("libqt6core6", "libhidapi-hidraw0", "libudev1", "qml6-module-qtquick-controls",
                "qml6-module-qt-labs-folderlistmodel"):
        if lib not in depends:
            fail(f"Depends lacks {lib}")
    recommends = run(["dpkg-deb", "-f", deb, "Recommends"]).stdout
    if "qt6-xdgdesktopportal-platformtheme | qt6-gtk-platformtheme" not in recommends:
        fail(f"Recommends lacks a platform theme: {recommends}")
    r = run(["dpkg-deb", "-c", deb])
    listing = r.stdout
    for path in ("./usr/bin/zvx", "./usr/libexec/zvx/zvx-devsim", "./usr/libexec/zvx/zvx-dfu-util", "./usr/lib/udev/rules.d/70-zorvi-devices.rules",
                 f"./usr/share/applications/{APP_ID}.desktop", f"./usr/share/metainfo/{APP_ID}.metainfo.xml",
                 f"./usr/share/icons/hicolor/64x64/apps/{APP_ID}.png", "./usr/share/man/man1/zvx.1.gz",
                 "./usr/share/bash-completion/completions/zvx", "./usr/share/doc/zvx/copyright"):
        if not re.search(r"\s" + re.escape(path) + r"$", listing, re.M):
            fail(f"the package lacks {path}")
    if re.search(r"\s\./usr/bin/zvx-(devsim|dfu-util)$", listing, re.M):
        fail("the emulator and its DFU helper belong in /usr/libexec/zvx, not in /usr/bin")


def check_lintian(args):
    need("lintian")
    deb = deb_path(args.build)
    r = run(["lintian", "--no-cfg", "--fail-on", "error", deb], timeout=600)
    print(r.stdout, r.stderr)
    if r.returncode != 0:
        fail("lintian reports errors")


def check_extract_run(args):
    need("dpkg-deb")
    deb = deb_path(args.build)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        r = run(["dpkg-deb", "-x", deb, root])
        if r.returncode != 0:
            fail(r.stderr)
        zvx = os.path.join(root, "usr", "bin", "zvx")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=os.path.join(tmp, "home"),
                   XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_RUNTIME_DIR=os.path.join(tmp, "runtime"),
                   XDG_CACHE_HOME=os.path.join(tmp, "cache"), QT_LOGGING_RULES="*.debug=false")
        env.pop("ZVX_VBUS", None)
        for sub in ("home", "config", "runtime", "cache"):
            os.makedirs(os.path.join(tmp, sub), mode=0o700)
        r = run([zvx, "--version"], env=env, timeout=60)
        if r.returncode != 0 or "v1.11.1" not in r.stdout:
            fail(f"--version: exit {r.returncode}, {r.stdout!r} {r.stderr[-2000:]!r}")
        # The emulator is found in the extracted libexec/zvx: nothing of the build tree is on
        # the way.
        r = run([zvx, "--simulate", "--list-devices"], env=env, timeout=120, cwd=tmp)
        print(r.stdout, r.stderr[-4000:])
        if r.returncode != 0:
            fail(f"--simulate --list-devices exited with {r.returncode}")
        if "Found 3 device(s):" not in r.stdout:
            fail("the listing from the extracted package does not show the three emulated devices")


def main():
    checks = {"desktop": check_desktop, "appstream": check_appstream, "docs": check_docs,
              "build": check_build, "lintian": check_lintian, "extract-run": check_extract_run}
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=sorted(checks))
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    checks[args.check](args)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
