"""Command line entry of the stand-in: parse options, listen, print READY, stop on a signal."""

import argparse
import asyncio
import ipaddress
import logging
import signal
import sys
from pathlib import Path

from aiohttp import web
from aiohttp.abc import AbstractAccessLogger

from .app import DevServer
from .store import Store
from .wireguard import WireGuardError, WireGuardServer, parse_endpoint

DEFAULT_MEDIA = Path(__file__).resolve().parent.parent / "media"
SHUTDOWN_GRACE = 1.0

log = logging.getLogger("devserver")


class AccessLogger(AbstractAccessLogger):
    # The path only: the WebSocket query carries the account token.
    def log(self, request, response, elapsed):
        self.logger.info("%s %s %s %d %.1fms", request.remote, request.method, request.path,
                         response.status, elapsed * 1000)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="devserver/serve",
                                description="Local stand-in for the Zelvory backend.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8000, help="0 picks a free port")
    p.add_argument("--data", type=Path, help="keep state in DIR/devserver.sqlite3")
    p.add_argument("--test-controls", action="store_true", help="enable /__test/* routes")
    p.add_argument("--wg-endpoint", default="127.0.0.1:51820",
                   help="Endpoint written into client configurations")
    p.add_argument("--wg-interface", help="WireGuard interface whose peers follow the sessions")
    p.add_argument("--full-tunnel", action="store_true",
                   help="hand out full-tunnel configurations (AllowedIPs = 0.0.0.0/0, ::/0) "
                        "with DNS = 10.66.0.1, as a production server does")
    p.add_argument("--media-dir", type=Path, default=DEFAULT_MEDIA,
                   help="directory served under /media/")
    p.add_argument("--seed-demo", action="store_true",
                   help="create the demo account with an active membership")
    p.add_argument("--public-url",
                   help="base URL written into download links (default http://HOST:PORT)")
    args = p.parse_args(argv)
    try:
        parse_endpoint(args.wg_endpoint)
    except ValueError as e:
        p.error(str(e))
    if not args.media_dir.is_dir():
        p.error(f"media directory {args.media_dir} does not exist")
    if args.public_url and not args.public_url.startswith(("http://", "https://")):
        p.error("--public-url must begin with http:// or https://")
    return args


def default_public_url(host, port):
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        return f"http://{host}:{port}"
    if ip.is_unspecified:
        ip = ipaddress.ip_address("::1" if ip.version == 6 else "127.0.0.1")
    return f"http://[{ip}]:{port}" if ip.version == 6 else f"http://{ip}:{port}"


async def run(args):
    if args.data:
        args.data.mkdir(parents=True, exist_ok=True)
        store = Store(str(args.data / "devserver.sqlite3"))
    else:
        store = Store()
    wg = WireGuardServer(args.wg_endpoint, data_dir=args.data, interface=args.wg_interface,
                         full_tunnel=args.full_tunnel)
    server = DevServer(store, wg, args.media_dir, test_controls=args.test_controls,
                       seed_demo=args.seed_demo)
    try:
        await server.start()
    except WireGuardError as e:
        log.error("%s", e)
        store.close()
        return 1

    runner = web.AppRunner(server.make_app(), handle_signals=False, access_log_class=AccessLogger)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, shutdown_timeout=SHUTDOWN_GRACE)
    await site.start()
    port = runner.addresses[0][1]
    server.public_url = (args.public_url or default_public_url(args.host, port)).rstrip("/")

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    log.info("listening on %s:%d%s", args.host, port,
             " with test controls" if args.test_controls else "")
    print(f"READY {port}", flush=True)
    await stop.wait()
    log.info("shutting down")
    await runner.cleanup()
    store.close()
    return 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="%(asctime)s %(name)s: %(message)s")
    return asyncio.run(run(args))
