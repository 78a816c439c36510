#!/usr/bin/env python3
"""Mints a compact JWS for the tests, independently of the node's verifier: HMAC through
Python's standard library, RSA, RSA-PSS and ECDSA through the openssl command line.

  mint_token.py ALG KEY CLAIMS_JSON [HEADER_JSON]

KEY is the HMAC secret for HS* ("@FILE": the bytes of FILE), a private key PEM file for the others; ALG "none" leaves the
signature empty. HEADER_JSON replaces the default header {"alg":ALG,"typ":"JWT"}."""
import base64
import hashlib
import hmac
import json
import subprocess
import sys


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def der_to_raw(der, width):
    # SEQUENCE { INTEGER r, INTEGER s } -> r || s, each left-padded to the curve's width.
    pos = 2 if der[1] < 0x80 else 2 + (der[1] & 0x7F)
    out = b""
    for _ in range(2):
        assert der[pos] == 0x02
        size = der[pos + 1]
        value = der[pos + 2:pos + 2 + size].lstrip(b"\0")
        out += value.rjust(width, b"\0")
        pos += 2 + size
    return out


def main():
    alg, key, claims = sys.argv[1], sys.argv[2], sys.argv[3]
    header = sys.argv[4] if len(sys.argv) > 4 else json.dumps({"alg": alg, "typ": "JWT"})
    signing_input = (b64(header.encode()) + "." + b64(claims.encode())).encode()
    digest = "sha" + alg[2:] if alg != "none" else ""
    if alg == "none":
        sig = b""
    elif alg.startswith("HS"):
        secret = open(key[1:], "rb").read() if key.startswith("@") else key.encode()
        sig = hmac.new(secret, signing_input, getattr(hashlib, digest)).digest()
    else:
        cmd = ["openssl", "dgst", "-" + digest, "-sign", key]
        if alg.startswith("PS"):
            cmd += ["-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"]
        sig = subprocess.run(cmd, input=signing_input, capture_output=True, check=True).stdout
        if alg.startswith("ES"):
            sig = der_to_raw(sig, {"256": 32, "384": 48, "512": 66}[alg[2:]])
    sys.stdout.write(signing_input.decode() + "." + b64(sig))


main()
