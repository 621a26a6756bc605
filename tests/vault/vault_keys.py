"""The vault's key derivation written out with Python's own BLAKE2b, to check the
updater's against: keys are BLAKE2b-256 over three BLAKE2b-128 digests (serial,
interface addresses, processor), the nonce BLAKE2b-192 of the serial text."""

import hashlib


def blake2b(data, size):
    return hashlib.blake2b(data, digest_size=size).digest()


def serial_text(content):
    """The serial as the appliance's kernel file gives it: at most 35 bytes, one line end dropped."""
    text = content[:35]
    if text.endswith(b"\n"):
        text = text[:-1]
    return text.split(b"\0")[0]


def addresses_bytes(lines):
    """Hardware addresses as 12-hex-digit texts, concatenated as bytes."""
    return b"".join(bytes.fromhex(line) for line in lines)


def cpuinfo_digest(cpuinfo):
    kept = [line for line in cpuinfo.splitlines(keepends=True)
            if b"cpu MHz\t\t:" not in line and b"bogomips\t:" not in line]
    return blake2b(b"".join(kept), 16)


def processor_digest(signature, brand):
    return blake2b(signature.to_bytes(4, "little") + brand.split(b"\0")[0], 16)


def key(serial, addresses, processor):
    return blake2b(blake2b(serial, 16) + blake2b(addresses, 16) + processor, 32)


def legacy_key(serial, addresses, cpuinfo):
    return key(serial, addresses, cpuinfo_digest(cpuinfo))


def current_key(serial, addresses, signature, brand):
    return key(serial, addresses, processor_digest(signature, brand))


def nonce(serial):
    return blake2b(serial, 24)
