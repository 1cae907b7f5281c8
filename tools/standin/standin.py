#!/usr/bin/env python3
"""Local stand-in of the Talvex service, for tests, `make run` and benchmarks.

Listens on 127.0.0.1 only; one port answers both HTTP and HTTPS. See README.md
for the path layout, the ready file, the demo accounts and the fault switches.
"""

import argparse
import json
import os
import shlex
import signal
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import control      # noqa: E402
import discovery    # noqa: E402
import oauth        # noqa: E402
import publish      # noqa: E402
import reports      # noqa: E402
import storage      # noqa: E402
import tlsca        # noqa: E402
import upload       # noqa: E402
import persist      # noqa: E402
import web          # noqa: E402
from httpcore import App, Server    # noqa: E402
from state import BUILTIN_ACCOUNTS, DEMO_CODE, DEMO_PASSWORD, State    # noqa: E402

SERVICE_MODULES = [discovery, oauth, reports, web, storage, upload, publish]


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Local stand-in of the Talvex service.")
    parser.add_argument("--port", type=int, default=0,
                        help="port on 127.0.0.1 for HTTP and HTTPS (0: a free one)")
    parser.add_argument("--ready-file", help="write the ready JSON here once listening")
    parser.add_argument("--log", help="request log, one JSON line per request "
                                      "(default: STATE_DIR/requests.jsonl)")
    parser.add_argument("--state-dir", help="folder for the certificates and reports "
                                            "(default: a new temporary folder)")
    parser.add_argument("--control", action="append", default=[], metavar="JSON",
                        help="control object applied at start (repeatable)")
    parser.add_argument("--control-file", action="append", default=[], metavar="FILE",
                        help="file holding a control object applied at start (repeatable)")
    parser.add_argument("--demo", action="store_true",
                        help="print the addresses and demo accounts for a person")
    parser.add_argument("--die-with-parent", action="store_true",
                        help="exit when the process that started the stand-in is gone")
    parser.add_argument("--keep-state", metavar="FILE",
                        help="read accounts, tokens, files and links from FILE at start and "
                             "write them back when stopping")
    parser.add_argument("--latency-ms", type=float, default=0, metavar="N",
                        help="simulate a distant service: N ms per round trip (a new connection "
                             "one, a TLS handshake one or two, every answer one)")
    parser.add_argument("--idle-close", type=float, default=0, metavar="S",
                        help="close a connection that carries no request for S seconds")
    parser.add_argument("--bandwidth", type=int, default=0, metavar="BYTES",
                        help="bytes per second each way on each connection (0: no limit)")
    parser.add_argument("--print-env", metavar="READY_FILE",
                        help="print shell lines that point the program at a running "
                             "stand-in (for eval in bash), then exit")
    return parser.parse_args(argv)


def print_env(ready_path):
    """Shell lines for tools/run.sh: the override variables and the -dispatcher switch."""
    with open(ready_path, encoding="utf-8") as ready:
        info = json.load(ready)
    lines = [
        "export TALVEX_SERVICE_ROOT=%s" % shlex.quote(info["root"]),
        "export TALVEX_CA_FILE=%s" % shlex.quote(info["ca_file"]),
        "export TALVEX_STANDIN_CONTROL=%s" % shlex.quote(info["control"]),
        "args+=(-dispatcher %s)" % shlex.quote(info["dispatcher"]),
    ]
    print("\n".join(lines))
    return 0


def build_app(state_dir, log_path):
    state = State()
    app = App(state, log_path)
    app.reports_dir = os.path.join(state_dir, "reports")
    os.makedirs(app.reports_dir, mode=0o700, exist_ok=True)
    reports.start_numbering(app)
    app.control = control.handle
    for module in SERVICE_MODULES:
        app.add_routes(module.ROUTES)
    return app


def ready_info(app, state_dir, log_path, ca_file):
    http_root = "http://127.0.0.1:%d" % app.port
    https_root = "https://127.0.0.1:%d" % app.port
    return {
        "pid": os.getpid(),
        "port": app.port,
        "root": https_root,
        "http_root": http_root,
        "https_root": https_root,
        "dispatcher": https_root + "/dispatcher/",
        "dispatcher_http": http_root + "/dispatcher/",
        "control": http_root + "/_control",
        "ca_file": ca_file,
        "log_file": os.path.abspath(log_path),
        "state_dir": os.path.abspath(state_dir),
        # Passwords and codes are in README.md, not here: this line also goes to stdout.
        "accounts": [{"email": email, "second_factor": factor}
                     for email, factor in BUILTIN_ACCOUNTS],
    }


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as out:
        out.write(text)
    os.replace(temporary, path)


def watch_parent(server):
    parent = os.getppid()
    while not server.app.stopping.wait(0.5):
        if os.getppid() != parent:
            server.shutdown()
            return


def main(argv=None):
    args = parse_args(argv)
    if args.print_env:
        return print_env(args.print_env)
    state_dir = args.state_dir or tempfile.mkdtemp(prefix="talvex-standin-")
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    log_path = args.log or os.path.join(state_dir, "requests.jsonl")
    app = build_app(state_dir, log_path)
    try:
        app.link.configure({"latency_ms": args.latency_ms, "idle_close_s": args.idle_close,
                            "bandwidth": args.bandwidth})
        if args.keep_state:
            persist.load(app.state, args.keep_state)
        for text in args.control:
            control.apply(app, json.loads(text))
        for path in args.control_file:
            with open(path, encoding="utf-8") as source:
                control.apply(app, json.load(source))
    except (ValueError, TypeError, KeyError, OSError) as error:
        print("standin: bad control object or kept state: %s" % error, file=sys.stderr)
        return 2
    try:
        ca_file, cert, key = tlsca.make_certificates(os.path.join(state_dir, "tls"))
    except (OSError, Exception) as error:
        print("standin: could not make the test certificates with openssl: %s" % error,
              file=sys.stderr)
        return 1
    server = Server(app, args.port, tlsca.server_context(cert, key))
    app.port = server.server_address[1]

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.die_with_parent:
        threading.Thread(target=watch_parent, args=(server,), daemon=True).start()

    info = ready_info(app, state_dir, log_path, ca_file)
    if args.ready_file:
        write_atomically(args.ready_file, json.dumps(info, indent=2) + "\n")
    print("STANDIN READY " + json.dumps(info), flush=True)
    if args.demo:
        print("\nTalvex stand-in listening on %s (HTTP and HTTPS on one port)\n"
              "  discovery: %s\n  CA file:   %s\n  requests:  %s\n"
              "  sign in with demo@talvex.test / %s\n"
              "  second factor: 2fa@talvex.test / %s, code %s\n"
              % (info["https_root"], info["dispatcher"], ca_file, info["log_file"],
                 DEMO_PASSWORD, DEMO_PASSWORD, DEMO_CODE), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        app.stopping.set()
        server.server_close()
        if args.keep_state:
            persist.save(app.state, args.keep_state)
        if args.ready_file:
            try:
                os.remove(args.ready_file)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
