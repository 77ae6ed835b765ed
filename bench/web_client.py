#!/usr/bin/env python3
"""HTTP client of bench/web.sh: times requests to velto-web on keep-alive connections.

  web_client.py latency BASE N TARGET...   N requests per target, in turns; prints per target
                                           the p50, p99 and max in ms, and the reply size
  web_client.py feed BASE LIMIT            reads the whole feed from the start; prints rows,
                                           requests, seconds and rows per second
"""
import http.client
import sys
import time
from urllib.parse import urlparse


def connect(base):
    u = urlparse(base)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=60)


def fetch(conn, target):
    conn.request("GET", target)
    reply = conn.getresponse()
    body = reply.read()
    if reply.status != 200:
        raise SystemExit(f"{target}: {reply.status} {body[:200]!r}")
    return body


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def latency(base, n, targets):
    conn = connect(base)
    times = {t: [] for t in targets}
    sizes = {}
    for t in targets:  # one untimed request each: the first reply of a route warms its caches
        fetch(conn, t)
    for _ in range(n):
        for t in targets:
            t0 = time.perf_counter()
            body = fetch(conn, t)
            times[t].append((time.perf_counter() - t0) * 1000)
            sizes[t] = len(body)
    for t in targets:
        v = times[t]
        print(f"{t}\tp50 {percentile(v, 50):.2f}\tp99 {percentile(v, 99):.2f}\tmax {max(v):.2f}\tbytes {sizes[t]}")


def feed(base, limit):
    conn = connect(base)
    cursor = None
    rows = requests = 0
    t0 = time.perf_counter()
    while True:
        body = fetch(conn, f"/api/v1/feed?limit={limit}" + (f"&cursor={cursor}" if cursor else ""))
        requests += 1
        rows += body.count(b'{"kind":')
        at = body.rfind(b'"cursor":"') + len(b'"cursor":"')
        nxt = body[at:body.index(b'"', at)].decode()
        if nxt == cursor:
            break
        cursor = nxt
    seconds = time.perf_counter() - t0
    print(f"rows {rows} requests {requests} seconds {seconds:.3f} rows_per_s {rows / seconds:.0f}")


if __name__ == "__main__":
    mode, base = sys.argv[1], sys.argv[2]
    if mode == "latency":
        latency(base, int(sys.argv[3]), sys.argv[4:])
    else:
        feed(base, int(sys.argv[3]))
