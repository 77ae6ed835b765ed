#!/usr/bin/env python3
"""Heavy but valid work against a local velto, for SECONDS: K connections that take turns at an
upload of 20,000 punches, an upload whose one line is 1 MiB long and a /records download of
serial BUSY (filled beforehand); and SLOW connections in pairs, one sending a 512 KiB upload a few
bytes a second, one reading a download as slowly. Loopback only.
Usage: heavy.py PORT SECONDS K SLOW      (heavy.py PORT fill: only store the 50,000 punches of BUSY)
Prints "served upload=N line=N download=N failed=N slow-open=N" on standard output.
"""
import socket
import sys
import threading
import time

port = int(sys.argv[1])
filling = sys.argv[2] == "fill"
seconds, k, slow = (0, 0, 0) if filling else (float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
deadline = time.monotonic() + seconds
lock = threading.Lock()
served = {"upload": 0, "line": 0, "download": 0, "failed": 0}


def lines(serial_seed, count, start):
    # Employee numbers and times differ per connection and round, so most punches are new.
    return "".join("%d\t%s\t0\t1\n" % (serial_seed * 100000 + i % 500,
                                        time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(start + i * 60)))
                   for i in range(count)).encode()


def post(serial, body):
    return (b"POST /iclock/cdata?SN=" + serial.encode() + b"&table=ATTLOG HTTP/1.1\r\nHost: t\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def read_reply(sock):
    """Status and body of one reply with Content-Length, or of one that ends with the
    connection (HTTP/1.0)."""
    data = bytearray()
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        if not got:
            raise OSError("closed")
        data += got
    end = data.index(b"\r\n\r\n")
    head, body = bytes(data[:end]), data[end + 4:]
    status = int(head.split(b" ", 2)[1])
    fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:] if b": " in line)
    need = int(fields[b"Content-Length"]) if b"Content-Length" in fields else None
    while need is None or len(body) < need:
        got = sock.recv(1 << 20)
        if not got:
            if need is None:
                break
            raise OSError("closed")
        body += got
    return status, bytes(body)


def exchange(raw):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
        sock.sendall(raw)
        return read_reply(sock)


def fill_busy():
    # 50,000 punches of one busy terminal, in uploads of 10,000.
    for part in range(5):
        status, _ = exchange(post("BUSY", lines(9, 10000, 1600000000 + part * 10000 * 60)))
        assert status == 200, status


def heavy(index):
    round_ = 0
    kinds = ["upload", "line", "download"]
    while time.monotonic() < deadline:
        kind = kinds[(index + round_) % 3]
        round_ += 1
        try:
            if kind == "upload":
                raw = post("HEAVY-%d" % index, lines(index, 20000, 1500000000 + round_ * 20000 * 60))
            elif kind == "line":
                raw = post("HEAVY-%d" % index, b"1\t2024-01-01 00:00:00\t" + b"x" * (1 << 20) + b"\n")
            else:
                # HTTP/1.0: the body ends with the connection, unchunked.
                raw = b"GET /records?sn=BUSY&from=0&to=9999999999 HTTP/1.0\r\n\r\n"
            status, body = exchange(raw)
            ok = status == 200 and (kind != "download" or body.count(b"RecordEmployeeNumber") >= 50000)
        except OSError:
            ok = False
        with lock:
            served[kind if ok else "failed"] += 1


def slow_peers(count):
    # Half send an upload of 512 KiB at 4 bytes a second, half read a download at 4 bytes a
    # second with a small receive window.
    socks = []
    body = lines(7, 14000, 1400000000)[: 512 * 1024]
    for i in range(count):
        s = socket.socket()
        if i % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        if i % 2:
            s.send(b"GET /records?sn=BUSY&from=0&to=9999999999 HTTP/1.1\r\nHost: t\r\n\r\n")
            socks.append((s, None))
        else:
            raw = post("SLOW-%d" % i, body)
            head = raw[: len(raw) - len(body)]
            s.send(head)
            socks.append((s, body))
    opened = len(socks)
    while time.monotonic() < deadline:
        for s, b in socks:
            try:
                if b is None:
                    s.recv(4)
                else:
                    s.send(b[:4])
            except (BlockingIOError, OSError):
                pass
        time.sleep(1)
    for s, _ in socks:
        s.close()
    return opened


if __name__ == "__main__":
    if filling:
        fill_busy()
        sys.exit(0)
    threads = [threading.Thread(target=heavy, args=(i,)) for i in range(k)]
    for t in threads:
        t.start()
    opened = slow_peers(slow) if slow else 0
    for t in threads:
        t.join()
    print("served upload=%d line=%d download=%d failed=%d slow-open=%d" % (
        served["upload"], served["line"], served["download"], served["failed"], opened))
