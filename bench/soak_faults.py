#!/usr/bin/env python3
"""The platform as a flaky network shows it to runners: an HTTP proxy on 127.0.0.1 in front of
the platform double that injects faults into the worker protocol and keeps a ledger of every run.

  soak_faults.py LISTEN_PORT_FILE UPSTREAM_PORT LEDGER

Only requests below /api/v1/test-worker/ meet faults; everything else (registration, the test
agent's callbacks, run requests) passes unchanged. Each claim answer's jobs get a kind from a
fixed rotation (pass, fail, time-out, cancel, big output) that sets their command and limit; the
ledger (JSON, rewritten every few seconds and on SIGTERM) says what each run should have ended
with and what reached the platform.

Faults, each with its own share of the worker requests (SOAK_FAULT_RATE scales them all):
  burst      a run of 2 to 5 answers 500, 502 or 503
  429        a 429 with Retry-After in seconds or as an HTTP date
  reset      the answer cut off half way through its body, the connection reset
  hang       the request held SOAK_HANG_MIN..SOAK_HANG_MAX seconds before it is passed on (not
             passed on at all when the runner gave up meanwhile)
  trickle    the answer's body one byte at a time
  malformed  a claim answered with JSON that is not a claim answer
  twice      a claim answer that also carries a job handed to that runner before
Runs in a claim answer that was cut or made unreadable never reach the runner: the ledger counts
them apart ("cut"), as the platform's to queue again.
"""
import asyncio
import email.utils
import hashlib
import json
import os
import random
import signal
import socket
import struct
import sys
import time

port_file, upstream_port, ledger_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rate = float(os.environ.get("SOAK_FAULT_RATE", "1"))
hang_min = float(os.environ.get("SOAK_HANG_MIN", "5"))
hang_max = float(os.environ.get("SOAK_HANG_MAX", "40"))
big = int(os.environ.get("SOAK_BIG_OUTPUT", str(5 << 20)))
cancel_after = float(os.environ.get("SOAK_CANCEL_AFTER", "3"))
rng = random.Random(int(os.environ.get("SOAK_SEED", "1")))

SHARES = {"burst": 0.02, "429": 0.03, "reset": 0.02, "hang": 0.01, "trickle": 0.02,
          "malformed": 0.03, "twice": 0.08}
KINDS = ["pass", "fail", "pass", "timeout", "pass", "bigout", "fail", "pass", "cancel", "pass"]
COMMANDS = {
    "pass": ("true", 0),
    "fail": ("exit 3", 0),
    "timeout": ("sleep 60", 2),
    "cancel": ("sleep 300", 0),
    "bigout": (f"yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghij | head -c {big}", 0),
}
EXPECTED = {"pass": 0, "fail": 3, "timeout": 124, "bigout": 0, "cancel": "cancelled"}

runs = {}          # run id -> ledger entry
handed = {}        # worker token -> jobs it was handed, in order
bursts = {}        # path kind -> answers left in the current burst
faults = {k: 0 for k in SHARES}
kind_at = [0]


def path_kind(path):
    if path.startswith("/api/v1/test-worker/runs/"):
        return "runs/" + path.rsplit("/", 1)[-1]
    return path.removeprefix("/api/v1/test-worker/")


def pick_fault(kind):
    if bursts.get(kind, 0) > 0:
        bursts[kind] -= 1
        return "burst"
    for name, share in SHARES.items():
        if name in ("malformed", "twice") and kind != "claim":
            continue
        if rng.random() < share * rate:
            if name == "burst":
                bursts[kind] = rng.randint(1, 4)
            return name
    return None


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        if line:
            k, v = line.split(":", 1)
            headers.append((k.strip(), v.strip()))
    return method, target, headers


def header(headers, name):
    for k, v in headers:
        if k.lower() == name:
            return v
    return ""


async def upstream(method, target, headers, body):
    r, w = await asyncio.open_connection("127.0.0.1", upstream_port)
    keep = [(k, v) for k, v in headers
            if k.lower() not in ("connection", "expect", "content-length", "transfer-encoding",
                                 "accept-encoding")]
    out = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in keep)
    out += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    w.write(out.encode("latin-1") + body)
    await w.drain()
    raw = await r.read()
    w.close()
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    rheaders = []
    for line in lines[1:]:
        k, v = line.split(":", 1)
        rheaders.append((k.strip(), v.strip()))
    if header(rheaders, "transfer-encoding").lower() == "chunked":
        body, data = b"", rest
        while True:
            size_line, _, data = data.partition(b"\r\n")
            n = int(size_line.split(b";")[0], 16)
            if n == 0:
                break
            body, data = body + data[:n], data[n + 2:]
        rest = body
    keep = [(k, v) for k, v in rheaders
            if k.lower() not in ("connection", "content-length", "transfer-encoding",
                                 "keep-alive")]
    return status, keep, rest


def answer(status, headers, body):
    out = f"HTTP/1.1 {status} X\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    out += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    return out.encode("latin-1"), body


def reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.close()


def who(token):
    """A runner's name in the ledger: never its token."""
    return hashlib.sha256(token.encode()).hexdigest()[:12]


