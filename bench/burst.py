#!/usr/bin/env python3
"""The '<'-filled burst: SENDERS clients on node A each send MESSAGES messages of SIZE bytes
(the text content all '<') to a recipient of their own, every other recipient on node B so that
half the burst crosses Redis. Recipients read and count; prints one JSON line when every
message has arrived or the time is up, with node A's resident memory (--pid) before the burst,
its peak (VmHWM) and its resident memory --settle seconds after. Loopback only; every wait is
bounded."""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time


def connect(port, deadline):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
              b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % port)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("no upgrade answer")
        head += chunk
    reader = Reader(s, head.split(b"\r\n\r\n", 1)[1])
    op, payload = reader.frame()
    return s, reader, json.loads(payload)["clientId"]


class Reader:
    def __init__(self, sock, rest):
        self.sock, self.buf = sock, bytearray(rest)

    def need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def frame(self):
        self.need(2)
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        pos = 2
        if n == 126:
            self.need(4)
            n, pos = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self.need(10)
            n, pos = struct.unpack(">Q", self.buf[2:10])[0], 10
        self.need(pos + n)
        payload = bytes(self.buf[pos:pos + n])
        del self.buf[:pos + n]
        return op, payload


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def frame(payload):
    # Masked with a zero key, which leaves the payload as it is (no copy to mask it).
    return b"\x81\xff" + struct.pack(">Q", len(payload)) + b"\0\0\0\0" + payload


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-a", type=int, required=True)
    p.add_argument("--port-b", type=int, required=True)
    p.add_argument("--senders", type=int, default=16)
    p.add_argument("--messages", type=int, default=40)
    p.add_argument("--size", type=int, default=1 << 20)
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--settle", type=float, default=10)
    a = p.parse_args()
    deadline = time.monotonic() + a.timeout
    recipients = [connect(a.port_b if i % 2 else a.port_a, deadline) for i in range(a.senders)]
    senders = [connect(a.port_a, deadline) for _ in range(a.senders)]
    got = [0] * a.senders

    def receive(i):
        s, reader, _ = recipients[i]
        s.settimeout(max(1.0, deadline - time.monotonic()))
        try:
            while got[i] < a.messages:
                op, _ = reader.frame()
                if op == 1:
                    got[i] += 1
        except (OSError, EOFError):
            pass

    def send(i):
        s, _, _ = senders[i]
        head = ('{"request_type":"send_message","target_client_id":"%s","sender_user_id":"su",'
                '"receiver_user_id":"ru","message_content":"' % recipients[i][2]).encode()
        body = head + b"<" * (a.size - len(head) - 2) + b'"}'
        data = frame(body)
        try:
            for _ in range(a.messages):
                s.sendall(data)
        except OSError as e:
            print("sender %d: %s" % (i, e), file=sys.stderr)

    time.sleep(1)
    before = status_kb(a.pid, "VmRSS")
    start = time.monotonic()
    threads = [threading.Thread(target=receive, args=(i,)) for i in range(a.senders)]
    threads += [threading.Thread(target=send, args=(i,)) for i in range(a.senders)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()) + 1)
    seconds = time.monotonic() - start
    time.sleep(a.settle)
    print(json.dumps({"rss_before_kb": before, "peak_kb": status_kb(a.pid, "VmHWM"),
                      "rss_after_kb": status_kb(a.pid, "VmRSS"), "delivered": sum(got),
                      "expected": a.senders * a.messages, "seconds": round(seconds, 2)},
                     separators=(",", ":")),
          flush=True)
    os._exit(0)  # threads stuck past the deadline must not hold the exit


if __name__ == "__main__":
    main()
