#!/usr/bin/env python3
"""Synthesises the client's notification sounds (16-bit mono WAV, 22050 Hz) into sound/:
in.wav (a colleague comes online: two rising notes), out.wav (goes offline: two falling notes),
msg.wav (a message arrives: a short bright double tone). Standard library only."""
import math
import os
import struct
import wave

RATE = 22050


def note(freq, seconds, volume=0.5, decay=6.0):
    """A soft bell: the tone with a quieter octave, a 5 ms attack and an exponential decay."""
    n = int(RATE * seconds)
    out = []
    for i in range(n):
        t = i / RATE
        env = min(1.0, t / 0.005) * math.exp(-decay * t)
        v = math.sin(2 * math.pi * freq * t) + 0.3 * math.sin(4 * math.pi * freq * t)
        out.append(volume * env * v / 1.3)
    return out


def mix(*parts):
    """Parts as (start seconds, samples), summed."""
    length = max(int(start * RATE) + len(s) for start, s in parts)
    buf = [0.0] * length
    for start, s in parts:
        o = int(start * RATE)
        for i, v in enumerate(s):
            buf[o + i] += v
    return buf


def write(name, samples):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sound", name)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, v)) * 32000)) for v in samples))


E5, A5, C6, E6 = 659.26, 880.0, 1046.5, 1318.5
write("in.wav", mix((0.0, note(E5, 0.35)), (0.12, note(A5, 0.45))))
write("out.wav", mix((0.0, note(A5, 0.35)), (0.12, note(E5, 0.45, decay=7.0))))
write("msg.wav", mix((0.0, note(C6, 0.22, 0.4, 10.0)), (0.09, note(E6, 0.3, 0.4, 9.0))))
