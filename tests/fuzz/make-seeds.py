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
