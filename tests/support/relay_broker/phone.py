"""The user's phone as the tests need it: a P-256 key pair that approves a
digest for a request id.

The approval is ECDSA P-256 over SHA-256 of the request id's bytes, the raw
digest bytes and the approval time in decimal digits; "sig" is standard
base64 of r then s, 32 big-endian bytes each. The options make the faulty
approvals the agent must refuse.
"""
import base64
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature


class Phone:
    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP256R1())

    def pub_b64(self, compressed=False):
        fmt = serialization.PublicFormat.CompressedPoint if compressed else serialization.PublicFormat.UncompressedPoint
        return base64.b64encode(self.key.public_key().public_bytes(serialization.Encoding.X962, fmt)).decode()

    def approve(self, req_id, hash_b64, ts=None, ts_offset=0, signed_req_id=None, sig_len=64, tamper=False):
        """The approval of hash_b64 for req_id.

        ts: the approval time (default now + ts_offset); signed_req_id: the id
        written into the approval instead of req_id; sig_len: cut or pad the
        signature to this many bytes; tamper: sign a digest with one bit
        flipped, so the signature does not verify.
        """
        if ts is None:
            ts = int(time.time()) + ts_offset
        rid = req_id if signed_req_id is None else signed_req_id
        digest = bytearray(base64.b64decode(hash_b64))
        if tamper:
            digest[0] ^= 1
        message = rid.encode() + bytes(digest) + str(ts).encode()
        r, s = decode_dss_signature(self.key.sign(message, ec.ECDSA(hashes.SHA256())))
        raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        raw = raw[:sig_len] if sig_len <= len(raw) else raw + b"\0" * (sig_len - len(raw))
        return {"req_id": rid, "ts_approv": ts, "sig": base64.b64encode(raw).decode()}
