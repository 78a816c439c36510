#!/usr/bin/env python3
"""TLS clients for the tests, on Python's ssl module: HTTPS requests and WSS connections to a
node on 127.0.0.1. The tests' certificates are self-signed, so none is checked.

  tls_client.py https PORT METHOD PATH [BODY]   prints the status line, then the body
  tls_client.py serial PORT                     prints the server certificate's serial (hex)
  tls_client.py chat PORT API_PORT              two WSS clients: a message from one to the other,
                                                then a push to a user bound over HTTPS
  tls_client.py hold PORT FLAG                  one WSS client that waits until the file FLAG
                                                exists, then sends a message to itself
Each step prints one line; every wait gives up after a few seconds (exit status 1)."""

import base64
import json
import os
import socket
import ssl
import struct
import sys
import time

LIMIT = 5.0


def connect(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def der_serial(der):
    """The serial number of a DER certificate: Certificate > tbsCertificate > [0] version >
    serialNumber (RFC 5280 §4.1)."""

    def header(at):
        tag, length = der[at], der[at + 1]
        at += 2
        if length & 0x80:
            n = length & 0x7F
            length = int.from_bytes(der[at:at + n], "big")
            at += n
        return tag, at, length

    _, at, _ = header(0)  # Certificate
    _, at, _ = header(at)  # tbsCertificate
    tag, inner, length = header(at)
    if tag == 0xA0:  # explicit version
        at = inner + length
        tag, inner, length = header(at)
    return der[inner:inner + length].hex().lstrip("0").upper() or "0"


def https(port, method, path, body=""):
    s = connect(port)
    data = body.encode()
    s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
              f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n".encode() + data)
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
    head, _, rest = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), rest.decode()


class Wss:
    def __init__(self, port):
        self.s = connect(port)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                       f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                       f"Sec-WebSocket-Version: 13\r\n\r\n".encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.recv()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit("no upgrade: " + head.decode())
        self.id = json.loads(self.read())["clientId"]

    def recv(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise SystemExit("connection closed")
        return chunk

    def need(self, n):
        while len(self.buf) < n:
            self.buf += self.recv()

    def read(self):
        """The next text message (pings and pongs skipped)."""
        while True:
            self.need(2)
            op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
            at = 2
            if n == 126:
                self.need(4)
                n, at = struct.unpack(">H", self.buf[2:4])[0], 4
            elif n == 127:
                self.need(10)
                n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
            self.need(at + n)
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            if op == 1:
                return payload.decode()
            if op == 8:
                raise SystemExit("closed by the server")

    def send(self, text):
        data, mask = text.encode(), os.urandom(4)
        n = len(data)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + struct.pack(">H", n))
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def message(target, content):
    return json.dumps({"request_type": "send_message", "target_client_id": target,
                       "sender_user_id": "su", "receiver_user_id": "ru",
                       "message_content": content})


def main(argv):
    what = argv[1]
    if what == "https":
        status, body = https(int(argv[2]), argv[3], argv[4], argv[5] if len(argv) > 5 else "")
        print(status)
        print(body)
    elif what == "serial":
        print(der_serial(connect(int(argv[2])).getpeercert(binary_form=True)))
    elif what == "chat":
        port, api = int(argv[2]), int(argv[3])
        a, b = Wss(port), Wss(port)
        print("welcome", a.id, b.id, flush=True)
        a.send(message(b.id, "over-wss"))
        print("relayed", b.read(), flush=True)
        user = "tls-user-" + b.id
        print("bind", https(api, "POST", "/bind",
                            json.dumps({"user_id": user, "client_id": b.id}))[0], flush=True)
        push = json.dumps({"sender_user_id": "s", "receiver_user_id": user,
                           "message_content": "pushed-over-https"})
        print("push", https(api, "POST", "/send-to-user", push)[0], flush=True)
        print("pushed", b.read(), flush=True)
    elif what == "hold":
        c = Wss(int(argv[2]))
        print("open", c.id, flush=True)
        until = time.monotonic() + 20
        while not os.path.exists(argv[3]):
            if time.monotonic() > until:
                raise SystemExit("no flag")
            time.sleep(0.02)
        c.send(message(c.id, "after-reload"))
        print("echo", c.read(), flush=True)
    else:
        raise SystemExit("unknown command " + what)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except (OSError, ssl.SSLError) as e:
        print("failed", e, flush=True)
        sys.exit(1)
