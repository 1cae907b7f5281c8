#!/usr/bin/env python3
"""Exercises the stand-in over real sockets, as the C++ client would talk to it.

Run: python3 tools/standin/test_standin.py   (standard library only)
"""

import base64
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import http.client
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import wire  # noqa: E402

CLIENT_ID = "ktgoe-nqo"
PASSWORD = "demo-password"
CODE = "123456"


class StandIn:
    """One stand-in process on a free port; stopped by its PID."""

    def __init__(self, *extra_args):
        self.dir = tempfile.mkdtemp(prefix="standin-test-")
        self.ready_path = os.path.join(self.dir, "ready.json")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "standin.py"), "--port", "0",
             "--ready-file", self.ready_path, "--state-dir", os.path.join(self.dir, "state"),
             "--log", os.path.join(self.dir, "requests.jsonl"), "--die-with-parent"]
            + list(extra_args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()     # blocks until ready or exit
        if not line.startswith("STANDIN READY "):
            self.process.wait(10)
            raise RuntimeError("stand-in did not start: " + self.process.stderr.read())
        self.info = json.loads(line[len("STANDIN READY "):])
        self.port = self.info["port"]
        self.context = ssl.create_default_context(cafile=self.info["ca_file"])
        self.secrets = set()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()
        self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def connection(self, scheme="https", context=None, timeout=10):
        if scheme == "https":
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=context or self.context)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, scheme="https"):
        conn = self.connection(scheme)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def control(self, spec):
        status, _, body = self.request("POST", "/_control", json.dumps(spec), scheme="http")
        if status != 200:
            raise AssertionError("control refused: %s" % body)
        return json.loads(body)

    def get_json(self, path):
        status, _, body = self.request("GET", path, scheme="http")
        assert status == 200, body
        return json.loads(body)

    def token(self, **params):
        body = "client_id=" + CLIENT_ID + "".join(
            "&%s=%s" % (k, urllib.parse.quote(v, safe="")) for k, v in params.items())
        status, _, raw = self.request("POST", "/oauth/token", body)
        answer = json.loads(raw) if raw.startswith(b"{") else None
        for key in ("access_token", "refresh_token", "tsa_token"):
            if answer and answer.get(key):
                self.secrets.add(answer[key])
        return status, answer

    def sign_in(self, email="demo@talvex.test"):
        status, answer = self.token(grant_type="password", username=email, password=PASSWORD)
        assert status == 200 and "access_token" in answer, answer
        return answer["access_token"], answer["refresh_token"]

    def log_lines(self):
        with open(self.info["log_file"], encoding="utf-8") as log:
            return [json.loads(line) for line in log if line.strip()]

    def last_log(self, path):
        return [line for line in self.log_lines() if line.get("path") == path][-1]

    def wait_log(self, predicate, seconds=10):
        """The line is written after the answer, so a client can be a moment ahead."""
        deadline = time.monotonic() + seconds
        while True:
            found = [line for line in self.log_lines() if predicate(line)]
            if found or time.monotonic() > deadline:
                return found
            time.sleep(0.02)


def auth_query(token):
    return "?client_id=%s&token=%s" % (CLIENT_ID, token)


class StandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = StandIn()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def setUp(self):
        self.s.control({"reset": True})

    def tearDown(self):
        # Whatever a test did, no token or password it handled may stand in the log.
        with open(self.s.info["log_file"], encoding="utf-8") as log:
            text = log.read()
        for secret in self.s.secrets | {PASSWORD}:
            self.assertNotIn(secret, text)


