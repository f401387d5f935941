#!/usr/bin/python3
"""A relay broker for the tests: the far end of the agent's tunnel.

It listens on 127.0.0.1 (TLS with a CA made at start, or plain with --plain),
speaks the pairing and tunnel handshakes, and is driven by the test through
JSON lines on standard input; it reports what happens as JSON lines on
standard output. Closing standard input stops it.

Commands (each answered by {"ev":"ack","n":N} once done):
  {"cmd":"set", "enroll":"accept"|"refuse"|"silent", "refuse_msg":...,
                "handshake":"normal"|"ready-first"|"refuse-auth"|"silent"|"bad-nonce",
                "p_pub":... or null}
  {"cmd":"register","pub":base64}     trust an agent key without pairing
  {"cmd":"send","frame":{...}}        one frame as JSON to the current tunnel
  {"cmd":"send_raw","text":"..."}     one text message exactly as given
  {"cmd":"send_huge","size":N}        a ping frame whose id is N bytes long
  {"cmd":"send_many","frames":[...]}  several frames, in order, to the current tunnel
  {"cmd":"pause_reading","seconds":S} reads nothing from the current tunnel for S seconds
  {"cmd":"ws_ping","data":"..."}      a WebSocket ping; its pong is reported
  {"cmd":"close"}                     closes the current tunnel
  {"cmd":"approve","req_id":...,"hash_b64":..., options of Phone.approve}
                                      the phone's approval, in the ack's "approval"
Settings of the phone, which answers the agent's approval-requests:
  "phone": "approve" (an approval-response, "phone_opts" passed to
  Phone.approve), "garbage" (a payload that is no approval) or "silent"
  (the default: nothing, the test answers itself).
Settings of the reading side: "read_rate" (bytes per second taken from a
tunnel, null for as fast as it comes) and "summarize" (true: a received
frame's payload texts longer than 256 characters are reported as
{"len": n, "sha256": hex of the text} instead of whole).
Events: listening (port, spki of leaf/intermediate/root, the phone's key as
"phone_pub" and "phone_pub_compressed"), open, enroll, hello, auth_ok,
auth_failed, recv (frame or raw), pong, closed. open, enroll, hello, auth_ok
and closed carry "conn", the connection's number (1, 2, ...); closed also
says what the connection was as "role": "enroll", "tunnel" (authenticated)
or "other".
"""
import argparse
import asyncio
import base64
import datetime
import hashlib
import json
import os
import socket
import ssl
import sys
import threading

import websockets
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.x509.oid import NameOID
import ipaddress

