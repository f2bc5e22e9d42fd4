#!/usr/bin/env python3
"""Client abuse against a server on loopback, bounded in count and time.

    bench/client_abuse.py PORT [PATH]

PATH is the path answered normally (default /collections.ics). Prints one
line per case: the case, what was expected, what happened, and PASS/FAIL.
Exit status 1 when any case fails."""
import socket
import sys
import time

port = int(sys.argv[1])
path = sys.argv[2] if len(sys.argv) > 2 else "/collections.ics"
results = []


def record(case, expected, observed, ok):
    results.append(ok)
    print("%-40s | %-45s | %-45s | %s" % (case, expected, observed, "PASS" if ok else "FAIL"), flush=True)


def dial():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_close(s, limit=1 << 24):
    got = b""
    try:
        while len(got) < limit:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return got


def normal_request():
    """One GET on a fresh connection; returns (status line, seconds)."""
    t = time.monotonic()
    s = dial()
    s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
    got = read_until_close(s)
    s.close()
    return got.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - t


def exchange(raw):
    s = dial()
    try:
        s.sendall(raw)
    except (BrokenPipeError, ConnectionResetError):
        pass
    got = read_until_close(s)
    s.close()
    return got


# 1. Slowloris: 2,000 connections, one header byte a second, for 10 s.
def slowloris(n=2000, seconds=10):
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100
    socks = []
    for _ in range(n):
        try:
            socks.append(dial())
        except OSError:
            break
    worst, failures, served = 0.0, 0, 0
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        for s in socks:
            try:
                s.send(head[i % len(head):i % len(head) + 1])
            except OSError:
                pass
        i += 1
        tick = time.monotonic() + 1
        while time.monotonic() < tick:
            status, took = normal_request()
            served += 1
            worst = max(worst, took)
            if not status.startswith("HTTP/1.1 200"):
                failures += 1
            time.sleep(0.05)
    for s in socks:
        s.close()
    record("slowloris, %d connections, %d s" % (len(socks), seconds),
           "normal requests answered 200 throughout",
           "%d served, %d failed, slowest %.1f ms" % (served, failures, worst * 1000),
           len(socks) == n and failures == 0 and served > 0)


# 2. 10,000 concurrent keep-alive connections, each used twice.
def many_keepalive(n=10000):
    socks, ok = [], 0
    req = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode()
    for _ in range(n):
        try:
            s = dial()
        except OSError:
            break
        socks.append(s)
    for round_ in range(2):
        for s in socks:
            s.sendall(req)
        ok = 0
        for s in socks:
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                got += chunk
            head, _, body = got.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            while len(body) < length:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                body += chunk
            if head.startswith(b"HTTP/1.1 200") and len(body) == length:
                ok += 1
    for s in socks:
        s.close()
    record("%d keep-alive connections" % n, "all open, two answers each",
           "%d open, %d answered on the second round" % (len(socks), ok), len(socks) == n and ok == n)


# 3. Header block past 1 MiB.
def big_headers():
    raw = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Big: " + b"a" * (2 << 20) + b"\r\n\r\n"
    got = exchange(raw)
    first = got.split(b"\r\n", 1)[0].decode(errors="replace")
    record("headers of 2 MiB", "431, connection closed", first, first == "HTTP/1.1 431 Request Header Fields Too Large")


# 4. A pipelined flood: 20,000 requests in one burst, answered in order.
def pipelined_flood(n=20000):
    s = dial()
    s.settimeout(30)
    req = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode()
    last = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode()
    import threading
    t = threading.Thread(target=lambda: s.sendall(req * (n - 1) + last))
    t.start()
    got = read_until_close(s, limit=1 << 34)
    t.join()
    s.close()
    count = got.count(b"HTTP/1.1 200 OK\r\n")
    record("pipelined flood of %d requests" % n, "all answered, in order, then closed",
           "%d answers" % count, count == n)


# 5. Smuggling forms and control characters: 400 and closed.
def rejected():
    bad400 = b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"
    cases = [
        ("Content-Length and Transfer-Encoding",
         b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        ("two different Content-Length",
         b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde"),
        ("obsolete line folding", b"GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n"),
        ("bare LF", b"GET / HTTP/1.1\nHost: x\n\n"),
        ("bare CR", b"GET / HTTP/1.1\rHost: x\r\n\r\n"),
        ("chunk size overflow",
         b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n"),
        ("control character in the target", b"GET /a\x1b[31m HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("NUL in the target", b"GET /a\x00b HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("space in the target", b"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n"),
    ]
    for name, raw in cases:
        got = exchange(raw + ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        record(name, "400 Bad Request, closed, nothing after", got[:40].decode(errors="replace").split("\r\n")[0],
               got == bad400)


start = time.monotonic()
rejected()
big_headers()
pipelined_flood()
many_keepalive()
slowloris()
print("total %.1f s" % (time.monotonic() - start))
sys.exit(0 if all(results) else 1)