class TransportTest(StandInTest):
    def test_ready_info_and_one_port_for_both_schemes(self):
        info = self.s.info
        for key in ("port", "root", "http_root", "https_root", "dispatcher", "ca_file",
                    "log_file", "control", "accounts"):
            self.assertIn(key, info)
        self.assertEqual(info["dispatcher"], "https://127.0.0.1:%d/dispatcher/" % self.s.port)
        with open(self.s.ready_path) as ready:
            self.assertEqual(json.load(ready)["port"], self.s.port)
        self.assertEqual(self.s.request("GET", "/", scheme="https")[0], 200)
        self.assertEqual(self.s.request("GET", "/", scheme="http")[0], 200)

    def test_https_needs_the_test_ca(self):
        conn = self.s.connection(context=ssl.create_default_context())
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", "/")
        conn.close()
        self.assertTrue(self.s.wait_log(lambda line: "tls_error" in line))

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        conn = self.s.connection()
        for letter in "omu":
            conn.request("GET", "/dispatcher/" + letter)
            self.assertEqual(conn.getresponse().read()[-2:], b"\r\n")
        conn.close()


class DiscoveryTest(StandInTest):
    def test_every_letter_points_back_at_the_stand_in(self):
        expected = {"o": "/oauth/token", "O": "/oauth/revoke", "d": "/download/",
                    "W": "/public/", "s": "/s/", "w": "/publish/", "m": "/storage/command",
                    "u": "/upload/"}
        for scheme in ("https", "http"):
            for letter, path in expected.items():
                status, _, body = self.s.request("GET", "/dispatcher/" + letter, scheme=scheme)
                self.assertEqual(status, 200)
                self.assertEqual(body.decode(), "%s://127.0.0.1:%d%s 127.0.0.1 100\r\n"
                                 % (scheme, self.s.port, path))

    def test_unknown_letter_and_counter_switch(self):
        self.assertEqual(self.s.request("GET", "/dispatcher/a")[0], 404)
        self.s.control({"set": {"dispatcher_counter": 3, "discovery_scheme": "http"}})
        body = self.s.request("GET", "/dispatcher/o")[2].decode()
        self.assertTrue(body.startswith("http://127.0.0.1:"))
        self.assertTrue(body.endswith(" 127.0.0.1 3\r\n"))


class StatisticsTest(StandInTest):
    def test_counter_url_is_logged_exactly(self):
        target = "/update?p=cloud&t=linux_16080035&i=fail_x:1&v=0&e=a+b@x.test&add=a%20b"
        status, _, body = self.s.request("GET", target, scheme="https")
        self.assertEqual((status, body), (200, b"OK\n"))
        line = self.s.last_log("/update")
        self.assertEqual(line["target"], target)
        self.assertEqual(line["query_keys"], ["p", "t", "i", "v", "e", "add"])
        self.assertEqual(line["counter"], "fail_x:1")


