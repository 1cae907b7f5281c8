#!/usr/bin/env python3
"""The service's share of a warm capture: the four requests the program sends for one screenshot
(upload information, the upload itself with a body of the screenshot's size, the file
information, the publication), sent in sequence over one kept HTTPS connection to the stand-in by
a small client, timed from the first request until the last answer. A new body every round, so
the service never holds it already. One untimed round first; then prints
    requests rounds=N median_ms=.. min_ms=.. max_ms=..

    bench/standin_requests.py ROOT CA_FILE BODY_BYTES [ROUNDS] [--client FLOOR_REQUESTS --pause-ms MS]

Alone, this script sends every round itself, the timed ones back to back. With `--client` it
prepares the rounds and bench/floor_requests.c (built from it) sends them through libcurl, each
timed round after MS milliseconds of idleness: a capture's requests come after the machine idled,
and on this machine four requests after even 50 ms idle take half as long again as back to back.
"""

import http.client
import json
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "standin"))
import wire  # noqa: E402  (the stand-in's own encoding of storage commands and hashes)

CLIENT_ID = "ktgoe-nqo"
FOLDER = "Screenshots"


def main():
    args = sys.argv[1:]
    client = pause_ms = None
    if "--client" in args:
        at = args.index("--client")
        client = args[at + 1]
        del args[at:at + 2]
    if "--pause-ms" in args:
        at = args.index("--pause-ms")
        pause_ms = int(args[at + 1])
        del args[at:at + 2]
    root, ca_file, size = args[0], args[1], int(args[2])
    rounds = int(args[3]) if len(args) > 3 else 3
    url = urllib.parse.urlsplit(root)
    context = ssl.create_default_context(cafile=ca_file)
    connection = http.client.HTTPSConnection(url.hostname, url.port, context=context)

    def request(method, path, body=None, expect=(200,)):
        connection.request(method, path, body=body)
        answer = connection.getresponse()
        data = answer.read()
        if answer.status not in expect:
            raise SystemExit("standin_requests: %s %s answered %d" % (method, path, answer.status))
        return data

    form = urllib.parse.urlencode({"client_id": CLIENT_ID, "grant_type": "password",
                                   "username": "demo@talvex.test", "password": "demo-password"})
    token = json.loads(request("POST", "/oauth/token", form.encode()))["access_token"]
    auth = "?client_id=%s&token=%s" % (CLIENT_ID, urllib.parse.quote(token, safe=""))
    # The folder, as the program's first capture makes it (an existing one is no failure).
    request("POST", "/storage/command" + auth, wire.varint(106) + b"\x00" + wire.name(FOLDER) + wire.varint(0))

    def storage(command):
        answer = request("POST", "/storage/command" + auth, command)
        if not answer or answer[0] != 0:
            raise SystemExit("standin_requests: storage command failed with status %r" % answer[:1])

    def plan(number):
        body = os.urandom(size)
        digest = wire.content_hash(body)
        hex40 = wire.hex40(digest)
        name = "floor-%d-%d.png" % (os.getpid(), number)
        command = (wire.varint(103) + b"\x00" + wire.name(FOLDER + "/" + name) + wire.varint(size) +
                   wire.varint(int(time.time())) + wire.varint(0) + digest + wire.varint(5))
        publish = urllib.parse.urlencode({"file": name, "folder": "/" + FOLDER, "shortlink": "1"}).encode()
        return hex40, body, command, publish

    def capture(number):
        hex40, body, command, publish = plan(number)
        start = time.perf_counter()
        request("GET", "/upload/info/" + hex40 + auth, expect=(404,))
        request("PUT", "/upload/" + hex40 + auth, body, expect=(200, 201))
        storage(command)
        request("POST", "/publish/create" + auth, publish)
        return (time.perf_counter() - start) * 1000

    if client:
        times = through_client(client, pause_ms or 0, root, ca_file, auth, plan, rounds)
    else:
        capture(0)
        times = [capture(n) for n in range(1, rounds + 1)]
    print("requests rounds=%d median_ms=%.2f min_ms=%.2f max_ms=%.2f" %
          (rounds, statistics.median(times), min(times), max(times)))


def through_client(client, pause_ms, root, ca_file, auth, plan, rounds):
    with tempfile.TemporaryDirectory() as work:
        lines = []
        for number in range(rounds + 1):
            hex40, body, command, publish = plan(number)
            files = {}
            for name, data in (("body", body), ("command", command), ("publish", publish)):
                files[name] = os.path.join(work, "%d.%s" % (number, name))
                with open(files[name], "wb") as f:
                    f.write(data)
            lines += ["round",
                      "GET %s/upload/info/%s%s - 404" % (root, hex40, auth),
                      "PUT %s/upload/%s%s %s 200,201" % (root, hex40, auth, files["body"]),
                      "POST %s/storage/command%s %s 200" % (root, auth, files["command"]),
                      "POST %s/publish/create%s %s 200" % (root, auth, files["publish"])]
        with open(os.path.join(work, "plan"), "w") as f:
            f.write("\n".join(lines) + "\n")
        done = subprocess.run([client, ca_file, str(pause_ms), os.path.join(work, "plan")],
                              stdout=subprocess.PIPE, universal_newlines=True)
        if done.returncode != 0:
            raise SystemExit("standin_requests: %s failed" % client)
        return [float(t) for t in done.stdout.split("ms=")[1].split(",")]


if __name__ == "__main__":
    main()
