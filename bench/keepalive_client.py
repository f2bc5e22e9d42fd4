#!/usr/bin/env python3
# Sends a fixed number of GET requests over a few keep-alive connections in
# turn and reads each answer whole (by its Content-Length), for profiles
# that need a count rather than a duration:
#   keepalive_client.py PORT REQUESTS [CONNECTIONS [PATH]]
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
conns = int(sys.argv[3]) if len(sys.argv) > 3 else 1
path = sys.argv[4] if len(sys.argv) > 4 else "/collections.ics"
# The head wrk sends.
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode()


def exchange(s, buf):
    s.sendall(req)
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            break
        chunk = s.recv(1 << 16)
        if not chunk:
            sys.exit("keepalive_client: the server closed the connection")
        buf += chunk
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(buf) < end + 4 + length:
        buf += s.recv(1 << 16)
    return buf[end + 4 + length:]


socks = [socket.create_connection(("127.0.0.1", port), 30) for _ in range(conns)]
bufs = [b""] * conns
for k in range(count):
    bufs[k % conns] = exchange(socks[k % conns], bufs[k % conns])
