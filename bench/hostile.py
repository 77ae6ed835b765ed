#!/usr/bin/env python3
"""A hostile burst against a local HTTP server, bounded in count and time.

Mixes garbage bytes, ~2 MB header sections, 1 MiB upload lines and slow clients that trickle
a head, over several connections at once. Loopback only.
Usage: hostile.py PORT REQUESTS SECONDS [PARALLEL]
"""
import os
import random
import socket
import sys
import threading
import time

port, total, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
parallel = int(sys.argv[4]) if len(sys.argv) > 4 else 32
deadline = time.monotonic() + seconds
lock = threading.Lock()
sent = 0
kinds = {"garbage": 0, "big-head": 0, "upload-line": 0, "slow": 0}

BIG_HEAD = (b"GET /iclock/getrequest?SN=X HTTP/1.1\r\nHost: t\r\n"
            + b"X-Pad: " + b"p" * (2 * 1000 * 1000) + b"\r\n\r\n")
LINE = b"1\t2024-01-01 00:00:00\t" + b"x" * (1 << 20) + b"\n"
UPLOAD = (b"POST /iclock/cdata?SN=HOSTILE&table=ATTLOG HTTP/1.1\r\nHost: t\r\n"
          b"Content-Length: " + str(len(LINE)).encode() + b"\r\n\r\n" + LINE)


def take():
    global sent
    with lock:
        if sent >= total or time.monotonic() >= deadline:
            return None
        sent += 1
        kind = random.choices(list(kinds), weights=[50, 10, 10, 30])[0]
        kinds[kind] += 1
        return kind


def drain(s):
    s.settimeout(5)
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass


def attack(kind):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        if kind == "garbage":
            s.sendall(os.urandom(random.randint(1, 2048)) + b"\r\n\r\n")
        elif kind == "big-head":
            s.sendall(BIG_HEAD)
        elif kind == "upload-line":
            s.sendall(UPLOAD)
        else:  # a head that trickles in, then is given up
            for piece in (b"GET /iclock/getrequest?SN=SLOW HTTP/1.1\r\n", b"Host: t\r\n",
                          b"X-Slow: " + b"s" * 60000):
                s.sendall(piece)
                time.sleep(0.2)
            s.close()
            return
        s.shutdown(socket.SHUT_WR)
        drain(s)
    except OSError:
        pass  # the server may close on its own once it has refused the request
    finally:
        s.close()


def worker():
    while True:
        kind = take()
        if kind is None:
            return
        try:
            attack(kind)
        except OSError:
            pass


threads = [threading.Thread(target=worker) for _ in range(parallel)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("hostile requests", sent, " ".join(f"{k}={v}" for k, v in kinds.items()))
