#!/usr/bin/python3
"""Realtime services that misbehave, for the engine's tests. Not product code.

    realtime_peers.py MODE CERT KEY

Serves one TLS WebSocket session on 127.0.0.1 and prints its port (the relay's, in mode
relay-close), then "session" once the client's first message (its session update) has come,
then one line per step. Exits when its standard input ends. The audio is the test's stand-in
capture: each 960-byte chunk starts with its number and the monotonic time it was made
(struct "<IQ"). MODE:

  close-open   sends a close frame (1000, "session over"), then keeps TCP open and silent
  stall-close  stops reading (small receive buffer), and once the client's writes have
               stalled sends the close frame and keeps TCP open
  stall-ping   stops reading (small receive buffer), pings, goes on sending events, and after
               five seconds reads again and sends a completed transcript
  stall        stops reading for good and keeps TCP open
  reset        stops reading, pings, and resets the connection two seconds later
  oversize     sends a message of 16 MiB and 1 KiB, then small events
  relay-close  python3-websockets behind a relay that adds 40 ms each way: after a second of
               audio, close(1000, "session over")
  close-4000   after a second of audio, a close frame (4000, "session time limit"); keeps TCP
               open and silent
  refuse-key   refuses the upgrade: 401 and the service's JSON error, whose message quotes the
               key in part (masked, as the service does)
  refuse-echo  refuses the upgrade: 401 and a body that echoes the Authorization header, in the
               message and as the error code
  violate-KIND-hold, violate-KIND-answer
               after half a second of audio, breaks RFC 6455 (KIND below), then goes on
               reading; "hold" keeps TCP open and never answers, "answer" answers the client's
               close frame and ends its TLS and TCP properly. KIND: utf8 (a text frame of
               invalid UTF-8), masked (a masked frame), continuation (with no start),
               ping126 (a control frame over 125 bytes), rsv (reserved bits), close999,
               close1004, close1005 (those codes on the wire), close1byte (a 1-byte close
               payload), closeutf8 (a close reason of invalid UTF-8)
  slow         reads at 80 % of the audio's wire rate for 62 s, then at full speed; prints
               "result" and a JSON object of what it measured (lag of the audio, chunks missing)
  vanish       after a second of audio, says "vanishing" and reads on: the test drops every
               packet of the connection from then on
  close-seen   reads on; when the client's close frame comes, answers it and prints what
               followed ("close CODE, close_notify, FIN" when the client ended properly)
  big-texts    sends an unknown event of 64 KiB and a completed transcript of 200 KB, then reads
"""
import asyncio
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

MODE, CERT, KEY = sys.argv[1:4]
TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
TLS.load_cert_chain(CERT, KEY)


def say(line):
    print(line, flush=True)


def exit_with_stdin():
    sys.stdin.read()
    os._exit(0)


threading.Thread(target=exit_with_stdin, daemon=True).start()


def frame(opcode, payload):
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def text(obj):
    return frame(0x1, json.dumps(obj).encode())


def read_request(sock):
    request = b""
    while b"\r\n\r\n" not in request:
        data = sock.recv(65536)
        if not data:
            raise EOFError
        request += data
    return request


def header(request, name):
    return next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                if line.lower().startswith(name.lower() + b":"))