class TokenEndpointTest(StandInTest):
    def test_grants_and_their_answers(self):
        s = self.s
        cases = [
            # (params, expected error_code or None for tokens, expected totp)
            (dict(grant_type="password", username="demo@talvex.test", password=PASSWORD),
             None, None),
            (dict(grant_type="password", username=" Demo@Talvex.test ", password=PASSWORD),
             None, None),
            (dict(grant_type="password", username="demo@talvex.test", password=PASSWORD + " "),
             3, None),
            (dict(grant_type="password", username="nobody@talvex.test", password=PASSWORD),
             3, None),
            (dict(grant_type="password", username="2fa@talvex.test", password=PASSWORD), 15, 0),
            (dict(grant_type="password", username="totp@talvex.test", password=PASSWORD), 15, 1),
            (dict(grant_type="password", username="totp-nophone@talvex.test",
                  password=PASSWORD), 15, 2),
            (dict(grant_type="refresh_token", refresh_token="rt.unknown"), 6, None),
            (dict(grant_type="password", username="2fa@talvex.test", tsa_token="tsa.unknown",
                  auth_code=CODE), 14, None),
        ]
        for params, code, totp in cases:
            with self.subTest(params=params):
                status, answer = s.token(**params)
                self.assertEqual(status, 200)
                if code is None:
                    self.assertTrue(answer["access_token"] and answer["refresh_token"])
                    self.assertNotIn("error", answer)
                else:
                    self.assertEqual(answer["error_code"], code)
                    self.assertTrue(answer["error"])
                if totp is not None:
                    self.assertEqual(answer["totp"], totp)
                    self.assertTrue(answer["tsa_token"])
                    self.assertNotIn("captcha_url", answer)

    def test_bad_client_id_is_http_400(self):
        status, _, _ = self.s.request("POST", "/oauth/token",
                                      "client_id=other&grant_type=password&username=x")
        self.assertEqual(status, 400)

    def test_second_factor_wrong_code_resend_then_right_code(self):
        s = self.s
        _, first = s.token(grant_type="password", username="2fa@talvex.test", password=PASSWORD)
        tsa = first["tsa_token"]
        _, wrong = s.token(grant_type="password", username="2fa@talvex.test", tsa_token=tsa,
                           auth_code="000000")
        self.assertEqual(wrong["error_code"], 17)
        _, resent = s.token(grant_type="password", username="2fa@talvex.test", tsa_token=tsa,
                            resend="1")
        self.assertEqual((resent["error_code"], resent["tsa_token"]), (15, tsa))
        self.assertTrue(s.last_log("/oauth/token")["code_resent"])
        _, done = s.token(grant_type="password", username="2fa@talvex.test", tsa_token=tsa,
                          auth_code=CODE)
        self.assertIn("access_token", done)
        # The second-factor token is spent now.
        _, again = s.token(grant_type="password", username="2fa@talvex.test", tsa_token=tsa,
                           auth_code=CODE)
        self.assertEqual(again["error_code"], 14)

    def test_captcha_picture_and_id_are_checked(self):
        s = self.s
        s.control({"set": {"captcha_required": True, "captcha_text": "4821"}})
        _, first = s.token(grant_type="password", username="2fa@talvex.test", password=PASSWORD)
        self.assertEqual(first["error_code"], 15)
        url = urllib.parse.urlsplit(first["captcha_url"])
        self.assertEqual((url.scheme, url.hostname, url.port), ("https", "127.0.0.1", s.port))
        status, headers, picture = s.request("GET", url.path)
        self.assertEqual(status, 200)
        self.assertTrue(picture.startswith(b"\x89PNG\r\n\x1a\n"))
        captcha_id = headers["X-CAPTCHA-ID"]
        self.assertEqual(len(captcha_id), 32)
        tsa = first["tsa_token"]
        # A right code without the captcha is refused, with a fresh captcha url.
        _, refused = s.token(grant_type="password", username="2fa@talvex.test", tsa_token=tsa,
                             auth_code=CODE)
        self.assertEqual(refused["error_code"], 17)
        self.assertIn("/captcha/", refused["captcha_url"])
        _, ok = s.token(grant_type="password", username="2fa@talvex.test", tsa_token=tsa,
                        auth_code=CODE, captcha="4821", captcha_id=captcha_id)
        self.assertIn("access_token", ok)

    def test_rate_limit_switch(self):
        self.s.control({"set": {"rate_limit": 125}})
        _, answer = self.s.token(grant_type="password", username="demo@talvex.test",
                                 password=PASSWORD)
        self.assertEqual((answer["error_code"], answer["timeout"]), (16, 125))

    def test_refresh_then_revoke_with_a_percent_encoded_token(self):
        s = self.s
        s.control({"set": {"token_style": "special"}})
        access, refresh = s.sign_in()
        self.assertTrue(set("+/&=") <= set(refresh))
        _, renewed = s.token(grant_type="refresh_token", refresh_token=refresh)
        self.assertEqual(renewed["refresh_token"], refresh)
        self.assertNotEqual(renewed["access_token"], access)
        status, _, _ = s.request(
            "GET", "/oauth/revoke?refresh_token=" + urllib.parse.quote(refresh, safe=""))
        self.assertEqual(status, 200)
        line = s.last_log("/oauth/revoke")
        self.assertTrue(line["revoked"] and line["percent_encoded"])
        _, after = s.token(grant_type="refresh_token", refresh_token=refresh)
        self.assertEqual(after["error_code"], 6)
        # Access tokens made from a revoked refresh token stop working too.
        status, _, _ = s.request("POST", "/cgi-bin/oauth2",
                                 "access_token=%s&page=https://x.example/" % access)
        self.assertEqual(status, 401)
        self.assertEqual(s.request("GET", "/oauth/revoke?refresh_token=rt.unknown")[0], 404)


