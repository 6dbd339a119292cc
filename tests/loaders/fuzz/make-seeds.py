#!/usr/bin/env python3
"""Writes the small valid files the reader fuzzers start from (seeds/<reader>/)."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def chunk(cid, data):
    return cid + struct.pack('<I', len(data)) + data + (b'\0' if len(data) & 1 else b'')


def riff(form, body):
    return b'RIFF' + struct.pack('<I', 4 + len(body)) + form + body


def lst(kind, body):
    return chunk(b'LIST', kind + body)


def fmt(tag, ch, rate, bits):
    return chunk(b'fmt ', struct.pack('<HHIIHH', tag, ch, rate, rate * ch * bits // 8, ch * bits // 8, bits))


def wav_seeds():
    yield 'mono16.wav', riff(b'WAVE', fmt(1, 1, 44100, 16) + chunk(b'data', struct.pack('<8h', 0, 1000, -1000, 32767, -32768, 5, 6, 7)))
    s24 = b''.join(struct.pack('<i', v)[:3] for v in (0, 8388607, -8388608, 100, -100, 42))
    yield 'stereo24-list.wav', riff(b'WAVE', fmt(1, 2, 48000, 24) + lst(b'INFO', chunk(b'ISFT', b'abc')) + chunk(b'data', s24))
    yield 'float-stereo.wav', riff(b'WAVE', fmt(3, 2, 96000, 32) + chunk(b'data', struct.pack('<6f', 0.5, -0.5, 1.5, -3.0, 0.0, 0.25)))
    yield 'int32-fmt-after-data.wav', riff(b'WAVE', chunk(b'data', struct.pack('<4i', 0, 2**31 - 1, -2**31, 12345)) + fmt(1, 1, 8000, 32))


def shdr(name, start, end, rate, key, typ=1):
    return name.ljust(20, b'\0') + struct.pack('<IIIIIBbHH', start, end, start, end, rate, key, 0, 0, typ)


def sf2_seeds():
    points = struct.pack('<64h', *range(-32, 32))
    headers = shdr(b'Rom', 0, 20, 44100, 60, 0x8001) + shdr(b'Short', 0, 8, 44100, 60) + shdr(b'Piano', 4, 40, 22050, 62) + shdr(b'EOS', 0, 0, 0, 0, 0)
    info = lst(b'INFO', chunk(b'ifil', struct.pack('<HH', 2, 1)) + chunk(b'INAM', b'Seed\0\0'))
    pdta = lst(b'pdta', chunk(b'phdr', b'\0' * 38) + chunk(b'shdr', headers))
    yield 'bank.sf2', riff(b'sfbk', info + lst(b'sdta', chunk(b'smpl', points)) + pdta)
    yield 'top-level.sf2', riff(b'sfbk', chunk(b'shdr', shdr(b'Top', 0, 30, 8000, 0)) + chunk(b'smpl', points))


def pat(data, mode, rate, root, waves=1):
    head = bytearray(335)
    head[0:22] = b'GF1PATCH110\0ID#000002\0'
    struct.pack_into('<H', head, 85, waves)
    struct.pack_into('<I', head, 247, len(data))
    struct.pack_into('<H', head, 259, rate)
    struct.pack_into('<I', head, 269, root)
    head[294] = mode
    return bytes(head) + data


def pat_seeds():
    yield 'signed16.pat', pat(struct.pack('<16h', *range(-8000, 8000, 1000)), 0x65, 22050, 261625)
    yield 'unsigned8.pat', pat(bytes(range(0, 256, 16)), 0x02, 0, 440)


def sfz_seeds():
    yield 'piano.sfz', b'// seed\n<control>\ndefault_path=samples\\\n<group> lokey=0 hikey=127\n<region> sample="Soft Piano.wav" pitch_keycenter=60 root_key=61 key=62\r\n'
    yield 'drive.sfz', b'<region> SAMPLE=D:\\lib\\x.wav key=c4\n<region> sample=/abs/y.wav\n'


def sfzinst_seeds():
    yield 'layers.sfz', (b'<control> default_path=samples\\ note_offset=0\n#define $LO 60\n'
                         b'<global> ampeg_release=0.3\n<master> volume=-3\n'
                         b'<group> lokey=$LO hikey=c#5 lovel=1 hivel=63 seq_length=2\n'
                         b'<region> sample=PP A0.wav seq_position=1 loop_mode=loop_sustain loop_start=2 loop_end=40\n'
                         b'<region> sample=PP A1.wav seq_position=2 offset=3 end=50\n'
                         b'<group> trigger=release lokey=21 hikey=108 group=2 off_by=3\n'
                         b'<region> sample=*noise cutoff=800 fil_type=lpf_2p ampeg_decay=1 ampeg_sustain=0\n'
                         b'/* block */ #include "b.sfz"\n<region> sample=*sine key=db4 sw_lokey=c1 sw_hikey=d1 sw_last=c1\n')
    yield 'cycle.sfz', b'<region> sample=x.wav pitch_keycenter=sample\n#include "a.sfz"\n'


def pat_wave(data, mode, low, high, root, loop_start=0, loop_end=0, fractions=0):
    h = bytearray(96)
    h[0:4] = b'wave'
    h[7] = fractions
    struct.pack_into('<IIIHIII', h, 8, len(data), loop_start, loop_end, 22050, low, high, root)
    h[36] = 7
    h[37:43] = bytes([63, 20, 100, 200, 63, 63])
    h[43:49] = bytes([255, 200, 180, 100, 10, 0])
    h[55] = mode
    struct.pack_into('<HH', h, 56, 60, 1024)
    return bytes(h) + data


def patinst_seeds():
    head = bytearray(239)
    head[0:22] = b'GF1PATCH110\0ID#000002\0'
    head[82] = 1
    head[85] = 3
    head[151] = 1
    head[198] = 3
    waves = (pat_wave(struct.pack('<16h', *range(-8000, 8000, 1000)), 0x65, 8000, 300000, 261626, 4, 28, 0x84) +
             pat_wave(bytes(range(0, 256, 8)), 0x1e, 300000, 1000000, 440000, 2, 30) +
             pat_wave(struct.pack('<8H', *range(0, 65536, 8192)), 0x03, 2000000, 12000000, 4186009))
    yield 'three-waves.pat', bytes(head) + waves


def wavinst_seeds():
    smpl = struct.pack('<9I', 0, 0, 22675, 62, 0x80000000, 0, 0, 1, 0) + struct.pack('<6I', 0, 0, 2, 9, 0, 0)
    yield 'eight-smpl.wav', riff(b'WAVE', fmt(1, 1, 8000, 8) + chunk(b'smpl', smpl) + chunk(b'data', bytes(range(0, 256, 16))))
    ext = struct.pack('<HHIIHHHHI', 0xFFFE, 2, 44100, 44100 * 6, 6, 24, 22, 24, 3) + struct.pack('<H', 1) + bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    yield 'extensible24.wav', riff(b'WAVE', chunk(b'fmt ', ext) + chunk(b'data', bytes(36)) + chunk(b'smpl', smpl))


for reader, seeds in (('wav', wav_seeds), ('sf2', sf2_seeds), ('pat', pat_seeds), ('sfz', sfz_seeds),
                      ('sfzinst', sfzinst_seeds), ('patinst', patinst_seeds), ('wavinst', wavinst_seeds)):
    folder = os.path.join(here, 'seeds', reader)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
