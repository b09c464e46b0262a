"""WireGuard keys, client configurations and (optionally) a real interface's peers."""

import asyncio
import base64
import ipaddress
import logging
import os
import re
import tempfile
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

log = logging.getLogger("devserver.wg")

NETWORK = ipaddress.ip_network("10.66.0.0/24")
SERVER_ADDRESS = "10.66.0.1"
FIRST_CLIENT_HOST = 2
ALLOWED_IPS = "10.66.0.0/24"
# What a real server hands out for a full tunnel: every route through it, names resolved by it.
FULL_TUNNEL_ALLOWED_IPS = "0.0.0.0/0, ::/0"
FULL_TUNNEL_DNS = SERVER_ADDRESS
KEEPALIVE = 25
KEY_FILE = "wg_server.key"
WG_TIMEOUT = 10

_HOST_RE = re.compile(r"[A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\]")
_IFACE_RE = re.compile(r"[a-zA-Z0-9_=+.-]{1,15}")


class WireGuardError(RuntimeError):
    pass


def _b64(raw: bytes) -> str:
    return base64.b64encode(raw).decode()


def public_key_of(private_b64: str) -> str:
    key = X25519PrivateKey.from_private_bytes(base64.b64decode(private_b64))
    return _b64(key.public_key().public_bytes(serialization.Encoding.Raw,
                                               serialization.PublicFormat.Raw))


def generate_keypair():
    key = X25519PrivateKey.generate()
    private = _b64(key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                     serialization.NoEncryption()))
    return private, public_key_of(private)


def parse_endpoint(text: str):
    """(host, port) of "HOST:PORT"; the host ends up in configuration text, so it is checked."""
    host, sep, port = text.rpartition(":")
    if not sep or not _HOST_RE.fullmatch(host) or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"invalid endpoint {text!r}, expected HOST:PORT")
    return host, int(port)


def client_address(host_number: int) -> str:
    return str(NETWORK.network_address + host_number)


class WireGuardServer:
    def __init__(self, endpoint: str, data_dir=None, interface=None, full_tunnel=False):
        self.endpoint_host, self.listen_port = parse_endpoint(endpoint)
        self.full_tunnel = full_tunnel
        if interface is not None and not _IFACE_RE.fullmatch(interface):
            raise ValueError(f"invalid interface name {interface!r}")
        self.interface = interface
        self.key_path = None
        if data_dir is not None:
            self.key_path = Path(data_dir) / KEY_FILE
            self.private_key = self._load_or_create(self.key_path)
        else:
            self.private_key, _ = generate_keypair()
        self.public_key = public_key_of(self.private_key)

    @staticmethod
    def _load_or_create(path: Path) -> str:
        if path.exists():
            return path.read_text().strip()
        private, _ = generate_keypair()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(private + "\n")
        return private

    @property
    def endpoint(self) -> str:
        return f"{self.endpoint_host}:{self.listen_port}"

    def client_config(self, private_key: str, address: str) -> str:
        dns = f"DNS = {FULL_TUNNEL_DNS}\n" if self.full_tunnel else ""
        allowed = FULL_TUNNEL_ALLOWED_IPS if self.full_tunnel else ALLOWED_IPS
        return (
            "[Interface]\n"
            f"PrivateKey = {private_key}\n"
            f"Address = {address}/32\n"
            f"{dns}"
            "\n"
            "[Peer]\n"
            f"PublicKey = {self.public_key}\n"
            f"Endpoint = {self.endpoint}\n"
            f"AllowedIPs = {allowed}\n"
            f"PersistentKeepalive = {KEEPALIVE}\n"
        )

    async def _wg(self, *args):
        proc = await asyncio.create_subprocess_exec(
            "wg", "set", self.interface, *args,
            stdout=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE)
        try:
            _, err = await asyncio.wait_for(proc.communicate(), WG_TIMEOUT)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()
            raise WireGuardError(f"wg set {self.interface} did not answer in {WG_TIMEOUT} s")
        if proc.returncode != 0:
            raise WireGuardError(f"wg set {self.interface} failed ({proc.returncode}): "
                                 f"{err.decode(errors='replace').strip()}")

    async def configure_interface(self):
        """Gives the interface the server key and port; addresses and link state are the caller's."""
        if not self.interface:
            return
        if self.key_path is not None:
            await self._wg("private-key", str(self.key_path), "listen-port", str(self.listen_port))
            return
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / KEY_FILE
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(self.private_key + "\n")
            await self._wg("private-key", str(path), "listen-port", str(self.listen_port))

    async def add_peer(self, public_key: str, address: str):
        if self.interface:
            await self._wg("peer", public_key, "allowed-ips", f"{address}/32")

    async def remove_peer(self, public_key: str):
        if self.interface:
            try:
                await self._wg("peer", public_key, "remove")
            except WireGuardError as e:
                log.warning("%s", e)
