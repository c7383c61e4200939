#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a meaningful message: the replay tests and libFuzzer mutate
from these. Run it again after changing a seed; the files are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def message_reader():
    # Byte 0: script length; script bytes: op in the low 3 bits (0 u32,
    # 1 byte, 2 string, 3 pair, 4 quad, 5 bytes, 6 skip), length selector in
    # the high 5 bits (29 remaining + 1, 30 remaining, 31 0xFFFFFFFF).
    def script(*ops):
        return bytes([len(ops)]) + bytes(ops)

    def op(code, selector=0):
        return code | selector << 3

    write("message_reader", "every-read", script(0, 1, 2, 3, 4, op(5, 3), op(6, 2), 2)
          + u32(7) + b"\x09" + b"text\0" + u32(1, 2) + u32(1, 2, 3, 4) + b"abc" + b"xy" + b"\0")
    write("message_reader", "string-without-terminator", script(2, 2, 1) + b"abc")
    write("message_reader", "empty-strings", script(2, 2, 2, 2) + b"\0\0\0")
    write("message_reader", "pair-with-half", script(3, 3, 0) + u32(5) + b"\x06\0")
    write("message_reader", "edge-lengths", script(op(5, 29), op(6, 31), op(5, 31), op(6, 30), 0, 1)
          + bytes(range(1, 21)))
    write("message_reader", "quad-short", script(4, 0, 0, 0, 4) + u32(1, 2, 3) + b"\x04\0\0")
    write("message_reader", "empty-payload", script(0, 1, 2, 3, 4, op(5, 1), op(6, 1), op(5, 0)))


def playback():
    full = {
        1: u32(0xAA, 7, 0xBB), 6: u32(5), 7: u32(5, 6), 8: u32(0xFFFFFFFF), 9: b"\xc8",
        10: u32(0x3F000000), 11: u32(42), 12: u32(1, 2, 3, 4), 13: u32(13), 14: u32(14),
        15: bytes(range(1, 57)), 16: u32(9), 17: u32(17), 18: u32(18), 4096: u32(1),
        4099: u32(8, 9), 4100: u32(3),
    }
    for code in [1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                 4096, 4097, 4099, 4100]:
        write("playback_dispatch", "%d-code-only" % code, u32(code))
        args = full.get(code)
        if args:
            write("playback_dispatch", "%d-full" % code, u32(code) + args)
            write("playback_dispatch", "%d-short" % code, u32(code) + args[:-1])
    write("playback_dispatch", "unknown-code", u32(0xFFFFFFFF, 1, 2))
    write("playback_dispatch", "short-code", b"\x03\x00")
    # Command 3: the 8748-byte item image (word0 = 1) and the tag; 8748
    # bytes in all hold one image short of a whole item, 8752 a whole item
    # without the tag.
    item = bytearray(8748)
    item[0:4] = u32(1)
    write("playback_dispatch", "3-item-and-tag", u32(3) + bytes(item) + u32(0x1234))      # 8756 bytes
    write("playback_dispatch", "3-item-8748", u32(3) + bytes(item[:8744]))               # 8748 bytes
    write("playback_dispatch", "3-item-8752", u32(3) + bytes(item))                      # 8752 bytes
    write("playback_dispatch", "3-code-only", u32(3))
    # Command 4098: first, a signed length, the data.
    write("playback_dispatch", "4098-full", u32(4098, 77, 5) + b"hello")
    write("playback_dispatch", "4098-data-short", u32(4098, 77, 5) + b"hel")
    write("playback_dispatch", "4098-huge-length", u32(4098, 77, 0x7FFFFFFF) + b"abc")
    write("playback_dispatch", "4098-negative-length", u32(4098, 77, 0xFFFFFFFF))
    write("playback_dispatch", "4098-zero-length", u32(4098, 77, 0))
    write("playback_dispatch", "4098-no-length", u32(4098, 77))


