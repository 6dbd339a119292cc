"""Byte-assembling helpers for Standard MIDI Files used by the tool tests."""

import struct


def vlq(value):
    """A variable-length quantity (at most 28 bits)."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def chunk(tag, body):
    return tag + struct.pack(">I", len(body)) + body


def header(fmt, ntracks, division):
    return chunk(b"MThd", struct.pack(">HHH", fmt, ntracks, division & 0xFFFF))


def tempo(delta, microseconds_per_quarter):
    return vlq(delta) + b"\xff\x51\x03" + microseconds_per_quarter.to_bytes(3, "big")


def end_of_track(delta=0):
    return vlq(delta) + b"\xff\x2f\x00"


def event(delta, *data):
    """A delta time and raw event bytes (status optional: running status)."""
    return vlq(delta) + bytes(data)


def track(*events):
    return chunk(b"MTrk", b"".join(events))


def smf(fmt, division, *tracks):
    return header(fmt, len(tracks), division) + b"".join(tracks)