def shape_claim(token, body, fault):
    """Gives each new job its kind; returns the body to send and the jobs in it."""
    try:
        reply = json.loads(body)
    except ValueError:
        return body, []
    jobs = reply.get("jobs") or []
    for job in jobs:
        rid = job["runId"]
        if rid not in runs:
            kind = KINDS[kind_at[0] % len(KINDS)]
            kind_at[0] += 1
            command, timeout = COMMANDS[kind]
            runs[rid] = {"kind": kind, "expected": EXPECTED[kind], "worker": who(token),
                         "handedAt": time.time(), "delivered": False, "cut": False,
                         "dones": [], "doneAttempts": 0, "handedAgain": 0}
        entry = runs[rid]
        command, timeout = COMMANDS[entry["kind"]]
        job.update({"command": command, "shell": True, "timeoutSeconds": timeout})
        handed.setdefault(token, []).append(dict(job))
    if fault == "twice" and handed.get(token):
        again = dict(rng.choice(handed[token]))
        runs[again["runId"]]["handedAgain"] += 1
        jobs = jobs + [again]
        reply["jobs"] = jobs
    return json.dumps(reply).encode(), jobs


def shape_heartbeat(token, body):
    """Asks the runner to stop its cancel runs a few seconds after they were handed out."""
    try:
        reply = json.loads(body)
    except ValueError:
        return body
    now = time.time()
    stop = reply.get("stop") or []
    for rid, entry in runs.items():
        if (entry["kind"] == "cancel" and entry["worker"] == who(token) and entry["delivered"]
                and not entry["dones"] and now - entry["handedAt"] > cancel_after):
            stop.append(rid)
    reply["stop"] = stop
    return json.dumps(reply).encode()


async def serve(reader, writer):
    try:
        method, target, headers = await read_request(reader)
        if header(headers, "expect").lower() == "100-continue":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            await writer.drain()
        body = await reader.readexactly(int(header(headers, "content-length") or 0))
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, asyncio.LimitOverrunError):
        writer.close()
        return
    path = target.split("?", 1)[0]
    token = header(headers, "authorization")
    worker = path.startswith("/api/v1/test-worker/")
    kind = path_kind(path) if worker else ""
    fault = pick_fault(kind) if worker else None
    if fault:
        faults[fault] += 1
    try:
        if fault == "burst":
            head, b = answer(rng.choice([500, 502, 503]), [("Content-Type", "text/plain")],
                             b"upstream trouble\n")
            writer.write(head + b)
            await writer.drain()
            writer.close()
            return
        if fault == "429":
            wait = rng.randint(1, 6)
            value = str(wait) if rng.random() < 0.5 else email.utils.formatdate(
                time.time() + wait, usegmt=True)
            head, b = answer(429, [("Retry-After", value), ("Date", email.utils.formatdate(
                usegmt=True))], b"slow down\n")
            writer.write(head + b)
            await writer.drain()
            writer.close()
            return
        if fault == "hang":
            try:
                await asyncio.wait_for(reader.read(1), timeout=rng.uniform(hang_min, hang_max))
                writer.close()  # the runner gave up: nothing is passed on
                return
            except asyncio.TimeoutError:
                pass
        status, rheaders, rbody = await upstream(method, target, headers, body)
        jobs = []
        if kind == "claim" and status == 200:
            rbody, jobs = shape_claim(token, rbody, fault)
        elif kind == "heartbeat" and status == 200:
            rbody = shape_heartbeat(token, rbody)
        elif kind == "runs/done":
            rid = path.split("/")[-2]
            if rid in runs:
                runs[rid]["doneAttempts"] += 1
                if status < 300:
                    try:
                        runs[rid]["dones"].append(json.loads(body))
                    except ValueError:
                        runs[rid]["dones"].append({"unreadable": True})
        if fault == "malformed":
            rbody = rng.choice([b'{"jobs": [{"runId": 7}', b"<html>oops</html>", b'{"jobs": "none"}',
                                b'[1, 2, 3]'])
        head, b = answer(status, rheaders, rbody)
        lost = fault in ("reset", "malformed")
        for job in jobs:
            if job["runId"] in runs and not runs[job["runId"]]["delivered"]:
                runs[job["runId"]]["cut" if lost else "delivered"] = True
        if fault == "reset":
            writer.write(head + b[: len(b) // 2])
            await writer.drain()
            reset(writer)
            return
        if fault == "trickle":
            writer.write(head)
            for i in range(len(b)):
                writer.write(b[i:i + 1])
                await writer.drain()
                await asyncio.sleep(min(0.02, 2.0 / max(len(b), 1)))
        else:
            writer.write(head + b)
        await writer.drain()
        writer.close()
    except (ConnectionError, OSError):
        writer.close()


def write_ledger():
    tmp = ledger_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"runs": runs, "faults": faults}, f)
    os.replace(tmp, ledger_path)


async def keep_ledger():
    while True:
        await asyncio.sleep(3)
        write_ledger()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, limit=1 << 20)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(port_file + ".tmp", port_file)
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, lambda: stop.done() or stop.set_result(None))
    asyncio.ensure_future(keep_ledger())
    async with server:
        await stop
    write_ledger()


asyncio.run(main())
