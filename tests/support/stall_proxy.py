#!/usr/bin/env python3
"""A TCP proxy for tests: listens on 127.0.0.1:LISTEN_PORT and passes bytes both ways between
each connection and one of its own to 127.0.0.1:TARGET_PORT.

SIGUSR1 stops passing bytes in both directions: the connections stay open and nothing is read
from them any more, so what their ends send piles up in the socket buffers, as on a link that
stopped. New connections are still accepted (and connected onwards), and wait too. SIGUSR2
resumes. "listening", "stopped" and "passing" on standard output confirm each state.

    stall_proxy.py LISTEN_PORT TARGET_PORT
"""

import selectors
import signal
import socket
import sys


def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    wake_r, wake_w = socket.socketpair()
    wake_r.setblocking(False)
    wake_w.setblocking(False)
    signal.set_wakeup_fd(wake_w.fileno())
    for sig in (signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(sig, lambda *_: None)

    listener = socket.create_server(("127.0.0.1", listen_port))
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ, "accept")
    sel.register(wake_r, selectors.EVENT_READ, "signal")
    peers = {}  # each socket -> the other end of its pair
    passing = True

    def watch(s):
        sel.register(s, selectors.EVENT_READ, "data")

    def close_pair(s):
        other = peers.pop(s, None)
        peers.pop(other, None)
        for x in (s, other):
            if x is None:
                continue
            if passing:
                try:
                    sel.unregister(x)
                except (KeyError, ValueError):
                    pass
            x.close()

    print("listening", flush=True)
    while True:
        for key, _ in sel.select():
            what = key.data
            if what == "accept":
                client, _ = listener.accept()
                try:
                    upstream = socket.create_connection(("127.0.0.1", target_port), timeout=5)
                except OSError:
                    client.close()
                    continue
                upstream.settimeout(None)
                for s in (client, upstream):
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                peers[client], peers[upstream] = upstream, client
                if passing:
                    watch(client)
                    watch(upstream)
            elif what == "signal":
                for number in wake_r.recv(64):
                    if number == signal.SIGUSR1 and passing:
                        passing = False
                        for s in peers:
                            sel.unregister(s)
                        print("stopped", flush=True)
                    elif number == signal.SIGUSR2 and not passing:
                        passing = True
                        for s in peers:
                            watch(s)
                        print("passing", flush=True)
            elif passing and key.fileobj in peers:
                s = key.fileobj
                try:
                    data = s.recv(65536)
                    if data:
                        peers[s].sendall(data)
                except OSError:
                    data = b""
                if not data:
                    close_pair(s)


if __name__ == "__main__":
    main()