def download():
    sign = u32(0x11, 0x22)
    start = sign + b"http://host/a\0" + u32(1, 2, 3, 4) + b"\x01" + b"path\0"
    write("download_dispatch", "5-full", u32(5) + start)
    write("download_dispatch", "5-no-terminator", u32(5) + start[:-1])
    write("download_dispatch", "5-sign-only", u32(5) + sign)
    write("download_dispatch", "6-full", u32(6) + sign + b"why\0")
    write("download_dispatch", "6-half-sign", u32(6) + sign[:4])
    write("download_dispatch", "7-full", u32(7) + sign)
    write("download_dispatch", "8-full", u32(8) + sign + b"key\0")
    write("download_dispatch", "8-no-text", u32(8) + sign)
    write("download_dispatch", "9", u32(9, 1))
    write("download_dispatch", "10", u32(10))
    write("download_dispatch", "11-full", u32(11, 0x10203))
    write("download_dispatch", "11-short", u32(11) + b"\x01\x02")
    write("download_dispatch", "12", u32(12, 1, 2))
    write("download_dispatch", "13-block", u32(13) + bytes(range(32)))
    write("download_dispatch", "13-empty", u32(13))
    write("download_dispatch", "unknown-code", u32(0xFFFFFFFF))
    write("download_dispatch", "short-code", b"\x05")


def routing():
    # Byte 0: bit 0 shutting down, bit 1 reply slots, bit 2 no reply buffer,
    # bit 3 no descriptor; then the type; then the payload.
    for t in [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFF]:
        write("routing", "type-%d" % t, b"\x02" + u32(t) + u32(1, 2))
    write("routing", "alive-shutting-down", b"\x03" + u32(3))
    write("routing", "alive-no-buffer", b"\x06" + u32(3))
    write("routing", "shutdown-no-slots", b"\x00" + u32(4))
    write("routing", "no-descriptor", b"\x0a" + u32(3))


def protocol_decode():
    # Byte 0: bits 0-2 the type (0: 1, 1: 2, 2: 3, 3: 4, 4: 8, 5: 0, 6: 5,
    # 7: 9), bit 3 toward the client, bit 4 a reply; byte 1 the message's
    # index in the tables (for replies); then the bytes.
    def seed(name, selector, body, index=0):
        write("protocol_decode", name, bytes([selector, index]) + body)

    sign = u32(0x11, 0x22)
    seed("download-start", 0x00, u32(5) + sign + b"a\0" + u32(1, 2, 3, 4) + b"\x01" + b"b\0")
    seed("download-start-half-sign", 0x00, u32(5, 1))
    seed("download-call-ex", 0x00, u32(13) + bytes(range(9)))
    seed("download-event1", 0x08, u32(1) + sign + b"text\0" + u32(7))
    seed("download-event5", 0x08, u32(5) + sign)
    seed("download-event5-pair", 0x08, u32(5) + sign + sign + b"x\0")
    seed("playback-volume", 0x01, u32(10, 0x3F000000))
    seed("playback-block", 0x01, u32(15) + bytes(range(1, 57)))
    seed("playback-data", 0x01, u32(4098, 7, 3) + b"abc")
    seed("playback-data-negative", 0x01, u32(4098, 7, 0xFFFFFFFF))
    item = bytearray(8748)
    item[0:4] = u32(1)
    item[12:16] = b"abc\0"
    seed("playback-item", 0x01, u32(3) + bytes(item) + u32(9))
    info = u32(1, 2, 100, 4, 5, 6, 7) + bytes(range(56)) + b"\x01" + u32(8, 9) + u32(8, 10, 11) \
        + u32(12, 13, 14, 15, 16) + b"nine\0seven\0\0eight\0"
    seed("playback-event7", 0x09, u32(7) + info)
    seed("playback-event11", 0x09, u32(11, 1, 2, 3, 4) + b"hi\0")
    seed("playback-unknown", 0x01, u32(22, 1))
    seed("alive", 0x02, b"")
    seed("type-9", 0x07, b"\x01\x02")
    # Replies by table index: 0 alive, 22 media-info (playback command 20).
    seed("reply-alive", 0x10, b"\x01\0\0\0", 0)
    seed("reply-media-info", 0x10, u32(0) + info, 22)
