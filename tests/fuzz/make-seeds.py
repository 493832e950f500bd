#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (run once; the output is committed)."""
import base64, os, struct, zlib

def mp(v):
    if v is None: return b'\xc0'
    if v is True: return b'\xc3'
    if v is False: return b'\xc2'
    if isinstance(v, int):
        if 0 <= v < 128: return bytes([v])
        if -32 <= v < 0: return struct.pack('b', v)
        if 0 <= v < 2**8: return b'\xcc' + struct.pack('>B', v)
        if 0 <= v < 2**16: return b'\xcd' + struct.pack('>H', v)
        if 0 <= v < 2**32: return b'\xce' + struct.pack('>I', v)
        if 0 <= v: return b'\xcf' + struct.pack('>Q', v)
        return b'\xd3' + struct.pack('>q', v)
    if isinstance(v, float): return b'\xcb' + struct.pack('>d', v)
    if isinstance(v, bytes): return b'\xc4' + bytes([len(v)]) + v
    if isinstance(v, str):
        b = v.encode()
        if len(b) < 32: return bytes([0xa0 | len(b)]) + b
        if len(b) < 256: return b'\xd9' + bytes([len(b)]) + b
        return b'\xda' + struct.pack('>H', len(b)) + b
    if isinstance(v, list):
        return (bytes([0x90 | len(v)]) if len(v) < 16 else b'\xdc' + struct.pack('>H', len(v))) + b''.join(mp(e) for e in v)
    if isinstance(v, dict):
        out = bytes([0x80 | len(v)]) if len(v) < 16 else b'\xde' + struct.pack('>H', len(v))
        for k, e in v.items(): out += mp(k) + mp(e)
        return out
    raise TypeError(v)

def frame(obj):
    body = b'1' + mp(obj)
    return body + b'\xff' * (1024 - len(body))

settings = {"device": {"info": {"fw": "1.11.3", "mach": 4}, "settings": {"wu": True, "uc": 2}},
            "network": {"ip": "10.0.0.2", "dhcp": False, "auth_mode": "peap", "auth_password": "x", "auth_root_cert": "C" * 1200},
            "audio": {"an_in_r": -3, "an_in_g": 1.25}, "mic": {"mic": [0.5] * 27},
            "control": {"password": "p", "enabled": True}}
payload = mp(settings)
seq_set = 0xC0FFEE01
crc_set = zlib.crc32(payload)
chunks = [payload[i:i + 512] for i in range(0, len(payload), 512)]
packets = [{"ver": "1.1.0", "seq": 4000000001, "type": "resp", "idx": i + 1, "total": len(chunks),
            "seq_set": seq_set, "crc": zlib.crc32(c), "crc_set": crc_set,
            "msg": base64.b64encode(c).decode()} for i, c in enumerate(chunks)]

here = os.path.dirname(os.path.abspath(__file__))
def write(target, name, data):
    d = os.path.join(here, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)

write('fuzz_reply_decode', 'get-resp', frame({"ver": "1.0.0", "seq": 12345, "type": "resp", "msg": settings}))
write('fuzz_reply_decode', 'nack', frame({"ver": "1.1.0", "seq": 0, "type": "nack"}))
write('fuzz_reply_decode', 'keys-and-types', b'1' + mp({1: "int key", True: None, "b": b'\x01\x02', "f": 3.5, "n": -200, "u": 2**63}))
write('fuzz_reply_decode', 'padding-only', b'1' + b'\xff' * 16)
write('fuzz_packet_parse', 'packet-1', frame(packets[0]))
write('fuzz_packet_parse', 'packet-hex-crc', frame(dict(packets[-1], crc=format(packets[-1]["crc"], 'x'), crc_set=str(crc_set))))
write('fuzz_packet_parse', 'ack', frame({"ver": "1.1.0", "seq": 7, "type": "ack", "idx": 2, "seq_set": seq_set}))
write('fuzz_reassembly', 'split-payload', b'\x01' + payload)
write('fuzz_reassembly', 'packets', bytes(range(256)) * 3)

# The virtual bus: lines the emulator sends to a host.
import json
cam = {"id": "cam1", "vid": "3f5b", "pid": "4068", "product": "Zorvi Lumo K4 Camera", "serial": "LK4A0012",
       "controller": "pci-0000:00:14.0", "port_chain": "2.1", "hub": "usb2-port2", "companion_hub": "usb1-port2",
       "speed": 5000, "interfaces": [{"node": "hid0", "kind": "hid", "usage_pages": [65280, 65281]},
                                     {"node": "video0", "kind": "uvc", "name": "Lumo K4"},
                                     {"node": "dfu0", "kind": "dfu", "alt": "mender"}]}
bar = {"id": "t3audio", "vid": "3f5b", "pid": "4074", "controller": "pci-0000:00:14.0", "port_chain": "3.2",
       "speed": 480, "interfaces": [{"node": "hid0", "kind": "hid", "usage_pages": [65280]},
                                    {"node": "audio0", "kind": "uac", "name": "Sonra T3"}]}
def lines(*msgs):
    return b''.join(json.dumps(m, separators=(',', ':')).encode() + b'\n' for m in msgs)