from phone import Phone


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def spki_b64(cert):
    der = cert.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def make_pki(directory, san):
    now = datetime.datetime.utcnow()

    def issue(name, key, issuer_name, issuer_key, ca, sans=None):
        b = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
             .issuer_name(issuer_name)
             .public_key(key.public_key())
             .serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(hours=1))
             .not_valid_after(now + datetime.timedelta(days=2))
             .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if ca:
            b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
        if sans:
            names = []
            for s in sans:
                try:
                    names.append(x509.IPAddress(ipaddress.ip_address(s)))
                except ValueError:
                    names.append(x509.DNSName(s))
            b = b.add_extension(x509.SubjectAlternativeName(names), critical=False)
        return b.sign(issuer_key, hashes.SHA256())

    root_key = ec.generate_private_key(ec.SECP256R1())
    root_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Relay Test Root")])
    root = issue("Relay Test Root", root_key, root_name, root_key, True)
    inter_key = ec.generate_private_key(ec.SECP256R1())
    inter = issue("Relay Test Intermediate", inter_key, root.subject, root_key, True)
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = issue(san, leaf_key, inter.subject, inter_key, False, sans=[san])

    pem = lambda c: c.public_bytes(serialization.Encoding.PEM)
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(pem(root))
    chain = os.path.join(directory, "chain.pem")
    with open(chain, "wb") as f:
        f.write(pem(leaf) + pem(inter))
    key = os.path.join(directory, "leaf.key")
    with open(key, "wb") as f:
        f.write(leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(chain, key)
    return ctx, {"leaf": spki_b64(leaf), "intermediate": spki_b64(inter), "root": spki_b64(root)}

class Throttle:
    """Sits between a tunnel's transport and its protocol: hands the bytes on
    at the configured rate, or none while paused, holding the rest and
    pausing the transport so the agent's writes back up as with a slow
    reader."""

    TICK = 0.02

    def __init__(self, ws, broker):
        self.ws = ws
        self.broker = broker
        self.inner = ws.data_received
        self.held = bytearray()
        self.paused_until = 0.0
        self.task = None
        ws.data_received = self.data_received

    def limited(self):
        loop = asyncio.get_running_loop()
        return self.broker.settings.get("read_rate") or loop.time() < self.paused_until

    def data_received(self, data):
        if not self.held and not self.limited():
            self.inner(data)
            return
        self.held += data
        if len(self.held) > (256 << 10):
            self.ws.transport.pause_reading()
        if self.task is None:
            self.task = asyncio.ensure_future(self.feed())

    def pause(self, seconds):
        self.paused_until = asyncio.get_running_loop().time() + seconds
        if self.task is None:
            self.task = asyncio.ensure_future(self.feed())

    async def feed(self):
        loop = asyncio.get_running_loop()
        last = loop.time()
        try:
            while True:
                await asyncio.sleep(self.TICK)
                now, elapsed = loop.time(), loop.time() - last
                last = now
                if now < self.paused_until:
                    self.ws.transport.pause_reading()
                    continue
                rate = self.broker.settings.get("read_rate")
                # By the time that passed, not by ticks: a busy loop ticks late.
                n = len(self.held) if not rate else max(1, int(rate * elapsed))
                if self.held:
                    chunk = bytes(self.held[:n])
                    del self.held[:n]
                    self.inner(chunk)
                if len(self.held) < (64 << 10):
                    self.ws.transport.resume_reading()
                if not self.held and not self.limited():
                    return
        finally:
            self.task = None


def summarize(frame):
    p = frame.get("payload")
    if isinstance(p, dict):
        for k, v in list(p.items()):
            if isinstance(v, str) and len(v) > 256:
                p[k] = {"len": len(v), "sha256": hashlib.sha256(v.encode()).hexdigest()}
    return frame


class Broker:
    def __init__(self):
        self.settings = {"enroll": "accept", "refuse_msg": "cod invalid sau expirat",
                         "handshake": "normal", "p_pub": None, "phone": "silent", "phone_opts": {}}
        self.keys = {}  # agent id -> Ed25519 public key bytes
        self.current = None
        self.phone = Phone()
        self.conns = 0
        self.roles = {}  # connection number -> "enroll" or "tunnel"
        self.throttle = None  # of the current tunnel

    def register(self, pub):
        self.keys[hashlib.sha256(pub).hexdigest()[:16]] = pub

    async def handler(self, ws, path):
        self.conns += 1
        conn = self.conns
        emit(ev="open", path=path, conn=conn)
        try:
            await self.serve(ws, conn)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.current is ws:
                self.current = None
            emit(ev="closed", code=ws.close_code, conn=conn, role=self.roles.pop(conn, "other"))

    async def recv_frame(self, ws):
        text = await ws.recv()
        frame = json.loads(text)
        return frame

    async def serve(self, ws, conn):
        first = await self.recv_frame(ws)
        s = self.settings
        if first.get("t") == "enroll":
            self.roles[conn] = "enroll"
            emit(ev="enroll", frame=first, conn=conn)
            if s["enroll"] == "accept":
                self.register(base64.b64decode(first["a_pub"]))
                await ws.send(json.dumps({"t": "enrolled"}))
            elif s["enroll"] == "refuse":
                await ws.send(json.dumps({"t": "error", "msg": s["refuse_msg"]}))
            await ws.wait_closed()
            return
        if first.get("t") != "hello":
            return
        emit(ev="hello", frame=first, conn=conn)
        mode = s["handshake"]
        if mode == "silent":
            await ws.wait_closed()
            return
        if mode == "ready-first":
            await ws.send(json.dumps({"t": "ready", "msg": "prea devreme"}))
            await ws.wait_closed()
            return
        nonce = os.urandom(32)
        nonce_b64 = "%%%not base64%%%" if mode == "bad-nonce" else base64.b64encode(nonce).decode()
        await ws.send(json.dumps({"t": "challenge", "nonce": nonce_b64}))
        auth = await self.recv_frame(ws)
        if mode == "refuse-auth":
            await ws.send(json.dumps({"t": "denied", "msg": "acces interzis"}))
            await ws.wait_closed()
            return
        pub = self.keys.get(first.get("agent_id"))
        why = None
        if pub is None:
            why = "agent necunoscut"
        else:
            try:
                Ed25519PublicKey.from_public_bytes(pub).verify(base64.b64decode(auth.get("sig", "")), nonce)
            except (InvalidSignature, ValueError):
                why = "semnătură invalidă"
        if why:
            emit(ev="auth_failed", why=why)
            await ws.send(json.dumps({"t": "error", "msg": why}))
            await ws.wait_closed()
            return
        self.roles[conn] = "tunnel"
        emit(ev="auth_ok", agent_id=first.get("agent_id"), conn=conn)
        ready = {"t": "ready"}
        if s["p_pub"] is not None:
            ready["p_pub"] = s["p_pub"]
        self.current = ws
        self.throttle = Throttle(ws, self)
        # A small receive buffer, so that what a slow reader has not taken
        # stays with the agent instead of in this side's kernel.
        sock = ws.transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        await ws.send(json.dumps(ready))
        async for text in ws:
            try:
                frame = json.loads(text)
            except ValueError:
                emit(ev="recv", raw=text)
                continue
            if self.settings.get("summarize"):
                frame = summarize(frame)
            emit(ev="recv", frame=frame)
            if frame.get("t") == "approval-request":
                await self.ask_phone(ws, frame)

    async def ask_phone(self, ws, frame):
        mode = self.settings["phone"]
        if mode == "silent":
            return
        if mode == "garbage":
            payload = {"req_id": frame.get("id"), "ts_approv": "acum", "sig": ""}
        else:
            p = frame.get("payload", {})
            payload = self.phone.approve(p.get("req_id", ""), p.get("hash_b64", ""), **self.settings["phone_opts"])
        await ws.send(json.dumps({"t": "approval-response", "id": frame.get("id"), "payload": payload}))

    async def command(self, c):
        ws = self.current
        kind = c["cmd"]
        if kind == "set":
            for k, v in c.items():
                if k != "cmd":
                    self.settings[k] = v
        elif kind == "register":
            self.register(base64.b64decode(c["pub"]))
        elif kind == "send" and ws:
            await ws.send(json.dumps(c["frame"]))
        elif kind == "send_raw" and ws:
            await ws.send(c["text"])
        elif kind == "send_many" and ws:
            for f in c["frames"]:
                await ws.send(json.dumps(f))
        elif kind == "pause_reading" and ws:
            self.throttle.pause(c["seconds"])
        elif kind == "send_huge" and ws:
            await ws.send('{"t":"ping","id":"' + "x" * c["size"] + '"}')
        elif kind == "ws_ping" and ws:
            data = c["data"].encode()
            waiter = await ws.ping(data)

            async def report():
                try:
                    await waiter
                    emit(ev="pong", data=data.decode())
                except Exception:
                    pass
            asyncio.ensure_future(report())
        elif kind == "close" and ws:
            await ws.close()
        extra = {}
        if kind == "approve":
            opts = {k: v for k, v in c.items() if k not in ("cmd", "n", "req_id", "hash_b64")}
            extra["approval"] = self.phone.approve(c["req_id"], c["hash_b64"], **opts)
        emit(ev="ack", n=c.get("n"), current=ws is not None, **extra)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--san", default="localhost")
    args = ap.parse_args()

    ctx, spki = (None, {}) if args.plain else make_pki(args.dir, args.san)
    broker = Broker()
    loop = asyncio.get_running_loop()
    finished = loop.create_future()

    def read_commands():
        for line in sys.stdin:
            line = line.strip()
            if line:
                c = json.loads(line)
                loop.call_soon_threadsafe(lambda c=c: asyncio.ensure_future(broker.command(c)))
        loop.call_soon_threadsafe(lambda: finished.done() or finished.set_result(None))

    # The big-message limit and the keep-alive pings of the library would
    # hide what the agent does about size and silence.
    async with websockets.serve(broker.handler, "127.0.0.1", 0, ssl=ctx,
                                max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        emit(ev="listening", port=port, spki=spki, phone_pub=broker.phone.pub_b64(),
             phone_pub_compressed=broker.phone.pub_b64(compressed=True))
        threading.Thread(target=read_commands, daemon=True).start()
        await finished


if __name__ == "__main__":
    asyncio.run(main())