def frame_reader():
    # Byte 0: piece size in the low 4 bits (0: all the room there is), the
    # reader's chunk (16 << n) in the next 3, one-way runs in the top bit;
    # then the bytes on the pipe.
    def frame(kind, rid, mtype, payload=b""):
        return u32(0x48525156, kind, rid, mtype, len(payload)) + payload

    stream = frame(1, 1, 3) + frame(3, 0, 2, u32(6, 1)) + frame(2, 1, 3, u32(1)) + frame(1, 2, 2, bytes(300))
    write("frame_reader", "mixed-whole", b"\x00" + stream)
    write("frame_reader", "mixed-bytewise", b"\x01" + stream)
    write("frame_reader", "mixed-small-chunk", b"\x07" + stream)
    write("frame_reader", "growing", b"\x0f" + frame(3, 0, 2, bytes(range(256)) * 15))
    write("frame_reader", "at-the-limit", b"\x10" + frame(3, 0, 2, bytes(4096)))
    write("frame_reader", "over-the-limit", b"\x00" + u32(0x48525156, 3, 0, 2, 4097))
    write("frame_reader", "announces-16mib", b"\x05" + u32(0x48525156, 1, 1, 2, 16 * 1024 * 1024) + b"abc")
    write("frame_reader", "bad-magic-after-one", b"\x03" + frame(3, 0, 1) + u32(0x12345678, 1, 1, 1, 0))
    write("frame_reader", "bad-kind", b"\x00" + u32(0x48525156, 4, 1, 1, 0))
    write("frame_reader", "one-way-with-id", b"\x00" + u32(0x48525156, 3, 9, 1, 0))
    write("frame_reader", "half-header", b"\x02" + frame(1, 5, 2)[:11])
    events = b"".join(frame(3, 0, 6, u32(6, i)) for i in range(40))
    write("frame_reader", "runs-of-events", b"\x80" + events + frame(1, 3, 2, u32(1)) + events)
    write("frame_reader", "runs-in-pieces", b"\x8d" + events + frame(3, 0, 2, bytes(2000)) + events)
    write("frame_reader", "run-then-bad-id", b"\x80" + events + u32(0x48525156, 3, 9, 1, 0))


def crc32(data):
    import zlib
    return zlib.crc32(data) & 0xFFFFFFFF


def capture_record(time, direction, flags, mtype, code, payload, reply=None, status=0, latency=0):
    body = struct.pack("<QBBHII", time, direction, flags, 0, mtype, code) + u32(len(payload)) + payload
    if flags & 2:
        body += u32(status, latency, len(reply or b"")) + (reply or b"")
    return u32(len(body)) + body + u32(crc32(body))


def capture_closing(time, reason, records):
    body = struct.pack("<QBBHI", time, 0, 0, reason, records)
    return u32(len(body)) + body + u32(crc32(body))


def capture_reader():
    # Header: version, magic "VQCP", header size, pid, start time; then records.
    t = 1798106400000000
    header = u32(1, 0x50435156, 24, 4321) + struct.pack("<Q", t)
    alive = capture_record(t + 1, 1, 2 | 4, 3, 0, b"", b"\x01\0\0\0", 0, 250)
    play = capture_record(t + 2, 1, 1 | 2 | 4, 2, 10, u32(10, 0x3F000000), u32(0), 0, 900)
    event = capture_record(t + 3, 2, 1, 2, 6, u32(6, 7))
    query = capture_record(t + 4, 2, 2, 3, 0, b"", None, 0x80070079, 1500000)
    write("capture_reader", "session", header + alive + play + event + query)
    write("capture_reader", "header-only", header)
    write("capture_reader", "truncated", (header + alive + play)[:-3])
    write("capture_reader", "damaged", header + alive[:-1] + b"\xff" + play)
    write("capture_reader", "bad-version", u32(2) + header[4:] + alive)
    # Closing records: a capture that stopped, one cut at a failed write, one
    # whose count is wrong.
    write("capture_reader", "closed", header + alive + play + event + query + capture_closing(t + 5, 1, 4))
    write("capture_reader", "closed-write-failed", header + alive + capture_closing(t + 5, 3, 1))
    write("capture_reader", "closing-miscounted", header + alive + capture_closing(t + 5, 2, 2))