write('fuzz_vbus_message', 'session', lines(
    {"op": "welcome", "version": 1, "devices": [cam]},
    {"op": "attach", "device": bar},
    {"op": "hid_input", "node": "cam1/hid0", "data": base64.b64encode(b'\xaa\xbb\xcc\x01\x02' + b'\0' * 59).decode()},
    {"op": "reply", "req": 3, "ok": True, "written": 64},
    {"op": "reply", "req": 4, "ok": False, "error": "timeout"},
    {"op": "detach", "id": "cam1"}))
write('fuzz_vbus_message', 'odd', lines({"op": "probe", "req": 9}, {"op": "news"}, {"op": "hid_input", "node": "x", "data": "!!"})
      + b'[1,2]\n{"op":"welcome","version":2,"devices":[{"vid":"3f5b"}]}\n')

# Settings files for --set-settings.
write('fuzz_settings_file', 'partial', json.dumps({"network": {"hostname": "room-42", "dhcp": False},
                                                    "control": {"password": "[REDACTED]", "enabled": True}}).encode())
write('fuzz_settings_file', 'full', json.dumps(settings).encode())
write('fuzz_settings_file', 'not-object', b'[1, 2, {"a": "[REDACTED]"}]')

# A camera acknowledgement: AA BB CC, group, ack, length, 0, payload.
write('fuzz_camera_ack', 'ack', b'\xaa\xbb\xcc\x01\xb1\x01\x00\x08' + b'\0' * 56)
write('fuzz_camera_ack', 'text', b'\xaa\xbb\xcc\x01\x83\x06\x00' + b'1.11.3' + b'\0' * 51)

# Certificates: the test fixtures, PEM and DER.
import shutil
for name in ('client.pem', 'client.der'):
    d = os.path.join(here, 'corpus', 'fuzz_certificate')
    os.makedirs(d, exist_ok=True)
    shutil.copy(os.path.join(here, '..', 'shell-guard', 'data', name), os.path.join(d, name))

# Scenes: the emulator's own and the tests'.
import glob
root = os.path.join(here, '..', '..')
for src in sorted(glob.glob(os.path.join(root, 'tools', 'devsim', 'scenes', '*.json'))
                  + glob.glob(os.path.join(root, 'tests', '*', 'scene-*.json'))):
    with open(src, 'rb') as f:
        write('fuzz_scene', os.path.basename(src), f.read())

# Preset snapshots: [answer length] answer, then 64-byte reports (0xBB 0x02 + 62 file bytes).
def snapshot_reports(data):
    out = b''
    for i in range(0, len(data), 62):
        chunk = b'\xbb\x02' + data[i:i + 62]
        out += chunk + b'\x00' * (64 - len(chunk))
    return out

def snapshot(name, answer, body):
    write('fuzz_thumbnail', name, bytes([len(answer)]) + answer + body)

with open(os.path.join(root, 'tools', 'devsim', 'thumbs', 'preset_0.jpg'), 'rb') as f:
    jpeg = f.read()
snapshot('jpeg-whole', b'\x00' + struct.pack('>I', len(jpeg)), snapshot_reports(jpeg))
fake = b'\xff\xd8' + b'\x11' * 40 + b'\xff\xd9'
snapshot('markers-only', b'\x00' + struct.pack('>I', len(fake)), snapshot_reports(fake))
snapshot('missing', b'\x01', b'')
snapshot('busy', b'\x02', b'')
snapshot('short-answer', b'\x00\x00', b'')
snapshot('other-reports', b'\x00' + struct.pack('>I', 100),
         b'\xaa\xbb\xcc\x26\x03' + b'\x00' * 59 + snapshot_reports(b'x' * 100))

# dfu-util: first byte picks the chunk size the output is read in.
write('fuzz_dfu_output', 'listing', b'\x07' + b'dfu-util 0.11\r\n'
      b'Found DFU: [3f5b:4061] ver=0100, devnum=5, cfg=1, intf=0, path="2-3.2", alt=0, name="mender", serial="T3B0042"\n'
      b'Found Runtime: [3f5b:4074] ver=0100, devnum=4, cfg=1, intf=3, path="2-3.1", alt=0, name="UNKNOWN", serial="UNKNOWN"\n')
write('fuzz_dfu_output', 'download', b'\x03' + b'Opening DFU capable USB device...\n'
      b'Download\t[=====                    ]  21%        16384 bytes\r'
      b'Download\t[=========================] 100%        65536 bytes\r'
      b'Download\t[=========================] 103.5%\r\nDownload done.\n')

# Autostart entries: the one the program writes, and one a person edited.
write('fuzz_autostart_entry', 'written', b'[Desktop Entry]\nType=Application\nName=zvx\n'
      b'Exec="/opt/zvx/bin/zvx" --minimized\nTerminal=false\nHidden=false\n')
write('fuzz_autostart_entry', 'edited', b'# mine\n[Desktop Action x]\nHidden=true\n[Desktop Entry]\n'
      b'Name[de]=zvx\n  Hidden = true  \r\nX-GNOME-Autostart-enabled=true\n[Other]\nHidden=false\n')
