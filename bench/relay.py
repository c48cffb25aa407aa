#!/usr/bin/env python3
"""Relays TCP connections from ADDRESS:PORT to 127.0.0.1:TARGET until it is killed.

  relay.py ADDRESS PORT TARGET

The runner benchmarks use it to let sandboxed runs' egress proxies, which reach this machine at
the engine's host-gateway address, talk to the platform double on loopback. The address may not
exist yet (a bridge the engine makes on demand): it is bound with IP_FREEBIND.
"""
import socket
import sys
import threading

IP_FREEBIND = 15

addr, listen_port, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
srv.bind((addr, listen_port))
srv.listen(64)


def pipe(a, b):
    try:
        while d := a.recv(65536):
            b.sendall(d)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass


while True:
    c, _ = srv.accept()
    try:
        u = socket.create_connection(("127.0.0.1", target))
    except OSError:
        c.close()
        continue
    threading.Thread(target=pipe, args=(c, u), daemon=True).start()
    threading.Thread(target=pipe, args=(u, c), daemon=True).start()