class Conn:
    """One raw WebSocket connection, server side."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.rate = None  # bytes per second the reader takes, when limited
        self.taken = 0
        self.since = 0.0
        key = header(read_request(sock), b"sec-websocket-key")
        accept = base64.b64encode(
            hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        self.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def recv(self):
        size = 65536
        if self.rate:
            # A slow reader: what it has taken stays within its rate.
            size = 4096
            ahead = self.taken + size - self.rate * (time.monotonic() - self.since)
            if ahead > 0:
                time.sleep(ahead / self.rate)
        data = self.sock.recv(size)
        if not data:
            raise EOFError
        self.taken += len(data)
        return data

    def limit(self, rate):
        self.rate, self.taken, self.since = rate, 0, time.monotonic()

    def need(self, n):
        while len(self.buf) < n:
            self.buf += self.recv()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        b0, b1 = self.need(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.need(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.need(8))[0]
        mask = self.need(4) if b1 & 0x80 else bytes(4)
        data = self.need(n)
        key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
        data = (int.from_bytes(data, "big") ^ key).to_bytes(n, "big") if n else b""
        self.fin = bool(b0 & 0x80)
        return b0 & 0x0F, data

    def read_message(self):
        """A whole message: a frame and the continuations that complete it."""
        opcode, data = self.read_frame()
        while not self.fin:
            data += self.read_frame()[1]
        return opcode, data

    def send(self, data):
        self.sock.sendall(data)


def accept(rcvbuf=None, ragged_eofs=True):
    listener = socket.socket()
    if rcvbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say(listener.getsockname()[1])
    raw, _ = listener.accept()
    return TLS.wrap_socket(raw, server_side=True, suppress_ragged_eofs=ragged_eofs)


def raw_session(rcvbuf=None, ragged_eofs=True):
    conn = Conn(accept(rcvbuf, ragged_eofs))
    conn.read_frame()  # the session update
    say("session")
    return conn


def refuse(body_of):
    sock = accept()
    request = read_request(sock)
    time.sleep(1)  # a page connected meanwhile sees the status change
    body = json.dumps(body_of(request)).encode()
    sock.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                 b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" +
                 body)
    say("refused")
    time.sleep(30)


def masked_key(request):
    key = header(request, b"authorization").decode().split(" ", 1)[1]
    return key[:6] + "*" * 8 + key[-4:]


def echoed(request):
    auth = header(request, b"authorization").decode()
    return {"error": {"message": "Incorrect API key provided: " + auth, "type": "invalid_request_error",
                      "param": None, "code": auth.split(" ", 1)[1]}, "request": request.decode()}


# What the service sends to break RFC 6455, by kind.
VIOLATIONS = {
    "utf8": frame(0x1, b'{"type":"\xff"}'),
    "masked": bytes([0x81, 0x80 | 4]) + b"\x01\x02\x03\x04" + bytes(b ^ m for b, m in zip(b"{}{}", b"\x01\x02\x03\x04")),
    "continuation": frame(0x0, b"{}"),
    "ping126": frame(0x9, b"p" * 126),
    "rsv": bytes([0x80 | 0x40 | 0x1, 2]) + b"{}",
    "close999": frame(0x8, struct.pack("!H", 999)),
    "close1004": frame(0x8, struct.pack("!H", 1004)),
    "close1005": frame(0x8, struct.pack("!H", 1005)),
    "close1byte": frame(0x8, b"\x03"),
    "closeutf8": frame(0x8, struct.pack("!H", 1000) + b"\xff\xfe"),
}


def violate(kind, answer):
    conn = raw_session()
    read_appends(conn, 25)
    conn.send(VIOLATIONS[kind])
    say("violated")
    try:
        while True:
            opcode, data = conn.read_frame()
            if opcode == 0x8 and answer:
                conn.send(frame(0x8, data[:2]))
                conn.sock.unwrap().close()
                say("answered")
                break
    except (EOFError, OSError, ssl.SSLError):
        pass
    time.sleep(30)  # holding TCP open, when it was not closed


class Audio:
    """What the audio that arrives says of itself: its lag, and chunks that never came."""

    def __init__(self):
        self.next = None
        self.missing = 0
        self.lags = []  # (arrival, lag), seconds

    def take(self, data):
        if b"input_audio_buffer.append" not in data:
            return
        pcm = base64.b64decode(json.loads(data)["audio"])
        now = time.monotonic()
        for at in range(0, len(pcm) - 11, 960):
            number, made_ns = struct.unpack_from("<IQ", pcm, at)
            if self.next is not None and number > self.next:
                self.missing += number - self.next
            self.next = number + 1
            self.lags.append((now, now - made_ns / 1e9))

    def worst(self, start, end):
        return max((lag for t, lag in self.lags if start <= t < end), default=None)


def read_for(conn, seconds, audio):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        opcode, data = conn.read_message()
        if opcode == 0x1:
            audio.take(data)


def slow():
    conn = raw_session(rcvbuf=16384)
    audio = Audio()
    # One 20 ms chunk a message: 1,280 base64 characters, the JSON around them and the frame's
    # head, 50 times a second.
    wire_rate = 1336 * 50
    say("slow")
    start = time.monotonic()
    conn.limit(0.8 * wire_rate)
    read_for(conn, 62, audio)
    slow_end = time.monotonic()
    conn.limit(None)
    read_for(conn, 8, audio)
    end = time.monotonic()
    say("result " + json.dumps({
        "worst_lag_slow": audio.worst(start + 15, slow_end),
        "worst_lag_last_second": audio.worst(end - 1, end),
        "missing_seconds": audio.missing * 0.02,
        "chunks": len(audio.lags)}))
    read_for(conn, 1 << 30, audio)


def close_seen():
    conn = raw_session(ragged_eofs=False)
    say("reading")
    try:
        while True:
            opcode, data = conn.read_frame()
            if opcode == 0x8:
                break
    except (EOFError, OSError, ssl.SSLError) as e:
        say("no close frame: " + repr(e))
        return
    code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else "none"
    conn.send(frame(0x8, data[:2]))
    conn.sock.settimeout(2)
    try:
        tls_end = "close_notify" if conn.sock.recv(1) == b"" else "data after the close"
    except ssl.SSLError as e:
        tls_end = "no close_notify: " + repr(e)
    try:
        fin = "FIN" if socket.socket.recv(conn.sock, 1) == b"" else "data after the TLS end"
    except OSError as e:
        fin = "no FIN: " + repr(e)
    say(f"close {code}, {tls_end}, {fin}")


def read_appends(conn, count):
    """Reads until `count` audio messages have come."""
    while count > 0:
        opcode, data = conn.read_frame()
        if opcode == 0x1 and b"input_audio_buffer.append" in data:
            count -= 1


def stall_then_ping(conn):
    # The client's writes fill the small buffers within a second or two; then the ping
    # needs a pong that can only leave once a write does.
    time.sleep(2)
    conn.send(frame(0x9, b"are you there"))
    say("pinged")


def main():
    if MODE == "close-open":
        conn = raw_session()
        conn.send(frame(0x8, struct.pack("!H", 1000) + b"session over"))
        say("closed")
        time.sleep(30)
    elif MODE == "stall-close":
        conn = raw_session(rcvbuf=4096)
        time.sleep(2)  # the client's write is stalled now
        conn.send(frame(0x8, struct.pack("!H", 1000) + b"session over"))
        say("closed")
        time.sleep(30)
    elif MODE == "stall-ping":
        conn = raw_session(rcvbuf=4096)
        stall_then_ping(conn)
        for _ in range(30):
            conn.send(text({"type": "noise"}))
            time.sleep(0.1)
        say("reading")
        read_appends(conn, 50)  # a second of audio after the stall
        conn.send(text({"type": "conversation.item.input_audio_transcription.completed",
                        "transcript": "the session goes on"}))
        say("transcript")
        read_appends(conn, 1 << 30)
    elif MODE == "stall":
        conn = raw_session(rcvbuf=4096)
        say("stalled")
        time.sleep(60)
    elif MODE == "reset":
        conn = raw_session(rcvbuf=4096)
        stall_then_ping(conn)
        time.sleep(2)
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.sock.close()
        say("reset")
        time.sleep(30)
    elif MODE == "oversize":
        conn = raw_session()
        pad = "a" * (16 * 1024 * 1024 + 1024)
        conn.send(text({"type": "huge", "pad": pad}))
        say("sent")
        for _ in range(300):
            conn.send(text({"type": "noise"}))
            time.sleep(0.1)
    elif MODE == "relay-close":
        asyncio.run(relay_close())
    elif MODE == "close-4000":
        conn = raw_session()
        read_appends(conn, 50)
        conn.send(frame(0x8, struct.pack("!H", 4000) + b"session time limit"))
        say("closed")
        time.sleep(30)
    elif MODE == "refuse-key":
        refuse(lambda request: {"error": {
            "message": "Incorrect API key provided: " + masked_key(request) + ".",
            "type": "invalid_request_error", "param": None, "code": "invalid_api_key"}})
    elif MODE == "refuse-echo":
        refuse(echoed)
    elif MODE.startswith("violate-"):
        _, kind, then = MODE.split("-")
        violate(kind, then == "answer")
    elif MODE == "slow":
        slow()
    elif MODE == "vanish":
        conn = raw_session()
        read_appends(conn, 50)
        say("vanishing")
        read_appends(conn, 1 << 30)  # as a live service would, until nothing more comes
    elif MODE == "close-seen":
        close_seen()
        time.sleep(30)
    elif MODE == "big-texts":
        conn = raw_session()
        conn.send(text({"type": "huge.unknown", "pad": "u" * 65536}))
        conn.send(text({"type": "conversation.item.input_audio_transcription.completed",
                        "transcript": "word " * 40000}))
        say("sent")
        read_appends(conn, 1 << 30)
    else:
        sys.exit("unknown mode " + MODE)


async def relay_close():
    import websockets

    async def session(ws, path=None):
        await ws.recv()
        say("session")
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            await ws.recv()
        await ws.close(1000, "session over")
        say("closed")

    server = await websockets.serve(session, "127.0.0.1", 0, ssl=TLS)
    service_port = server.sockets[0].getsockname()[1]

    async def pump(reader, writer):
        # Each piece goes on 40 ms after it came, in order.
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                await asyncio.sleep(max(0, due - time.monotonic()))
                if not data:
                    writer.close()
                    return
                writer.write(data)
                await writer.drain()

        task = asyncio.ensure_future(deliver())
        while True:
            data = await reader.read(65536)
            await queue.put((time.monotonic() + 0.04, data))
            if not data:
                break
        await task

    async def relay(client_reader, client_writer):
        service_reader, service_writer = await asyncio.open_connection("127.0.0.1", service_port)
        await asyncio.gather(pump(client_reader, service_writer),
                             pump(service_reader, client_writer), return_exceptions=True)

    front = await asyncio.start_server(relay, "127.0.0.1", 0)
    say(front.sockets[0].getsockname()[1])
    await asyncio.sleep(60)


try:
    main()
except (EOFError, OSError, ssl.SSLError) as e:
    print("realtime_peers:", MODE + ":", repr(e), file=sys.stderr, flush=True)