def breadcrumb_stream():
    # Header: magic "VQBC", version, header size, slot size, slot count, last
    # sequence; then 40-byte slots.
    def slot(seq, flags, time, tick, tid, mtype, code, length):
        return u32(seq, flags, time & 0xFFFFFFFF, time >> 32, tick, tid, mtype, code, length, 0)
    slots = [slot(i + 1, 3 if i < 4 else 1, 1798106400000000 + i, 100 + i, 44, 2, 10 + i, 8) for i in range(5)]
    slots += [bytes(40)] * 59
    header = u32(0x43425156, 1, 24, 40, 64, 5)
    write("breadcrumb_stream", "five-commands", header + b"".join(slots))
    write("breadcrumb_stream", "empty-ring", header[:-4] + u32(0) + bytes(40 * 64))
    write("breadcrumb_stream", "wider-slots", u32(0x43425156, 1, 24, 48, 2, 2) + slots[0] + bytes(8) + slots[1] + bytes(8))
    write("breadcrumb_stream", "short", header + slots[0])


def minidump():
    # A dump as the service writes it, reduced to what the reader looks at:
    # header "MDMP", directory of three streams (thread list, process stream,
    # breadcrumbs), then the streams.
    start = 1798106400000000
    def slot(seq, flags, time, tid, mtype, code):
        return u32(seq, flags, time & 0xFFFFFFFF, time >> 32, 100, tid, mtype, code, 4, 0)
    ring = u32(0x43425156, 1, 24, 40, 64, 2) + slot(1, 3, start + 1000000, 40, 2, 4) \
        + slot(2, 1, start + 2000000, 41, 1, 10) + bytes(40 * 62)
    threads = u32(2) + u32(40) + bytes(44) + u32(41) + bytes(44)
    process = u32(0x53505156, 1, start & 0xFFFFFFFF, start >> 32)
    at = 32 + 3 * 12
    directory = u32(3, len(threads), at) + u32(0x56510002, len(process), at + len(threads)) \
        + u32(0x56510001, len(ring), at + len(threads) + len(process))
    header = u32(0x504D444D, 0xA793, 3, 32, 0, 1798106400 + 60, 0, 0)
    dump = header + directory + threads + process + ring
    write("minidump_reader", "service-dump", dump)
    write("minidump_reader", "cut-in-breadcrumbs", dump[:-1000])
    write("minidump_reader", "no-streams", u32(0x504D444D, 0xA793, 0, 32, 0, 0, 0, 0))


def client():
    # Byte 0: 0 a playback event, 1 a download event, 2 a reply (byte 1 the
    # call: 0 alive, 1 set-volume, 2 media-info, 3 start, 4 info, 5 a command
    # without reply, 6 item, 7 shutdown).
    write("client", "event21", bytes([0]) + u32(21))
    write("client", "event11", bytes([0]) + u32(11, 1, 2, 3, 4) + b"hi\0")
    write("client", "download-event5-pair", bytes([1]) + u32(5, 1, 2, 3, 4) + b"xyz\0")
    write("client", "alive-reply", bytes([2, 0]) + u32(1))
    write("client", "info-reply", bytes([2, 4]) + u32(7) + b"abc\0")
    info = u32(0, 17, 21, 50, 4, 19, 4, 5) + bytes(56) + bytes([2]) + u32(1, 15, 8, 100, 200, 14, 12, 13, 10, 11)
    write("client", "media-info-reply", bytes([2, 2]) + info + b"t9\0\0t6\0t8\0")


if __name__ == "__main__":
    message_reader()
    playback()
    download()
    routing()
    protocol_decode()
    frame_reader()
    capture_reader()
    breadcrumb_stream()
    minidump()
    client()
