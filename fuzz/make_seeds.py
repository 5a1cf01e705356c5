"""Writes the checked-in seed corpus (fuzz/corpus/TARGET/*): a few well-formed and a few broken
inputs per target, so each fuzzing run starts from the shapes its function meets. Run it again
after changing a target's input format: python fuzz/make_seeds.py"""

import base64
import hashlib
import json
import sys
from pathlib import Path

import cbor2

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "stand_ins"))

from orvex_core import SignedApproval, SigningKey  # noqa: E402


def key(text):
    raw = text.encode()
    return bytes([0x60 | len(raw)]) + raw


def seeds():
    whole = b"\xa1" + key("transfer") + b"\xa1" + key("args") + b"\xf6"
    gates = [
        whole,
        cbor2.dumps({"transfer": {"args": None}, "pay": {"args": {"amount": {"gt": 100}}}}),
        cbor2.dumps({"orvex.approval_gates": cbor2.dumps({"t": {"args": None}}), 7: [1, 2]}),
        b"\xbf" + key("t") + b"\xa1" + key("args") + b"\xf6\xff",  # indefinite-length map
        b"\x81" * 40 + b"\x80",
        whole[:-3],
        b"\xa1\x7a\xff\xff\xff\xff",  # a text length far past the end
    ]
    token = {
        "v": 1,
        "e": "https://cloud.example.test",
        "k": "ok_" + "K" * 24,
        "a": "agt_1",
        "t": "rt_" + "R" * 24,
    }
    tokens = [
        b"\x00" + json.dumps(token).encode(),
        b"\x00" + json.dumps({**token, "v": "two"}).encode(),
        b"\x00" + json.dumps(token).encode()[:-5] + b"\xff",
        base64.urlsafe_b64encode(json.dumps(token).encode()).rstrip(b"="),
        b"\x00[1, 2]",
    ]
    texts = [
        b"Authorization: bearer abc.def-ghi",
        b"key ok_abcdefgh12 and rt_ABCDEFGH-_9 and orvex_qc_eyJ2IjoxfQ==",
        b"xok_1234567 ok_12345678 Bearer\tok_abcdefghij",
        "caf\u00e9 \U0001f511 orvex_qc_".encode(),
    ]
    values = [
        bytes(range(0, 64)),
        bytes(range(7, 71)),
        b"\x09\x03" + b"\x05\x00api_key\x06\x00" * 3,
        b"\x0a\x04" * 20,
    ]
    signer = SigningKey.from_bytes(bytes(range(32)))
    signed = SignedApproval.create(signer, hashlib.sha256(b"request").digest()).to_bytes()
    approvals = [
        b"\x02\x00" + bytes([len(signed)]) + signed,
        b"\x01\x01" + bytes([len(signed)]) + signed,
        b"\x03\x02\x00\x40" + signed[:64] + b"\x02\x05\x02xyz",
    ]
    return {
        "cbor_map_text_keys": gates,
        "cbor_whole_tool_gate_keys": gates,
        "connect_token": tokens,
        "redact_text": texts,
        "redact": values + texts,
        "from_dict": values + [b"\x09\x04\x05\x00e\x05\x00k\x05\x00v\x02\x01\x07"],
        "approval_request_payload": values,
        "signed_approvals": approvals,
    }


def main():
    for target, inputs in seeds().items():
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for data in inputs:
            (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


if __name__ == "__main__":
    main()
