#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are valid inputs of each target's input format (see the comment at the
top of each *_fuzz.cpp), so the fuzzers start from what the system really
carries: command and answer frames, whole poll rounds, settings documents
and rule files of every operator mode, cached records, command streams.
Run it again after changing an input format; it replaces the seeds.
"""
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def length_field(lenid):
    nibbles = (lenid & 0xF) + (lenid >> 4 & 0xF) + (lenid >> 8 & 0xF)
    return ((-nibbles) % 16) << 12 | lenid


def frame(cid2, info=b"", ver=0x20, adr=0x01, cid1=0x2A):
    body = b"%02X%02X%02X%02X%04X" % (ver, adr, cid1, cid2, length_field(2 * len(info)))
    body += info.hex().upper().encode()
    return b"~" + body + b"%04X" % ((-sum(body)) % 65536) + b"\r"


assert frame(0x41, ver=0x21) == b"~21012A410000FDA4\r"
assert frame(0xE1, b"\x03", ver=0x21) == b"~21012AE1E00203FD19\r"

# The answers of one round: (command, data byte or None, payload size).
ROUND = ([(0x41, None, 51), (0x43, None, 27), (0x44, None, 100)]
         + [(0xE1, i, 58) for i in range(11)] + [(0xE2, i, 74) for i in range(11)])


def payload(code, index, size):
    return bytes((code + 7 * (index or 0) + 3 * k) & 0xFF for k in range(size))


def write(target, name, data):
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def frame_codec():
    for k, (code, index, size) in enumerate(ROUND[:4] + ROUND[14:15]):
        write("frame_codec", f"answer-{k}", frame(0x00, b"\x00" + payload(code, index, size)))
    write("frame_codec", "commands", b"".join(
        frame(c, b"" if i is None else bytes([i])) for c, i, _ in ROUND[:5]))
    write("frame_codec", "answer-43-25", frame(0x00, b"\x01" + payload(0x43, None, 25)))
    write("frame_codec", "answer-44-92", frame(0x00, b"\x00" + payload(0x44, None, 92)))
    write("frame_codec", "rtn-errors", b"~21012A040000FDA5\r~21012A020000FDA7\r~21012A000000FDA9\r")
    write("frame_codec", "noise-then-frame", b"\x00\xff0A\r U" + frame(0x41))
    write("frame_codec", "lower-case", frame(0x00, b"\x00\xab\xcd").lower())
    write("frame_codec", "broken-off", frame(0x41)[:9] + frame(0x43))
    write("frame_codec", "bad-lchksum", b"~20012A411000FDA4\r")


def poll_sequence():
    # The answer's INFO bytes in full; the last answer of an input may leave
    # them to the target's pattern.
    def answer(length, content=b"", last=False):
        info = content if last else content.ljust(length // 2, b"\x00")[: length // 2]
        return bytes([2]) + struct.pack("<H", length) + info

    def round_answers(size43=27, size44=100, odd44=False, answers=len(ROUND)):
        out = bytes([0])  # RefreshStatus
        for code, index, size in ROUND[:answers]:
            size = {0x43: size43, 0x44: size44}.get(code, size)
            length = 2 * (size + 1) + (1 if odd44 and code == 0x44 else 0)
            out += answer(length, b"\x00" + payload(code, index, size))
        return out

    write("poll_sequence", "round", round_answers())
    write("poll_sequence", "round-43-29-44-187", round_answers(29, 92, odd44=True))
    write("poll_sequence", "two-rounds-and-a-late-answer",
          round_answers(25, 92) + round_answers() + answer(150, b"\x00" + b"\xee" * 74))
    rejected = bytes([0]) + answer(102) + answer(104) + answer(54) + answer(56) + answer(185)
    rejected += answer(203) + answer(187) + answer(117) + answer(118) + answer(0)
    rejected += answer(65535, last=True)
    write("poll_sequence", "rejections", rejected)
    write("poll_sequence", "other-command", bytes([1, 0x99]) + answer(104) + bytes([1, 0xE2]) +
          answer(150))
    write("poll_sequence", "restart-mid-round", round_answers(answers=5) + round_answers())


def init_setting():
    def seed(name, selector, settings, rules=b"", values=(220.5, -1.0, 1e30)):
        data = bytes([selector]) + settings + b"\0" + rules + b"\0"
        data += b"".join(struct.pack("<d", v) for v in values)
        write("init_setting", name, data)

    ai_rules = b"[AI]\nin_va=2A2430401,Input voltage\nout_ia=2A2440101,Output current\n" \
               b"[ALARM]\nin_va_hi=2A2430401,upper\n"
    seed("mode-1", 0, b'{"appSetting": {"b_mode": 1}}', ai_rules)
    seed("mode-1-twice", 8 | 1, b'{"appSetting": {"b_mode": "1"}}', ai_rules)
    seed("mode-3", 2, b'{"appSetting": {"b_mode": 3}, "thresholdSetting": {"2A2430401": '
         b'{"SignalName": "Input overvoltage", "NMAlarmID": "0401", "ID": 1001, '
         b'"SignalNumber": "1"}, "2A2430402": {"ID": "x"}, "bad": 3}}',
         b"[ALARM]\nin_va_hi=2A2430401,upper\nin_va_lo=2A2430402,lower\ndc_v=2A1,equal\n"
         b"out_va_x=2A2,notequal\n")
    seed("mode-5", 7, b'{"appSetting": {"b_mode": 5}, "thresholdSetting": {"a": {"ID": "2A1", '
         b'"SignalName": "in_va", "UpValue": 250, "UpReconverValue": "240", "UpAlarmLevel": 2, '
         b'"LowValue": 180, "LowReconverValue": 190, "LowAlarmLevel": "2.5", '
         b'"Up2Value": "x", "Up2ReconverValue": "", "Up2AlarmLevel": 1}, "b": {"ID": 7, '
         b'"SignalName": "dc_v", "Low2Value": 40, "Low2ReconverValue": 42, "Low2AlarmLevel": 3}}}')
    seed("mode-2-found", 3, b'{"appSetting": {"b_mode": 2}}', ai_rules)
    seed("yaml", 5, b'{"appSetting": {"b_mode": 1}}', b"AI: {}\n")
    seed("unreadable", 6, b'{"appSetting": {"b_mode": 3}}')
    seed("by-data-id", 4, b'{"appSetting": {"b_mode": 1}}', b"[AI]\n[ALARM]\n")
    seed("transport", 7, b'{"transport": {"address": 2, "version": 33, "answer_timeout_ms": 500, '
         b'"gap_timeout_ms": 50, "retries": 2, "port": {"device": "", "baud": 19200, '
         b'"parity": "even"}, "extra": 1}}')
    seed("bad-b-mode", 0, b'{"appSetting": {"b_mode": [3]}}', ai_rules)


def cache_restore():
    record = bytearray(1641)
    struct.pack_into("<I", record, 0, 7)
    for k, value in enumerate([220.1, 221.2, 219.9, 230.0, 229.5, 230.4, 12.5, 11.0, 13.25, 54.0]):
        struct.pack_into("<f", record, 4 + 4 * k, value)
    struct.pack_into("<f", record, 51, 2.5)
    record[82] = 3
    record[83] = 240
    record[87] = 241
    for k in range(182, 1634):
        record[k] = k & 0xFF
    write("cache_restore", "record", bytes(record))
    write("cache_restore", "short", bytes(record[:1640]))
    write("cache_restore", "long", bytes(record) + b"\0")
    write("cache_restore", "all-ff", b"\xff" * 1641)
    write("cache_restore", "empty", b"")


def line():
    def answers(size43=27, fault=None):
        out = bytes([0])  # RefreshStatus
        for code, index, size in ROUND:
            size = size43 if code == 0x43 else size
            answer = frame(0x00, b"\x00" + payload(code, index, size))
            if fault == (code, index):  # refused, then repeated
                bad = answer[:-3] + b"00\r"
                out += bytes([2, len(bad)]) + bad
            out += bytes([2, len(answer)]) + answer
        return out

    write("line", "round", answers())
    write("line", "round-with-a-bad-checksum", answers(25, fault=(0xE1, 3)))
    timeouts = bytes([0]) + bytes([1, 120]) * 5 + bytes([2, 9]) + frame(0x00)[:9] + bytes([1, 20])
    write("line", "time-outs", timeouts + answers())
    write("line", "errors", bytes([0]) + b"".join(bytes([2, len(f)]) + f for f in [
        b"~20012A040000FDA6\r", frame(0x02), frame(0x00, adr=2), frame(0x00, cid1=0x40),
        frame(0x00, b"\x00" * 52)]))


def sim_command():
    header = bytes([0x01, 0x20, 1, 8, 0x00, 1])
    commands = [frame(c, b"" if i is None else bytes([i])) for c, i, _ in ROUND]
    write("sim_command", "round", header + b"".join(bytes([len(c)]) + c for c in commands))
    pieces = b"".join(bytes([3]) + c[k:k + 3] for c in commands[:5] for k in range(0, len(c), 3))
    write("sim_command", "round-in-pieces", header + pieces)
    faulty = bytes([0x01, 0x20, 2, 0, 0x80 | 40, 9])
    write("sim_command", "round-with-faults", faulty + b"".join(bytes([len(c)]) + c for c in commands))
    odd = [frame(0x41, ver=0x21), frame(0x99), frame(0xE1), frame(0xE2, b"\x0b"),
           frame(0x41, adr=2), frame(0x41, cid1=0x40), b"~20012A410000FDA6\r",
           b"~20012A411000FDA4\r"]
    write("sim_command", "odd-commands", header + b"".join(bytes([len(c)]) + c for c in odd))


def site_config():
    readme = (ROOT.parent.parent / "README.md").read_text()
    section = readme[readme.index("## Site configuration"):]
    example = section[section.index("```json\n") + 8:]
    write("site_config", "readme-example", example[:example.index("```")].encode())
    write("site_config", "smallest", b'{"units": [{"name": "a", "plugin": "p.so", "data_id": 1}]}')
    write("site_config", "two-units", b'{"working_directory": "w", "history": {"database": "h.db", '
          b'"retention_days": 0, "synchronous": "full"}, "comm_alarm_rounds": 2, "units": ['
          b'{"name": "a", "plugin": "/p.so", "data_id": 0, "poll_interval_ms": 0, '
          b'"alarm_levels": {"x": -1}, "alarm_thresholds": {"x": 1e3}, '
          b'"bao_settings": {"s": {"abs_delta": 1, "pct_delta": 2, "period_minutes": 3}}}, '
          b'{"name": "b", "plugin": "p.so", "data_id": 4294967295, "simulator": {}}]}')
    write("site_config", "duplicate-name", b'{"units": [{"name": "a", "plugin": "p", "data_id": 1},'
          b' {"name": "a", "plugin": "p", "data_id": 2}]}')
    write("site_config", "nut-names", '{"nut": {"listen": ["127.0.0.1:3493"]}, "units": ['
          '{"name": "上海-ups", "nut_name": "shanghai-1", "plugin": "p", "data_id": 1}, '
          '{"name": "ups-2", "plugin": "p", "data_id": 2}]}'.encode())


def scenario():
    write("scenario", "two-steps", b'{"loop": false, "steps": [{"hold_rounds": 2, "signals": '
          b'{"in_va": 220.5, "dc_v2": 2.5}, "status": {"1": 240, "99": 3}, "e1": {"0": "0A0B"}, '
          b'"e2": {"10": "FF"}}, {"hold_seconds": 1.5}]}')
    write("scenario", "smallest", b'{"steps": [{"hold_rounds": 1}]}')
    write("scenario", "bad-step", b'{"steps": [{"hold_rounds": 1, "hold_seconds": 2}]}')


def nut_request():
    # The first byte sets the size of the pieces: 1 + byte % 64.
    def seed(name, piece, lines, end=b"\n"):
        write("nut_request", name, bytes([piece - 1]) + b"".join(line + end for line in lines))

    upsc = [b"LIST UPS", b"LIST VAR ups-1", b"LOGOUT"]
    seed("upsc-list", 64, upsc)
    seed("upsc-list-crlf-in-pieces", 5, upsc, b"\r\n")
    seed("upsc-one-value", 64, [b"GET VAR ups-1 ups.status", b"LOGOUT"])
    upsmon = [b"USERNAME admin", b"PASSWORD secret", b"LOGIN ups-1", b"PRIMARY ups-1",
              b"GET VAR ups-1 ups.status", b"FSD ups-1", b"GET VAR ups-1 ups.status", b"LOGOUT"]
    seed("upsmon-primary", 64, upsmon)
    seed("upsmon-primary-byte-by-byte", 1, upsmon)
    seed("upsmon-secondary", 7, [b"USERNAME mon", b"PASSWORD watch", b"LOGIN ups-1", b"MASTER ups-1",
                                 b"FSD ups-1", b"GET NUMLOGINS ups-1", b"LIST CLIENT ups-1", b"LOGOUT"])
    seed("stale-and-types", 64, [b"LIST VAR ups-2", b"GET VAR ups-2 ups.status",
                                 b"GET TYPE ups-2 ups.status", b"GET DESC ups-1 battery.charge",
                                 b"GET UPSDESC ups-1", b"LIST ENUM ups-1 battery.charge",
                                 b"LIST RANGE ups-1 nothing", b"LIST RW ups-1", b"LIST CMD ups-1"])
    seed("refusals", 64, [b"HELP", b"VER", b"NETVER", b"STARTTLS", b"SET VAR ups-1 ups.status OB",
                          b"INSTCMD ups-1 beeper.on", b"GET CMDDESC ups-1 beeper.on", b"fetch",
                          b"GET", b"LIST VAR", b'GET VAR "ups-1" "ups\\"status"', b'GET VAR "open',
                          b"LOGIN ups-1", b"USERNAME admin", b"PASSWORD wrong", b"LOGIN ups-9"])
    seed("too-long-line", 64, [b"x" * 1100, b"VER"])


def text_width():
    """One byte of columns, then text as the live screen gets it."""
    texts = {
        "refusal": (12, "数据已超时"),
        "alarm-line-cut": (80, "  ALARM NXR_5 2A2215E04/1 level 1: 旁路电源线电压过高 / "
                               "旁路状态（电压或频率）超限 since 12:00:00"),
        "cut-inside-a-wide-character": (8, "数据已超时"),
        "mixed": (20, "电池组1 高于上限（电压过高 ）"),
        "unit-name": (16, "二号UPS"),
        "combining-and-emoji": (3, "e\u0301t\u00e9 \U0001F50B"),
        "zero-columns": (0, "ups-1"),
    }
    for name, (columns, text) in texts.items():
        write("text_width", name, bytes([columns]) + text.encode())
    write("text_width", "broken-utf8", bytes([5]) + b"\xe4\xb8a\xff\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80")
    write("text_width", "controls", bytes([10]) + b"a\tb\nc\x1b[2J\x7f\xc2\x9b")
def wire_log():
    def record(t, direction, data, result="ok", unit="ups-1", parts=None):
        line = (b'{"t_us":%d,"unit":"%s","dir":"%s","result":"%s","hex":"%s"' %
                (t, unit.encode(), direction, result.encode(), data.hex().upper().encode()))
        if parts:
            line += b',"parts":[' + b",".join(b"[%d,%d]" % p for p in parts) + b"]"
        return line + b"}\n"

    answer = frame(0x00, b"\x00" + payload(0x41, None, 51))
    write("wire_log", "exchange", record(1000, b">", frame(0x41)) + record(1500, b"<", b"\x00\xff0A", "stray")
          + record(2000, b"<", answer, parts=[(0, 1800), (13, 2000)]))
    write("wire_log", "judged", record(1, b">", frame(0x43)) + record(2, b"<", answer[:20], "gap time-out")
          + record(3, b"<", answer, "duplicate") + record(3, b"<", frame(0x43), "echo")
          + record(4, b">", frame(0x44), "not sent: connecting"))
    write("wire_log", "two-units", record(5, b">", frame(0x41), unit="a") + record(4, b">", frame(0x41), unit="b"))
    write("wire_log", "cut-short", record(5, b">", frame(0x41))[:40])
    write("wire_log", "back-in-time", record(9, b"<", b"~") + record(3, b"<", b"~"))


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([v & 0x7F | 0x80])
        v >>= 7
    return out + bytes([v])


def record_block():
    # A closed run's content: format, count, record size, first id and time
    # (zigzag), id gaps, time gaps, the key, per later record its runs as
    # (gap, length), the changed bytes.
    key = bytes(range(40))
    plain = (b"\x01" + varint(3) + varint(len(key)) + varint(2 * 7) + varint(2 * 1790000000)
             + varint(2) + varint(2) + varint(5) + varint(0) + key
             + varint(2) + varint(4) + varint(2) + varint(10) + varint(1) + varint(0)
             + b"ab" + b"c")
    write("record_block", "closed-run", b"\x00" + plain)
    # An open run's rows: the first whole, then two as changes.
    rows = [b"\x00" + key, b"\x01" + varint(3) + varint(2) + b"xy", b"\x01"]
    write("record_block", "open-run", b"\x01" + b"".join(bytes([len(r)]) + r for r in rows))


if __name__ == "__main__":
    shutil.rmtree(ROOT, ignore_errors=True)
    frame_codec()
    poll_sequence()
    init_setting()
    cache_restore()
    sim_command()
    line()
    site_config()
    scenario()
    nut_request()
    text_width()
    wire_log()
    record_block()
