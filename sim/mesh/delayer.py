#!/usr/bin/python3
"""Holds every packet of a netfilter queue for a while, then lets it go: the
link delay of a node on kernels built without netem.

    delayer.py --delay MS [--jitter MS] [--limit N] [--queue Q] [--ready-fd FD]

Run inside the node's network namespace, where rules send the packets of the
node's link to queue Q (iptables' NFQUEUE target). Each packet is held MS
milliseconds, plus or minus up to JITTER (uniformly, as netem's delay with a
jitter), then accepted; packets are let go in the order their time comes, so a
jitter reorders them as netem's does. At most N packets are held (netem's
default limit, 1000): one beyond is dropped, as a full queue drops it. On
SIGTERM every held packet is accepted at once before the program ends, so
taking a delay away loses nothing. Speaks nfnetlink itself (no library).
"""

import argparse
import heapq
import os
import random
import select
import signal
import socket
import struct
import sys
import time

NETLINK_NETFILTER = 12
NETLINK_NO_ENOBUFS = 5
SOL_NETLINK = 270
NLM_F_REQUEST = 0x1
NLM_F_ACK = 0x4
NLMSG_ERROR = 2
NFNL_SUBSYS_QUEUE = 3
NFQNL_MSG_PACKET = 0
NFQNL_MSG_VERDICT = 1
NFQNL_MSG_CONFIG = 2
NFQA_PACKET_HDR = 1
NFQA_VERDICT_HDR = 2
NFQA_CFG_CMD = 1
NFQA_CFG_PARAMS = 2
NFQA_CFG_QUEUE_MAXLEN = 3
NFQNL_CFG_CMD_BIND = 1
NFQNL_COPY_META = 1
NF_DROP = 0
NF_ACCEPT = 1


def attr(kind, payload):
    length = 4 + len(payload)
    return struct.pack("=HH", length, kind) + payload + b"\0" * (-length % 4)


def message(kind, queue, attrs, flags=NLM_F_REQUEST, seq=0):
    body = struct.pack("=BBH", socket.AF_UNSPEC, 0, socket.htons(queue)) + b"".join(attrs)
    return struct.pack("=IHHII", 16 + len(body), (NFNL_SUBSYS_QUEUE << 8) | kind, flags, seq, 0) + body


def messages(data):
    """(type, payload) of each netlink message in one datagram."""
    offset = 0
    while offset + 16 <= len(data):
        length, kind = struct.unpack_from("=IH", data, offset)
        if length < 16:
            return
        yield kind, data[offset + 16:offset + length]
        offset += (length + 3) & ~3


def packet_id(payload):
    """The id of a queued packet from its attributes (after the 4-byte nfgenmsg)."""
    offset = 4
    while offset + 4 <= len(payload):
        length, kind = struct.unpack_from("=HH", payload, offset)
        if length < 4:
            return None
        if kind & 0x7fff == NFQA_PACKET_HDR:
            return struct.unpack_from("!I", payload, offset + 4)[0]
        offset += (length + 3) & ~3
    return None


class Queue:
    def __init__(self, number, maxlen):
        self.number = number
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
        self.sock.bind((0, 0))
        self.sock.setsockopt(SOL_NETLINK, NETLINK_NO_ENOBUFS, 1)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, 33, 4 << 20)  # SO_RCVBUFFORCE
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.configure(attr(NFQA_CFG_CMD, struct.pack("=BBH", NFQNL_CFG_CMD_BIND, 0, socket.htons(socket.AF_INET))))
        self.configure(attr(NFQA_CFG_PARAMS, struct.pack("!IB", 0, NFQNL_COPY_META)))
        self.configure(attr(NFQA_CFG_QUEUE_MAXLEN, struct.pack("!I", maxlen)))

    def configure(self, config):
        self.sock.send(message(NFQNL_MSG_CONFIG, self.number, [config], NLM_F_REQUEST | NLM_F_ACK, seq=1))
        for kind, payload in messages(self.sock.recv(65536)):
            if kind == NLMSG_ERROR:
                error = -struct.unpack_from("=i", payload)[0]
                if error:
                    raise OSError(error, f"queue {self.number}: {os.strerror(error)}")

    def receive(self):
        """The ids of the packets that arrived, without waiting."""
        ids = []
        while True:
            try:
                data = self.sock.recv(65536, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return ids
            for kind, payload in messages(data):
                if kind == (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET:
                    found = packet_id(payload)
                    if found is not None:
                        ids.append(found)

    def verdicts(self, ids, verdict):
        batch = [message(NFQNL_MSG_VERDICT, self.number, [attr(NFQA_VERDICT_HDR, struct.pack("!II", verdict, i))])
                 for i in ids]
        for start in range(0, len(batch), 200):
            self.sock.send(b"".join(batch[start:start + 200]))


def run(args):
    delay, jitter = args.delay / 1000, args.jitter / 1000
    queue = Queue(args.queue, args.limit + 64)
    if args.ready_fd is not None:
        os.write(args.ready_fd, b"ready\n")
        os.close(args.ready_fd)
    print(f"holding queue {args.queue}: {args.delay:g} ms +- {args.jitter:g} ms, at most {args.limit} packets",
          flush=True)
    held = []  # (time to let go, arrival order, packet id)
    counted = {"held": 0, "dropped": 0}
    stopping = []
    # A signal must end the wait in select(), which Python otherwise resumes.
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    serial = 0
    while not stopping:
        now = time.monotonic()
        timeout = max(0.0, held[0][0] - now) if held else None
        try:
            select.select([queue.sock, wake_read], [], [], timeout)
        except InterruptedError:
            pass
        now = time.monotonic()
        dropped = []
        for packet in queue.receive():
            if len(held) >= args.limit:
                dropped.append(packet)
                continue
            serial += 1
            heapq.heappush(held, (now + max(0.0, delay + random.uniform(-jitter, jitter)), serial, packet))
            counted["held"] += 1
        if dropped:
            queue.verdicts(dropped, NF_DROP)
            counted["dropped"] += len(dropped)
        due = []
        while held and held[0][0] <= now:
            due.append(heapq.heappop(held)[2])
        if due:
            queue.verdicts(due, NF_ACCEPT)
    queue.verdicts([p for _, _, p in held], NF_ACCEPT)
    print(f"stopped: {counted['held']} packets held, {counted['dropped']} dropped (queue full), "
          f"{len(held)} let go at the stop", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--delay", type=float, required=True, help="milliseconds each packet is held")
    p.add_argument("--jitter", type=float, default=0, help="plus or minus up to this many milliseconds")
    p.add_argument("--limit", type=int, default=1000, help="packets held at most")
    p.add_argument("--queue", type=int, default=0, help="the netfilter queue number")
    p.add_argument("--ready-fd", type=int, help="written to and closed once the queue is bound")
    args = p.parse_args()
    if args.delay < 0 or args.jitter < 0 or args.limit < 1:
        p.error("the delay, jitter and limit must be positive")
    try:
        run(args)
    except OSError as e:
        print(f"delayer: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
