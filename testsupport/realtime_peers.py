#!/usr/bin/python3
"""Realtime services that misbehave, for the engine's tests. Not product code.

    realtime_peers.py MODE CERT KEY

Serves one TLS WebSocket session on 127.0.0.1 and prints its port (the relay's, in mode
relay-close), then "session" once the client's first message (its session update) has come,
then one line per step. Exits when its standard input ends. MODE:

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


class Conn:
    """One raw WebSocket connection, server side."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        request = b""
        while b"\r\n\r\n" not in request:
            request += self.recv()
        key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(
            hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        self.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        return data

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
        return b0 & 0x0F, data

    def send(self, data):
        self.sock.sendall(data)


def raw_session(rcvbuf=None):
    listener = socket.socket()
    if rcvbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say(listener.getsockname()[1])
    raw, _ = listener.accept()
    conn = Conn(TLS.wrap_socket(raw, server_side=True))
    conn.read_frame()  # the session update
    say("session")
    return conn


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