class WebTest(StandInTest):
    def test_signed_in_web_link(self):
        s = self.s
        access, _ = s.sign_in()
        home = s.info["https_root"] + "/"
        status, headers, _ = s.request("POST", "/cgi-bin/oauth2",
                                       "access_token=%s&page=%s" % (access, home))
        self.assertEqual(status, 302)
        location = urllib.parse.urlsplit(headers["Location"])
        self.assertEqual((location.hostname, location.port), ("127.0.0.1", s.port))
        target = location.path + "?" + location.query
        status, _, page = s.request("GET", target)
        self.assertEqual(status, 200)
        self.assertIn(b"demo@talvex.test", page)
        self.assertEqual(s.request("GET", target)[0], 403)       # one use only
        self.assertEqual(s.request("POST", "/cgi-bin/oauth2", "access_token=x&page=y")[0], 401)

    def test_avatar_over_plain_http(self):
        status, headers, body = self.s.request(
            "GET", "/pic?width=180&height=180&email=demo@talvex.test", scheme="http")
        self.assertEqual((status, headers["Content-Type"]), (200, "image/png"))
        self.assertEqual(body[16:24], b"\x00\x00\x00\xb4\x00\x00\x00\xb4")    # 180 x 180
        self.assertEqual(self.s.request(
            "GET", "/pic?width=180&height=180&email=a+b@x.example", scheme="http")[0], 404)
        self.assertEqual(self.s.last_log("/pic")["email"], "a+b@x.example")

    def test_problem_report_envelope(self):
        message = "MIME-Version: 1.0\r\nSubject: REPORT x\r\n\r\nline | with bar\n"
        body = "REPORT|V1|demo@talvex.test|%s|" % urllib.parse.quote(message, safe="")
        status, _, _ = self.s.request("POST", "/logpost/v1/log/demo@talvex.test", body)
        self.assertEqual(status, 200)
        line = self.s.last_log("/logpost/v1/log/demo@talvex.test")
        self.assertEqual((line["report_type"], line["email"]), ("REPORT", "demo@talvex.test"))
        with open(line["report_file"], encoding="utf-8", newline="") as report:
            self.assertEqual(report.read(), message)
        self.assertEqual(self.s.request("POST", "/logpost/v1/log/x", "no envelope")[0], 400)


