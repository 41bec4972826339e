#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz harnesses into corpus/<harness>/ beside this file.

Seeds are small well-formed inputs of each format, so that a short run starts deep inside the parser. The
".anim" and ".image" seeds, and ".font" seeds besides the ones written here, are files of the card's default
content (build/card, made by the asset tools and the font converter); everything else is written here. Run it again after a format changes and check in what it writes.
"""

import argparse
import json
import pathlib
import shutil
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent


def crc16(data, crc=0):
    for byte in data:
        t = byte ^ (crc >> 8)
        crc = ((t << 1) ^ (t << 2) ^ t ^ (crc << 8)) & 0xFFFF
    return crc


# ---- link frames ---------------------------------------------------------------------------------------

META = 11


def frame(channel, payload, size=None):
    size = len(payload) if size is None else size
    body = bytes([channel]) + struct.pack("<H", size) + payload
    body = body + bytes(1022 - len(body))
    return body + struct.pack("<H", crc16(body[: 3 + min(size, 1019)]))


def link_record(channel, payload, fix=True, split=None):
    options = (1 if fix else 0) | (2 if split is not None else 0)
    out = bytes([options, channel]) + struct.pack("<H", len(payload)) + payload
    if not fix:
        out += struct.pack("<H", crc16(bytes([channel]) + struct.pack("<H", len(payload)) + payload))
    if split is not None:
        out += bytes([split])
    return out


def cli(kind, text=b""):
    return bytes([(kind << 6) | len(text)]) + text


def wire(kind, payload):
    return bytes([kind]) + struct.pack("<H", len(payload)) + payload


def seeds_link():
    ready = lambda ch: bytes([0, ch])
    return {
        "intercom_frame_fuzz": {
            "ready": b"\x00" + frame(META, ready(4)),
            "heartbeat": b"\x00" + frame(META, bytes([1, 0])),
            "data": b"\x01" + bytes([4]) + struct.pack("<H", 5) + b"hello",
            "too_large": b"\x00" + frame(2, b"x", size=1020),
            "bad_check": b"\x00" + frame(9, b"abc")[:-1] + b"\x00",
        },
        "coproc_link_fuzz": {
            "open_all": b"".join(link_record(META, ready(ch)) for ch in range(11)),
            "shell": link_record(META, ready(4)) + link_record(4, cli(0)) + link_record(4, cli(2, b"help\r"))
            + link_record(4, cli(2, b"status\r"), split=100) + link_record(4, cli(1)),
            "properties": link_record(META, ready(9)) + link_record(9, b"\x00"),
            "lights": link_record(META, ready(3)) + link_record(3, bytes([1, 0, 255, 0, 0, 10])),
            "unchecked": link_record(0, b"\x00\x01\x00\x01", fix=False) + bytes([0x80, 5]) + b"junk!",
        },
        "coproc_socket_fuzz": {
            "start": b"\x3f" + wire(1, b"ZW\x01D") + wire(3, b"\x03\x00") + wire(3, b"\x02\x01")
            + wire(3, b"\x01\x01") + wire(2, b"0123abcd") + wire(2, frame(META, ready(0))),
            "bootloader": b"\x00" + wire(1, b"ZW\x01D") + wire(3, b"\x02\x00") + wire(3, b"\x01\x01")
            + wire(2, b"\x7f\x00"),
            "no_hello": b"\x07" + wire(2, b"data before the greeting"),
        },
        "coproc_control_fuzz": {
            "tour": b"help\nstatus\nsend 0 5\nsend 4 hex 68656c70\nfault crc\nfault size\nfault channel 200\n"
            b"fault garbage 10\nswitch 3\nswitch settings\nencoder -2\nclick ok\npress back\nrelease back\n"
            b"hold start 100\nfault cts-off 50\nfault revision 0123abce\nfault silence\nsend 1 3\nfault clear\n",
            "errors": b"send\nsend 11 1\nsend 0 hex 0\nfault\nfault garbage 0\nhold ok 0\nencoder 0\nbogus word\n",
        },
        "coproc_config_fuzz": {
            "example": (HERE / "../../tools/coproc/example.conf").read_bytes(),
            "secret": b"[properties]\nsecret key = value\nplain = 1\n[controls]\nswitch = 4\n",
        },
    }


# ---- pictures and fonts --------------------------------------------------------------------------------


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, depth, colour, rows, interlace=0, extra=b""):
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + extra + png_chunk(b"IDAT", zlib.compress(raw))
            + png_chunk(b"IEND", b""))


def seeds_png():
    return {
        "grey_1x1": png(1, 1, 8, 0, [b"\x80"]),
        "rgba_2x2": png(2, 2, 8, 6, [b"\xff\x00\x00\xff\x00\xff\x00\x80", b"\x00\x00\xff\x40\xff\xff\xff\x00"]),
        "palette_trns": png(2, 1, 8, 3, [b"\x00\x01"],
                            extra=png_chunk(b"PLTE", b"\x00\x00\x00\xff\xff\xff") + png_chunk(b"tRNS", b"\x00")),
        "grey16_interlaced": png(3, 3, 16, 0, [b"\x12\x34" * 3] * 3, interlace=1),
        "text": png(1, 1, 8, 2, [b"\x01\x02\x03"], extra=png_chunk(b"tEXt", b"Comment\x00seed")
                    + png_chunk(b"zTXt", b"Title\x00\x00" + zlib.compress(b"seed"))),
    }


def image(cf, w, h, stride, payload, flags=0):
    return struct.pack("<BBHHHHH", 0x19, cf, flags, w, h, stride, 0) + payload


def seeds_image():
    return {
        "i1_palette": image(0x07, 8, 2, 1, bytes(range(8)) + b"\xa5\x5a"),
        "i4_palette": image(0x09, 2, 1, 1, bytes(64) + b"\x1f"),
        "a2": image(0x0C, 4, 1, 1, b"\x1b"),
        "l8": image(0x06, 2, 2, 2, b"\x00\x40\x80\xff"),
        "rgb565a8": image(0x14, 2, 1, 4, b"\x00\xf8\xe0\x07" + b"\x80\xff"),
        "argb8565": image(0x13, 1, 1, 3, b"\x1f\x00\x80"),
        "al88": image(0x15, 1, 2, 2, b"\x10\x20\x30\x40"),
        "xrgb8888": image(0x11, 1, 1, 4, b"\x01\x02\x03\x00"),
        "legacy": struct.pack("<I", 0x0F | (2 << 10) | (1 << 21)) + b"\x01\x02\x03\x04\x05\x06",
        "compressed": image(0x0F, 1, 1, 3, struct.pack("<I", 1) + b"\x00\x00\x00", flags=0x0008),
    }


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in reversed(range(n)):
            self.bits.append((value >> i) & 1)

    def pad(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def data(self):
        self.pad()
        return bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))


def table(tag, body):
    return struct.pack("<I", 8 + len(body)) + tag + body


def font(bpp=1, compression=0, kern=None, sparse=False, loca32=False):
    glyphs = [  # advance (1/16 px), ofs_x, ofs_y, w, h, pixel values row by row
        (64, 0, 0, 2, 2, [1, 0, 0, 1]),
        (80, 1, -1, 3, 2, [1, 1, 1, 0, 1, 0]),
        (48, 0, 2, 1, 3, [1, 1, 1]),
    ]
    glyf = Bits()
    offsets = [0]
    for adv, x, y, w, h, pixels in glyphs:
        offsets.append(8 + len(glyf.bits) // 8)
        glyf.put(adv, 12)
        glyf.put(x & 0xF, 4)
        glyf.put(y & 0xF, 4)
        glyf.put(w, 4)
        glyf.put(h, 4)
        for value in pixels:
            glyf.put(value * ((1 << bpp) - 1), bpp)
        glyf.pad()
    glyf_table = table(b"glyf", glyf.data())
    entry = "<I" if loca32 else "<H"
    loca_table = table(b"loca", struct.pack("<I", len(offsets)) + b"".join(struct.pack(entry, o) for o in offsets))
    if sparse:
        # "A", "C" and "Z" as a sparse list with glyph offsets.
        data_ofs = 12 + 16
        lists = struct.pack("<HHH", 0, 2, 25) + struct.pack("<HHH", 0, 1, 2)
        record = struct.pack("<IIHHHBB", data_ofs, 0x41, 26, 1, 3, 1, 0)
        cmap_table = table(b"cmap", struct.pack("<I", 1) + record + lists)
    else:
        record = struct.pack("<IIHHHBB", 0, 0x41, 3, 1, 0, 2, 0)
        cmap_table = table(b"cmap", struct.pack("<I", 1) + record)
    head = bytearray(40)
    struct.pack_into("<H", head, 4, 4 if kern else 3)
    struct.pack_into("<hh", head, 8, 7, -2)
    struct.pack_into("<HH", head, 22, 0, 16)
    head[26:34] = bytes([1 if loca32 else 0, 0, 0, bpp, 4, 4, 12, compression])
    struct.pack_into("<hh", head, 36, -1, 1)
    out = table(b"head", bytes(head)) + cmap_table + loca_table + glyf_table
    if kern == "pairs":
        out += table(b"kern", bytes([0, 0, 0, 0]) + struct.pack("<I", 1) + bytes([1, 2, 0xFC]) + b"\x00")
    elif kern == "classes":
        out += table(b"kern", bytes([3, 0, 0, 0]) + struct.pack("<HBB", 4, 1, 1) + bytes([0, 1, 1, 1]) * 2 + b"\xfe")
    return out


def seeds_font():
    return {
        "tiny_1bpp": font(),
        "sparse_4bpp": font(bpp=4, sparse=True),
        "loca32_2bpp_pairs": font(bpp=2, loca32=True, kern="pairs"),
        "classes_3bpp": font(bpp=3, kern="classes"),
    }


# ---- coding, settings, the key store, the card and the viewer ---------------------------------------------


def seeds_rle():
    return {
        "repeat_literal": b"\x02" + struct.pack("<H", 64) + b"\x05abc" + b"\x82defghi",
        "single_bytes": b"\x00" + struct.pack("<H", 300) + b"\x7fz\x81q\x00z",
        "cut_short": b"\x01" + struct.pack("<H", 16) + b"\x85ab",
    }


def seeds_settings():
    values = {
        "enabled": False, "delay": 120, "gain": 0.75, "server": "udp://ntp.local:123", "passphrase": "s3cret",
        "zone": "Europe/Berlin", "format": "12h", "shape": {"kind": "circle", "radius": 42},
        "range": {"low": 0.25, "high": 0.5}, "points": [7, 8, 9],
    }
    return {
        "current": json.dumps({"version": 1, "values": values}, indent="\t").encode(),
        "old_version": json.dumps({"version": 0, "values": {"delay": 61, "shape": {"kind": "box", "width": 3}}}).encode(),
        "wrong_types": b'{"version":1,"values":{"enabled":"yes","delay":1e9,"gain":null,"zone":7,"points":[1]}}',
        "newer": b'{"version":2,"values":{}}',
    }


def seeds_json_config():
    return {
        "all_keys": b'{"level":3,"ratio":0.25,"enabled":false,"name":"desk","version":1,"ssid":"home"}',
        "wrong_types": b'{"level":"3","ratio":true,"enabled":1,"name":null}',
        "empty": b"{}",
        "not_object": b"[1,2,3]",
    }


def description():
    return (
        "# Simulated SD card: identification, partition layout and volumes.\n"
        "sectors = 15523840\nmanufacturer_id = 0x5a\noem_id = ZV\nproduct_name = HOST8\nproduct_revision = 1.0\n"
        "serial_number = 0x5ec7042a\nmanufacturing_date = 2024-03\ninit_error = 0\n"
        "backup.sectors = 524288\nbackup.fs = exfat\nbackup.label = \nbackup.status = ok\n"
        "external.sectors = 14999552\nexternal.fs = fat32\nexternal.label = DOVRA SD\nexternal.status = damaged\n"
    ).encode()


def seeds_sdcard():
    return {
        "sdcard_description_fuzz": {
            "default": description(),
            "small": b"sectors = 4096\nbackup.sectors = 0\nbackup.fs = none\nexternal.sectors = 4096  # all\n",
        },
        "sdcard_names_fuzz": {
            "name": b"Report.TXT",
            "path": b"/apps_data/time/settings.json",
            "trailing": "Ärger über Öl. ".encode(),
            "label": b"\x04Dovra SD",
        },
    }


def seeds_viewer():
    return {
        "page": b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "state": b"GET /api/state HTTP/1.1\r\n\r\n",
        "png": b"GET /api/front.png?scale=2 HTTP/1.1\r\n\r\n",
        "raw": b"GET /api/back.raw HTTP/1.1\r\n\r\n",
        "control": b"POST /api/control HTTP/1.1\r\nContent-Length: 8\r\nOrigin: http://127.0.0.1:1\r\n\r\nclick ok",
        "bad_method": b"DELETE /api/state HTTP/1.1\r\n\r\n",
    }


# ---- the USB link ----------------------------------------------------------------------------------------


def dhcp(mac_last, options, ciaddr=bytes(4)):
    fixed = bytes([1, 1, 6, 0]) + b"\x12\x34\x56\x78" + bytes(4) + ciaddr + bytes(12)
    fixed += bytes([2, 0, 0, 0, 0, mac_last]) + bytes(10 + 64 + 128)
    return fixed + bytes([99, 130, 83, 99]) + options + b"\xff"


def seeds_dhserver():
    return {
        "discover": b"\x00" + dhcp(0xA1, bytes([53, 1, 1])),
        "request": b"\x00" + dhcp(0xA1, bytes([53, 1, 3, 50, 4, 10, 0, 4, 21])),
        "renewal": b"\x01" + dhcp(0xE0, bytes([53, 1, 3]), bytes([10, 0, 4, 21])),
        "full": b"\x07" + dhcp(0xD4, bytes([53, 1, 1, 12, 4]) + b"host"),
    }


def ntb(datagrams):
    body = b""
    entries = []
    for d in datagrams:
        entries.append((12 + len(body), len(d)))
        body += d + bytes(-len(d) % 4)
    ndp = 12 + len(body)
    table = b"NCM0" + struct.pack("<HH", 8 + 4 * (len(entries) + 1), 0)
    table += b"".join(struct.pack("<HH", o, n) for o, n in entries) + bytes(4)
    return b"NCMH" + struct.pack("<HHHH", 12, 1, ndp + len(table), ndp) + body + table


def seeds_ncm():
    return {
        "one": ntb([bytes(range(60))]),
        "three": ntb([b"a" * 42, b"b" * 1514, b"c" * 61]),
        "empty": ntb([]),
    }


# ---- networking kit: MQTT packets from a broker, SNTP replies -----------------------------------------

def mqtt_packet(kind_flags, body):
    length, out = len(body), b""
    while True:
        byte, length = length & 0x7F, length >> 7
        out += bytes([byte | (0x80 if length else 0)])
        if not length:
            break
    return bytes([kind_flags]) + out + body


def mqtt_str(text):
    return struct.pack(">H", len(text)) + text


def seeds_mqtt():
    props = bytes([0x08]) + mqtt_str(b"r/t") + bytes([0x09]) + mqtt_str(b"\x00\xff") + bytes([0x02, 0, 0, 0, 9])
    publish_q2 = mqtt_packet(0x34, mqtt_str(b"a/b") + b"\x00\x07" + bytes([len(props)]) + props + b"payload")
    stream = (publish_q2 + mqtt_packet(0x62, b"\x00\x07")
              + mqtt_packet(0x32, mqtt_str(b"q1") + b"\x00\x02\x00x")
              + mqtt_packet(0x30, mqtt_str(b"q0") + b"\x00x")
              + mqtt_packet(0x90, b"\x00\x01\x00\x02") + mqtt_packet(0xD0, b"")
              + mqtt_packet(0x40, b"\x00\x01") + mqtt_packet(0x50, b"\x00\x02") + mqtt_packet(0x70, b"\x00\x02"))
    head = struct.pack("<H", 1024) + bytes([7])
    return {
        "session": head + stream,
        "bytewise": struct.pack("<H", 512) + bytes([0]) + stream,
        "connack_props": head + mqtt_packet(0x20, b"\x01\x00\x0a\x13\x00\x05\x21\x00\x02\x27\x00\x00\x01\x00"),
        "disconnect": head + mqtt_packet(0xE0, b"\x8e\x00"),
        "oversized": struct.pack("<H", 0) + bytes([3]) + b"\x30\xe5\x07",
    }


def seeds_sntp():
    good = bytes([0x24, 2, 6, 0xEC]) + bytes(8) + b"GPS\x00" + bytes(8) + bytes(8) + struct.pack(">QQ", 0xED2A1B00 << 32, 0xED2A1B00 << 32)
    kod = bytes([0x24, 0]) + bytes(10) + b"RATE" + bytes(32)
    return {"good": b"\x01\x10\x00" + good, "kiss": b"\x01\x00\x00" + kod, "short": b"\x01\x00\x00" + good[:40]}


# ---- networking kit: HTTP requests to the server, WebSocket frames from a client -----------------------

def ws_frame(opcode, payload, fin=True, mask=b"\x11\x22\x33\x44"):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def seeds_http_request():
    # First byte: the size of the pieces the peer sends them in.
    return {
        "get": b"\x40GET /index.html?a=1&b=%41 HTTP/1.1\r\nHost: device\r\n\r\n",
        "pipelined": b"\x07GET /a HTTP/1.1\r\n\r\nHEAD /r HTTP/1.1\r\n\r\nGET /c HTTP/1.0\r\n\r\n",
        "sized": b"\xffPOST /m HTTP/1.1\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
        "chunked": b"\x03POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "refused": b"\x10PUT /r HTTP/1.1\r\nContent-Length: 100000\r\n\r\nxx",
        "malformed": b"\x01GET /x HTTP/1.1\r\nBad Header\r\n\r\n",
    }


def seeds_ws_frame():
    return {
        "text": b"\x20" + ws_frame(1, b"hello"),
        "fragments": b"\x05" + ws_frame(1, b"hel", fin=False) + ws_frame(9, b"p") + ws_frame(0, b"lo"),
        "binary": b"\xff" + ws_frame(2, bytes(range(200))),
        "close": b"\x08" + ws_frame(8, b"\x03\xe8bye"),
        "unmasked": b"\x08" + bytes([0x81, 0x02]) + b"hi",
        "bad_utf8": b"\x08" + ws_frame(1, b"\xc3\x28"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--card", default=str(HERE / "../../build/card/external"),
                        help="the card's default content, for .anim and .image seeds")
    args = parser.parse_args()
    corpus = HERE / "corpus"
    sets = {}
    sets.update(seeds_link())
    sets["image_png_fuzz"] = seeds_png()
    sets["image_bin_fuzz"] = seeds_image()
    sets["font_fuzz"] = seeds_font()
    sets["rle_fuzz"] = seeds_rle()
    sets["settings_fuzz"] = seeds_settings()
    sets["json_config_fuzz"] = seeds_json_config()
    sets.update(seeds_sdcard())
    sets["viewer_request_fuzz"] = seeds_viewer()
    sets["dhserver_fuzz"] = seeds_dhserver()
    sets["ncm_ntb_fuzz"] = seeds_ncm()
    sets["mqtt_packet_fuzz"] = seeds_mqtt()
    sets["sntp_reply_fuzz"] = seeds_sntp()
    sets["http_request_fuzz"] = seeds_http_request()
    sets["ws_frame_fuzz"] = seeds_ws_frame()
    card = pathlib.Path(args.card)
    # The card gets fonts only where the font converter is installed (scripts/setup).
    for harness, pattern, count, required in (("anim_file_fuzz", "*.anim", 4, True),
                                              ("image_bin_fuzz", "*.image", 4, True),
                                              ("font_fuzz", "*.font", 2, False)):
        files = sorted(card.rglob(pattern), key=lambda f: (f.stat().st_size, f.name))[:count]
        if not files and required:
            raise SystemExit(f"no {pattern} files in {card}: build the card_template target first")
        sets.setdefault(harness, {}).update({f.stem: f.read_bytes() for f in files})
    for harness, seeds in sets.items():
        directory = corpus / harness
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        for name, data in seeds.items():
            (directory / name).write_bytes(data)
    print(f"{sum(len(s) for s in sets.values())} seeds for {len(sets)} harnesses in {corpus}")


if __name__ == "__main__":
    main()