class FaultTest(StandInTest):
    def test_status_for_a_prefix_with_skip_and_times(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/", "status": 503, "skip": 1,
                                      "times": 2}})
        statuses = [self.s.request("GET", "/dispatcher/o")[0] for _ in range(4)]
        self.assertEqual(statuses, [200, 503, 503, 200])
        self.assertEqual(self.s.last_log("/dispatcher/o")["status"], 200)

    def test_replacement_body_and_malformed_answer(self):
        self.s.control({"faults": [{"prefix": "/dispatcher/o", "body": "nonsense"},
                                   {"prefix": "/oauth/token", "malformed": True}]})
        self.assertEqual(self.s.request("GET", "/dispatcher/o")[2], b"nonsense")
        status, _, body = self.s.request(
            "POST", "/oauth/token", "client_id=ktgoe-nqo&grant_type=refresh_token"
                                    "&refresh_token=x")
        self.assertEqual(status, 200)
        with self.assertRaises(ValueError):
            json.loads(body)

    def test_delay(self):
        self.s.control({"add_fault": {"prefix": "/update", "delay_ms": 300}})
        started = time.monotonic()
        self.s.request("GET", "/update?p=cloud")
        self.assertGreaterEqual(time.monotonic() - started, 0.29)

    def test_answer_dropped_after_n_bytes(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/", "drop_after": 5, "times": 1}})
        with self.assertRaises(http.client.IncompleteRead):
            self.s.request("GET", "/dispatcher/o")
        self.assertIn("dropped", self.s.last_log("/dispatcher/o"))
        self.assertEqual(self.s.request("GET", "/dispatcher/o")[0], 200)

    def test_bad_control_objects_are_refused_clearly(self):
        for spec in ({"set": {"no_such_switch": 1}}, {"add_fault": {"prefix": "/"}},
                     {"set": {"rate_limit": -1}}, {"unknown": 1}):
            status, _, body = self.s.request("POST", "/_control", json.dumps(spec), scheme="http")
            self.assertEqual(status, 400, spec)
            self.assertTrue(body.strip())


class StartupControlTest(unittest.TestCase):
    def test_control_given_at_start(self):
        s = StandIn("--control", json.dumps({"set": {"dispatcher_counter": 7},
                                             "add_fault": {"prefix": "/update", "status": 500}}))
        try:
            self.assertTrue(s.request("GET", "/dispatcher/u")[2].endswith(b" 7\r\n"))
            self.assertEqual(s.request("GET", "/update")[0], 500)
        finally:
            s.stop()

    def test_print_env_points_the_program_at_the_stand_in(self):
        s = StandIn()
        try:
            result = subprocess.run([sys.executable, os.path.join(HERE, "standin.py"),
                                     "--print-env", s.ready_path],
                                    capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 0)
            lines = result.stdout.splitlines()
            self.assertIn("export TALVEX_SERVICE_ROOT=https://127.0.0.1:%d" % s.port, lines)
            self.assertIn("args+=(-dispatcher https://127.0.0.1:%d/dispatcher/)" % s.port, lines)
            self.assertIn("export TALVEX_CA_FILE=" + s.info["ca_file"], lines)
            s.process.terminate()
            self.assertEqual(s.process.wait(10), 0)
            self.assertFalse(os.path.exists(s.ready_path))
        finally:
            s.stop()

    def test_bad_control_at_start_fails_with_a_message(self):
        result = subprocess.run([sys.executable, os.path.join(HERE, "standin.py"),
                                 "--control", "{\"set\": {\"nope\": 1}}"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("unknown switch nope", result.stderr)


class WireTest(unittest.TestCase):
    def test_encodings(self):
        self.assertEqual(wire.varint(0), b"\x00")
        self.assertEqual(wire.varint(159), b"\x9f\x01")
        self.assertEqual(wire.varint(2 ** 64 - 1), b"\xff" * 9 + b"\x01")
        self.assertEqual(wire.name("ab"), b"\x03ab\x00")
        self.assertEqual(wire.name(""), b"\x01\x00")
        self.assertEqual(wire.Reader(b"\xff" * 9 + b"\x01").varint(), 2 ** 64 - 1)
        for bad in (b"\x80", b"\xff" * 10 + b"\x01", b"\x05ab"):
            with self.assertRaises(wire.Truncated):
                reader = wire.Reader(bad)
                reader.varint()
                reader.name()

    def test_content_hash_forms(self):
        self.assertEqual(wire.file_hash(b"abc"), b"abc" + b"\x00" * 17)
        data = b"x" * 21
        import hashlib
        self.assertEqual(wire.file_hash(data), hashlib.sha1(b"deVuded" + data + b"21").digest())
        self.assertTrue(wire.is_hex40(wire.hex40(wire.file_hash(data))))


if __name__ == "__main__":
    unittest.main()
