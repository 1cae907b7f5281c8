#!/usr/bin/env python3
"""Exercises the stand-in over real sockets, as the C++ client would talk to it.

Run: python3 tools/standin/test_standin.py   (standard library only)
"""

import hashlib
import http.client
import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pictures  # noqa: E402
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

    def control(self, change):
        status, _, body = self.request("POST", "/_control", json.dumps(change), scheme="http")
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


class ControlUnderTrafficTest(StandInTest):
    def test_the_summary_answers_while_requests_are_being_logged(self):
        # A request's log line and the control's summary each take two locks; taken in opposite
        # orders they deadlock the whole stand-in within a few dozen summaries.
        stop = threading.Event()
        failures = []

        def traffic():
            while not stop.is_set():
                try:
                    self.s.request("GET", "/dispatcher/o", scheme="http")
                except OSError as error:
                    failures.append(error)
                    return

        threads = [threading.Thread(target=traffic) for _ in range(4)]
        for thread in threads:
            thread.start()
        try:
            for _ in range(300):
                self.assertIn("requests", self.s.get_json("/_control"))
        finally:
            stop.set()
            for thread in threads:
                thread.join(30)
        self.assertEqual(failures, [])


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


class ProxyTest(StandInTest):
    """The CONNECT front: a tunnel to a port on 127.0.0.1, or the proxy's refusal."""

    def tunnelled(self, target_port=None, credentials=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.s.port, timeout=10, context=self.s.context)
        headers = {}
        if credentials is not None:
            headers["Proxy-Authorization"] = "Basic " + base64.b64encode(credentials.encode()).decode()
        conn.set_tunnel("127.0.0.1", target_port or self.s.port, headers=headers)
        return conn

    def tunnels(self):
        return [line for line in self.s.log_lines() if line.get("method") == "CONNECT"]

    def test_a_tunnel_reaches_the_service(self):
        conn = self.tunnelled()
        try:
            conn.request("GET", "/web/through")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertIn(b"through", resp.read())
        finally:
            conn.close()
        tunnel = self.tunnels()[-1]
        self.assertEqual(tunnel["service"], "proxy")
        self.assertEqual(tunnel["target"], "127.0.0.1:%d" % self.s.port)
        self.assertEqual((tunnel["status"], tunnel["proxy_auth"]), (200, "none"))
        self.assertEqual(self.s.last_log("/web/through")["scheme"], "https")

    def test_refusals_and_credentials(self):
        self.s.control({"set": {"proxy_refuse": 403}})
        with self.assertRaisesRegex(OSError, "403"):
            self.tunnelled().request("GET", "/web/x")
        self.s.control({"set": {"proxy_refuse": 0, "proxy_auth": "ann:pass word"}})
        for credentials, seen in ((None, "none"), ("ann:wrong", "wrong")):
            with self.assertRaisesRegex(OSError, "407"):
                self.tunnelled(credentials=credentials).request("GET", "/web/x")
            self.assertEqual((self.tunnels()[-1]["status"], self.tunnels()[-1]["proxy_auth"]), (407, seen))
        conn = self.tunnelled(credentials="ann:pass word")
        try:
            conn.request("GET", "/web/x")
            self.assertEqual(conn.getresponse().status, 200)
        finally:
            conn.close()
        self.assertEqual(self.tunnels()[-1]["proxy_auth"], "right")
        with open(self.s.info["log_file"], encoding="utf-8") as log:
            self.assertNotIn("pass word", log.read())

    def test_nothing_but_this_machine_is_reached(self):
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as raw:
            raw.sendall(b"CONNECT example.invalid:443 HTTP/1.1\r\nHost: example.invalid:443\r\n\r\n")
            self.assertTrue(raw.recv(100).startswith(b"HTTP/1.1 403 "))
        self.assertEqual(self.tunnels()[-1]["status"], 403)

    def test_an_interim_answer_comes_before_the_answer(self):
        self.s.control({"add_fault": {"prefix": "/web/hinted", "interim": 103, "delay_ms": 200}})
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as raw:
            raw.sendall(b"GET /web/hinted HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                data = raw.recv(65536)
                if not data:
                    break
                answer += data
        self.assertTrue(answer.startswith(b"HTTP/1.1 103 Interim\r\nLink: "), answer[:80])
        self.assertIn(b"\r\n\r\nHTTP/1.1 200 OK\r\n", answer)
        with self.assertRaises(AssertionError):
            self.s.control({"add_fault": {"prefix": "/x", "interim": 101}})


class StatisticsTest(StandInTest):
    def test_counter_url_is_logged_exactly(self):
        target = "/update?p=cloud&t=linux_16080035&i=fail_x:1&v=0&e=a+b@x.test&add=a%20b"
        status, _, body = self.s.request("GET", target, scheme="https")
        self.assertEqual((status, body), (200, b"OK\n"))
        line = self.s.last_log("/update")
        self.assertEqual(line["target"], target)
        self.assertEqual(line["query_keys"], ["p", "t", "i", "v", "e", "add"])
        self.assertEqual(line["counter"], "fail_x:1")
        self.assertNotIn("secret_scrubbed", line)

    def test_a_leaked_token_is_scrubbed_and_flagged(self):
        access, _ = self.s.sign_in()
        self.s.request("GET", "/update?p=cloud&i=req:1&add=" + access)
        line = self.s.last_log("/update")
        self.assertTrue(line["secret_scrubbed"])
        self.assertEqual(line["target"], "/update?p=cloud&i=req:1&add=***")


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

    def test_an_added_access_token_of_any_text_works(self):
        token = "at a&b#c%d+e=f"
        self.s.control({"add_access_token": {"email": "demo@talvex.test", "token": token}})
        self.s.secrets.add(token)
        status, _, _ = self.s.request("POST", "/storage/command" + auth_query(urllib.parse.quote(token, safe="")),
                                      bytes([23]))
        self.assertEqual(status, 200)
        self.assertEqual(self.s.last_log("/storage/command")["account"], "demo@talvex.test")
        with self.assertRaises(AssertionError):
            self.s.control({"add_access_token": {"email": "nobody@talvex.test", "token": "x"}})

    def test_whois_names_the_owner_of_a_token(self):
        s = self.s
        access, refresh = s.sign_in()
        _, second = s.token(grant_type="password", username="2fa@talvex.test", password=PASSWORD)
        for token, email, kind in ((access, "demo@talvex.test", "access"),
                                   (refresh, "demo@talvex.test", "refresh"),
                                   (second["tsa_token"], "2fa@talvex.test", "tsa")):
            found = s.get_json("/_control/whois?token=" + urllib.parse.quote(token, safe=""))
            self.assertEqual(found, {"email": email, "kind": kind})
        status, _, _ = s.request("GET", "/_control/whois?token=rt.unknown", scheme="http")
        self.assertEqual(status, 404)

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

    def test_problem_report_fields_are_recorded(self):
        log = "[INFO] line one\n---\n[ERROR] line two\n"
        message = ("MIME-Version: 1.0\r\nTo: logs@x.example\r\nReply-To: a+b@x.example\r\n"
                   "Date: D\r\nSubject: REPORT a+b@x.example (app_1) [os]\r\n"
                   "Content-Type: multipart/mixed; boundary=\"cloudtalvex\"\r\n\r\n"
                   "--cloudtalvex\r\nContent-type: text/plain; charset=UTF-8\r\n\r\n"
                   "Feedback Email: typed@x.example\r\nAuth Email: a+b@x.example\r\n"
                   "Path to file or folder: \"\"\r\nDate: D1\r\nReport Date: D\r\nMessage:\r\n"
                   "two\nlines | bar\r\n--cloudtalvex\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Transfer-Encoding: base64\r\n"
                   "Content-Disposition: attachment; filename=\"a+b@x.example.log\"\r\n\r\n"
                   + base64.b64encode(log.encode()).decode() + "\r\n\r\n--cloudtalvex--")
        body = "REPORT|V1|a+b@x.example|%s|" % urllib.parse.quote(message, safe="")
        status, _, _ = self.s.request("POST", "/logpost/v1/log/a%2Bb%40x.example", body)
        self.assertEqual(status, 200)
        line = self.s.last_log("/logpost/v1/log/a%2Bb%40x.example")
        self.assertTrue(line["url_email_matches"])
        report = line["report"]
        self.assertEqual((report["feedback_email"], report["auth_email"], report["date"]),
                         ("typed@x.example", "a+b@x.example", "D1"))
        self.assertEqual((report["message"], report["log"]), ("two\nlines | bar", log))
        self.assertEqual(report["subject"], "REPORT a+b@x.example (app_1) [os]")
        with open(line["envelope_file"], "rb") as envelope:
            self.assertEqual(envelope.read(), body.encode())

        logs = ("MIME-Version: 1.0\r\n\r\n--cloudtalvex\r\nContent-type: text/plain; charset=UTF-8\r\n\r\n"
                "Email: a@x.example\r\nReason:Fatal\r\n---------\r\n" + log + "\r\n\r\n--cloudtalvex--")
        status, _, _ = self.s.request(
            "POST", "/logpost/v1/log/a%40x.example", "LOGS|V1|a@x.example|%s|" % urllib.parse.quote(logs, safe=""))
        self.assertEqual(status, 200)
        report = self.s.last_log("/logpost/v1/log/a%40x.example")["report"]
        self.assertEqual((report["email"], report["message"], report["log"]), ("a@x.example", "Fatal", log))

    def test_a_secret_in_the_encoded_log_is_found(self):
        access, _ = self.s.sign_in()
        message = ("MIME-Version: 1.0\r\n\r\n--cloudtalvex\r\nContent-type: text/plain; charset=UTF-8\r\n\r\n"
                   "Feedback Email: \r\nAuth Email: \r\nPath to file or folder: \"\"\r\nDate: D\r\n"
                   "Report Date: D\r\nMessage:\r\nm\r\n--cloudtalvex\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n"
                   + base64.b64encode(("token " + access).encode()).decode() + "\r\n\r\n--cloudtalvex--")
        self.s.request("POST", "/logpost/v1/log/x", "REPORT|V1|x|%s|" % urllib.parse.quote(message, safe=""))
        line = self.s.last_log("/logpost/v1/log/x")
        self.assertTrue(line["secret_in_report"])
        self.assertEqual(line["report"]["log"], "token ***")

    def test_crash_dump_payload(self):
        body = "|V3_STARTDUMPDATA|LINUX|16.08.0035|%s||ENDDUMPDATA|" % base64.b64encode(b"core\0bytes").decode()
        self.assertEqual(self.s.request("POST", "/logpost/v1/log/", body)[0], 200)
        line = self.s.last_log("/logpost/v1/log/")
        self.assertEqual((line["dump_platform"], line["dump_version"], line["dump_bytes"], line["database_bytes"]),
                         ("LINUX", "16.08.0035", 10, 0))
        self.assertEqual(self.s.request("POST", "/logpost/v1/log/", "|V3_STARTDUMPDATA|LINUX|1|x|")[0], 400)



NONE = b"\x00"      # a revision of kind 0, as the upload worker sends it


def op(opcode, *parts):
    return wire.varint(opcode) + b"".join(parts)


def create_folder(path):
    return op(106, NONE, wire.name(path), wire.varint(0))


def file_info(path, data, flags=1, mtime=1700000000):
    return op(103, NONE, wire.name(path), wire.varint(len(data)), wire.varint(mtime),
              wire.varint(0), wire.file_hash(data), wire.varint(flags))


class Cloud:
    """The requests the storage client makes, with one signed-in account."""

    def __init__(self, s, email="demo@talvex.test"):
        self.s = s
        self.token = s.sign_in(email)[0]

    def command(self, payload):
        status, _, body = self.s.request("POST", "/storage/command" + auth_query(self.token),
                                         payload)
        assert status == 200, status
        return body

    def status(self, payload):
        return self.command(payload)[0]

    def hash_info(self, hex40):
        return self.s.request("GET", "/upload/info/" + hex40 + auth_query(self.token))

    def put(self, target, data):
        """PUT that tolerates the stand-in closing the connection halfway."""
        conn = self.s.connection()
        try:
            conn.request("PUT", "/upload/" + target + auth_query(self.token).replace(
                "?", "&" if "?" in target else "?"), body=data)
            resp = conn.getresponse()
            return resp.status, resp.read()
        except (http.client.HTTPException, OSError):
            return None, b""
        finally:
            conn.close()

    def upload(self, data):
        hex40 = wire.hex40(wire.file_hash(data))
        status, _ = self.put(hex40, data)
        assert status == 201, status
        return hex40

    def publish(self, body):
        status, _, answer = self.s.request("POST", "/publish/create" + auth_query(self.token),
                                           body)
        if status != 200:
            return status, None
        reader = wire.Reader(answer)
        full, short = reader.name().decode(), reader.name().decode()
        self.s.secrets.discard(full)
        return status, (full, short)


def read_revision(reader):
    kind = reader.varint()
    assert kind == 1, kind
    return reader.tree_id(), reader.varint()


class StorageTest(StandInTest):
    def test_folders_files_and_their_status_bytes(self):
        cloud = Cloud(self.s)
        tiny = b"twenty bytes or less"
        cases = [
            (create_folder("Screenshots/2024"), 1),          # parent missing
            (create_folder("Screenshots"), 0),
            (create_folder("/Screenshots/"), 4),             # exists
            (create_folder("Screenshots/2024"), 0),
            (file_info("Screenshots/2024/a.txt", tiny), 0),  # content travels in the hash
            (file_info("Screenshots/2024/a.txt", tiny), 4),  # the same file again exists too
            (file_info("Screenshots/2024/a.txt", b"other"), 4),
            (file_info("Screenshots", tiny), 4),              # a folder has the name
            (file_info("Nowhere/a.txt", tiny), 1),
            (file_info("Screenshots/big.bin", b"x" * 21), 2),  # never uploaded
            (create_folder("Screenshots/" + "n" * 256), 8),
            (create_folder("Screenshots/../x"), 10),
            (op(104, NONE, wire.name("Screenshots/2024")), 5),  # a folder, not a file
            (op(105, NONE, wire.name("Screenshots/2024"), NONE, wire.name("Moved"),
                wire.varint(0)), 0),
            (op(104, NONE, wire.name("Moved/a.txt")), 0),
            (op(104, NONE, wire.name("Moved/a.txt")), 1),
            (op(107, NONE, wire.name("Moved"), wire.varint(1)), 0),
            (op(99), 3),                                      # unknown opcode
            (op(106, NONE, b"\x09ab"), 9),                     # truncated name
            (b"\xff" * 11, 9),                                 # overlong opcode varint
        ]
        for payload, expected in cases:
            with self.subTest(payload=payload[:24]):
                self.assertEqual(cloud.status(payload), expected)
        tree = self.s.get_json("/_control/files?email=demo@talvex.test")
        self.assertEqual([f["path"] for f in tree["files"]], ["", "Screenshots"])

    def test_revisions_in_requests_and_replies(self):
        cloud = Cloud(self.s)
        one = b"\x01" + b"T" * 12 + wire.varint(5)
        two = b"\x03" + b"T" * 12 + wire.varint(5) + b"U" * 12 + wire.varint(300)
        first = wire.Reader(cloud.command(op(106, one, wire.name("a"), wire.varint(0))))
        self.assertEqual(first.byte(), 0)
        tree, number = read_revision(first)
        second = wire.Reader(cloud.command(op(106, two, wire.name("b"), wire.varint(0))))
        self.assertEqual(second.byte(), 0)
        self.assertEqual(read_revision(second), (tree, number + 1))
        renamed = wire.Reader(cloud.command(op(105, NONE, wire.name("a"), NONE, wire.name("c"),
                                               wire.varint(0))))
        self.assertEqual(renamed.byte(), 0)
        self.assertEqual(read_revision(renamed), read_revision(renamed))
        self.assertEqual(renamed.remaining(), 0)
        info = wire.Reader(cloud.command(op(122, tree, wire.varint(0))))
        self.assertEqual((info.byte(), info.varint(), info.varint(), info.varint()),
                         (0, number + 2, 0, 0))

    def test_total_size_counts_the_files(self):
        cloud = Cloud(self.s)
        data = os.urandom(5000)
        cloud.upload(data)
        self.assertEqual(cloud.status(file_info("f.bin", data)), 0)
        self.assertEqual(cloud.status(file_info("g.txt", b"12345")), 0)
        self.s.control({"set": {"total_bytes": 123456789}})
        reply = wire.Reader(cloud.command(op(23)))
        self.assertEqual((reply.byte(), reply.varint(), reply.varint(), reply.remaining()),
                         (0, 5005, 123456789, 0))

    def test_auto_rename_answers_the_new_name(self):
        cloud = Cloud(self.s)
        self.assertEqual(cloud.status(file_info("shot.png", b"one")), 0)
        reply = wire.Reader(cloud.command(file_info("shot.png", b"two", flags=5)))
        self.assertEqual(reply.byte(), 0)
        read_revision(reply)
        self.assertEqual(reply.raw(reply.byte()), b"shot (1).png")

    def test_a_cut_answer_is_cut_after_the_service_acted(self):
        cloud = Cloud(self.s)
        self.assertEqual(cloud.status(file_info("cut.png", b"one", flags=5)), 0)
        # Whole exchanges carrying a cut reply: the name without its last three bytes, only the
        # status byte, nothing.
        for cut, check in (({"cut_last": 3}, lambda r: r[:1] == b"\0" and r.endswith(b"\x0bcut (1).")),
                           ({"cut_after": 1}, lambda r: r == b"\0"), ({"cut_last": 1000}, lambda r: r == b"")):
            with self.subTest(cut=cut):
                self.s.control({"add_fault": dict(prefix="/storage/command", times=1, **cut)})
                reply = cloud.command(file_info("cut.png", b"one", flags=5))
                self.assertTrue(check(reply), reply)
                line = self.s.last_log("/storage/command")
                self.assertEqual(line["resp_body"], len(reply))
                self.assertNotIn("dropped", line)
        # Cut on the way: the full length announced, the connection closed after the status byte.
        self.s.control({"add_fault": {"prefix": "/storage/command", "cut_after": 1, "cut_drops": True,
                                      "times": 1}})
        with self.assertRaises(http.client.IncompleteRead) as raised:
            cloud.command(file_info("cut.png", b"one", flags=5))
        self.assertEqual(raised.exception.partial, b"\0")
        self.assertEqual(self.s.last_log("/storage/command")["dropped"], "answer cut by a fault")
        # The service carried out every one of them.
        files = sorted(f["path"] for f in self.s.get_json("/_control/files?email=demo@talvex.test")["files"]
                       if f["type"] == "file")
        self.assertEqual(files, ["cut (1).png", "cut (2).png", "cut (3).png", "cut (4).png", "cut.png"])
        for bad in ({"cut_last": -1}, {"cut_after": True}, {"cut_drops": True},
                    {"cut_last": 1, "cut_after": 1}, {"cut_after": 1, "cut_drops": 1}):
            status, _, _ = self.s.request("POST", "/_control", json.dumps({"add_fault": bad}), scheme="http")
            self.assertEqual(status, 400, bad)

    def test_another_page_in_place_of_the_answer_after_the_service_acted(self):
        cloud = Cloud(self.s)
        self.s.control({"add_fault": {"prefix": "/storage/command", "acted": True, "times": 1,
                                      "body": "<html>Bad gateway</html>"}})
        self.assertEqual(cloud.command(file_info("page.png", b"one")), b"<html>Bad gateway</html>")
        self.assertTrue(self.s.last_log("/storage/command")["acted"])
        files = [f["path"] for f in self.s.get_json("/_control/files?email=demo@talvex.test")["files"]
                 if f["type"] == "file"]
        self.assertEqual(files, ["page.png"])
        status, _, _ = self.s.request("POST", "/_control", json.dumps({"add_fault": {"acted": True}}),
                                      scheme="http")
        self.assertEqual(status, 400)

    def test_the_same_file_again_exists_without_renaming_and_is_a_new_file_with_it(self):
        cloud = Cloud(self.s)
        self.assertEqual(cloud.status(file_info("same.png", b"one")), 0)
        self.assertEqual(cloud.status(file_info("same.png", b"one")), 4)
        self.assertEqual(cloud.status(file_info("same.png", b"two")), 4)
        reply = wire.Reader(cloud.command(file_info("same.png", b"one", flags=5)))
        self.assertEqual(reply.byte(), 0)
        read_revision(reply)
        self.assertEqual(reply.raw(reply.byte()), b"same (1).png")
        tree = self.s.get_json("/_control/files?email=demo@talvex.test")
        files = [f["path"] for f in tree["files"] if f["type"] == "file"]
        self.assertEqual(sorted(files), ["same (1).png", "same.png"])

    def test_forbidden_without_a_valid_token(self):
        cloud = Cloud(self.s)
        for query in ("", "?client_id=%s&token=nope" % CLIENT_ID,
                      "?client_id=other&token=" + cloud.token):
            self.assertEqual(self.s.request("POST", "/storage/command" + query, op(23))[0], 403)
        self.assertEqual(cloud.status(op(23)), 0)
        self.s.control({"expire_access_tokens": True})
        status, _, _ = self.s.request("POST", "/storage/command" + auth_query(cloud.token),
                                      op(23))
        self.assertEqual(status, 403)
        self.assertEqual(self.s.last_log("/storage/command")["auth"], "unknown token")


class UploadTest(StandInTest):
    def test_whole_upload_then_already_exists_then_publish_and_fetch(self):
        cloud = Cloud(self.s)
        data = pictures_png()
        hex40 = wire.hex40(wire.file_hash(data))
        status, headers, _ = cloud.hash_info(hex40)
        self.assertEqual((status, headers["X-UPLOAD-LIMIT"]), (404, str(1 << 30)))
        self.assertEqual(cloud.put(hex40, data)[0], 201)
        put_line = self.s.last_log("/upload/" + hex40)
        self.assertEqual((put_line["req_body"], put_line["verified"]), (len(data), True))
        status, _, body = cloud.hash_info(hex40)
        self.assertEqual(status, 200)
        self.assertNotIn(b"part_size:", body)
        self.assertEqual(cloud.status(create_folder("Screenshots")), 0)
        self.assertEqual(cloud.status(file_info("Screenshots/img 1.png", data)), 0)
        status, ids = cloud.publish("file=img%201.png&folder=/Screenshots&shortlink=1")
        self.assertEqual(status, 200)
        for base in ("/s/", "/public/"):
            status, headers, body = self.s.request("GET", base + urllib.parse.quote(ids[1]))
            self.assertEqual((status, headers["Content-Type"], body), (200, "image/png", data))
        self.assertEqual(self.s.request("GET", "/public/" + ids[0])[2], data)
        # Publishing again gives the same link and does not count against the limit.
        self.assertEqual(cloud.publish("file=img%201.png&folder=/Screenshots&shortlink=1")[1],
                         ids)

    def test_dropped_put_resumes_with_only_the_rest(self):
        cloud = Cloud(self.s)
        data = os.urandom(300000)
        hex40 = wire.hex40(wire.file_hash(data))
        self.s.control({"add_fault": {"prefix": "/upload/", "method": "PUT",
                                      "drop_after": 100000, "times": 1}})
        self.assertIsNone(cloud.put(hex40, data)[0])
        self.assertEqual(self.s.last_log("/upload/" + hex40)["kept"], 100000)
        status, _, body = cloud.hash_info(hex40)
        self.assertEqual(status, 200)
        lines = body.decode().split("\r\n")
        self.assertIn("url:https://127.0.0.1:%d/upload/resume" % self.s.port, lines)
        self.assertIn("part_size:100000", lines)
        self.assertEqual(cloud.put("resume/%s?from=100000" % hex40, data[100000:])[0], 201)
        line = self.s.last_log("/upload/resume/" + hex40)
        self.assertEqual((line["req_body"], line["size"], line["verified"]),
                         (200000, 300000, True))
        self.assertEqual(cloud.status(file_info("r.bin", data)), 0)

    def test_wrong_content_limit_and_bad_resume_are_refused(self):
        cloud = Cloud(self.s)
        data = os.urandom(1000)
        wrong = wire.hex40(wire.file_hash(data + b"!"))
        self.assertEqual(cloud.put(wrong, data)[0], 400)
        self.assertEqual(cloud.hash_info(wrong)[0], 404)          # nothing kept
        self.assertEqual(cloud.put("resume/%s?from=10" % wrong, data)[0], 409)
        self.assertEqual(cloud.put("not-a-hash", data)[0], 400)
        self.s.control({"set": {"upload_limit": 999}})
        hex40 = wire.hex40(wire.file_hash(data))
        self.assertEqual(cloud.hash_info(hex40)[1]["X-UPLOAD-LIMIT"], "999")
        self.assertEqual(cloud.put(hex40, data)[0], 413)

    def test_early_refusal_of_a_large_put_reaches_the_client(self):
        # The body is left unread; the answer must still arrive intact, not as a reset.
        data = os.urandom(8 << 20)
        status, _, body = self.s.request(
            "PUT", "/upload/" + wire.hex40(wire.file_hash(data)) + auth_query("at.nope"), data)
        self.assertEqual((status, body), (403, b"forbidden\n"))

    def test_stalled_put_is_closed_after_the_stall(self):
        cloud = Cloud(self.s)
        self.s.control({"add_fault": {"prefix": "/upload/", "method": "PUT", "stall_ms": 200}})
        started = time.monotonic()
        self.assertIsNone(cloud.put(wire.hex40(wire.file_hash(b"y" * 100)), b"y" * 100)[0])
        self.assertGreaterEqual(time.monotonic() - started, 0.19)

    def test_download_with_range_and_etag(self):
        cloud = Cloud(self.s)
        data = os.urandom(4000)
        cloud.upload(data)
        self.assertEqual(cloud.status(file_info("d/x y.bin", data)), 1)
        self.assertEqual(cloud.status(create_folder("d")), 0)
        self.assertEqual(cloud.status(file_info("d/x y.bin", data)), 0)
        path = "/download/d/x%20y.bin" + auth_query(cloud.token)
        status, headers, body = self.s.request("GET", path)
        self.assertEqual((status, body, headers["ETag"]),
                         (200, data, wire.hex40(wire.content_hash(data))))
        status, headers, body = self.s.request("GET", path, headers={"Range": "bytes=100-199"})
        self.assertEqual((status, body, headers["Content-Range"]),
                         (206, data[100:200], "bytes 100-199/4000"))
        line = self.s.last_log("/download/d/x%20y.bin")
        self.assertEqual((line["range"], line["served_range"]), ("bytes=100-199", [100, 199]))
        self.assertEqual(self.s.request("GET", "/download/d/none" + auth_query(cloud.token))[0],
                         404)
        self.s.control({"set": {"etag": "quoted"}})
        headers = self.s.request("GET", path)[1]
        self.assertEqual(headers["ETag"], '"%s"' % wire.hex40(wire.content_hash(data)))

    def test_snapshot_filler_and_numbered_mount_points(self):
        cloud = Cloud(self.s)
        snapshot = op(117, wire.name("/"), wire.varint(4294967295), wire.varint(65), b"\x00")
        plain = cloud.command(snapshot)
        self.s.control({"set": {"snapshot_filler": 3, "mount_point": "m", "mount_point_count": 2}})
        body = cloud.command(snapshot)
        self.assertEqual(body[0], 0)
        self.assertEqual(len(body) - len(plain), 3 * (1 + 2 + 1 + 200 + 3 + 20) +
                         (1 + 2 + 1 + 6 + 2) + 2 + 2 * (1 + 2 + 1 + 2 + 1 + 12 + 2))
        for name in (b"m0", b"m1", b"filler", b"00000002" + b"x" * 192):
            self.assertIn(name, body)


class PublishTest(StandInTest):
    def test_body_forms_limit_and_link_ids(self):
        cloud = Cloud(self.s)
        self.s.control({"mkdir": {"email": "demo@talvex.test", "path": "x/y"},
                        "set": {"link_limit": 3, "link_id_style": "slash"}})
        self.assertEqual(cloud.status(file_info("x/y/z.png", b"zzz")), 0)
        self.assertEqual(cloud.status(file_info("a.png", b"aaa")), 0)
        status, ids = cloud.publish("file=z.png&folder=/x/y&shortlink=1")
        self.assertEqual(status, 200)
        self.assertIn("/", ids[1])
        self.assertEqual(self.s.request("GET", "/s/" + ids[1])[2], b"zzz")
        self.assertEqual(cloud.publish("file=a.png&shortlink=1")[0], 200)
        status, folder_ids = cloud.publish("folder=/x/y&shortlink=1")
        self.assertEqual(status, 200)
        self.assertIn(b"z.png", self.s.request("GET", "/s/" + folder_ids[1])[2])
        self.assertEqual(cloud.publish("file=none.png&shortlink=1")[0], 404)
        self.s.control({"put_file": {"email": "demo@talvex.test", "path": "b.png", "text": "b"}})
        self.assertEqual(cloud.publish("file=b.png&shortlink=1")[0], 429)
        self.assertTrue(self.s.last_log("/publish/create")["link_limit"])
        self.assertEqual(self.s.request("GET", "/s/unknown")[0], 404)

    def test_special_link_ids_survive_path_encoding(self):
        cloud = Cloud(self.s)
        self.s.control({"set": {"link_id_style": "special"}})
        self.assertEqual(cloud.status(file_info("a.png", b"aaa")), 0)
        _, ids = cloud.publish("file=a.png&shortlink=1")
        self.assertIn(" ", ids[1])
        encoded = urllib.parse.quote(ids[1], safe="/-._~")
        self.assertEqual(self.s.request("GET", "/s/" + encoded)[2], b"aaa")


def pictures_png():
    return pictures.avatar("someone@talvex.test", 64)


class FaultTest(StandInTest):
    def test_status_for_a_prefix_with_skip_and_times(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/", "status": 503, "skip": 1,
                                      "times": 2}})
        statuses = [self.s.request("GET", "/dispatcher/o")[0] for _ in range(4)]
        self.assertEqual(statuses, [200, 503, 503, 200])
        self.assertEqual(self.s.last_log("/dispatcher/o")["status"], 200)

    def test_every_status_keeps_the_connection_usable(self):
        conn = self.s.connection()
        try:
            for status in (200, 201, 204, 206, 250, 403, 404, 429, 451, 500, 502):
                self.s.control({"faults": [{"prefix": "/x", "status": status}]})
                conn.request("GET", "/x")
                resp = conn.getresponse()
                body = resp.read()
                self.assertEqual(resp.status, status)
                self.assertEqual(body == b"", status == 204)
                conn.request("GET", "/dispatcher/o")      # the same connection again
                self.assertEqual(conn.getresponse().read()[-2:], b"\r\n")
        finally:
            conn.close()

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

    def test_an_outage_holds_what_comes_during_it_and_answers_it_when_it_ends(self):
        self.s.control({"add_fault": {"prefix": "/update", "until_ms": 1500}})
        started = time.monotonic()
        during = self.s.request("GET", "/update?p=cloud")
        self.assertEqual(during[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 1.45)
        # Once it is over, nothing is held for another outage's length.
        after = time.monotonic()
        self.assertEqual(self.s.request("GET", "/update?p=cloud")[0], 200)
        self.assertLess(time.monotonic() - after, 1.5)
        with self.assertRaises(AssertionError):
            self.s.control({"add_fault": {"prefix": "/update", "until_ms": -1}})

    def unanswered(self, path, body, logged):
        """Sends a request the stand-in keeps unanswered: its log lines once `logged` matches one,
        after checking that no answer comes; the connection is closed on return."""
        conn = self.s.connection(timeout=30)
        try:
            conn.request("POST", path, body=body)
            lines = self.s.wait_log(logged)
            conn.sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                conn.getresponse()
            return lines
        finally:
            conn.close()

    def test_hold_takes_the_body_logs_it_and_answers_nothing_until_the_client_goes(self):
        self.s.control({"add_fault": {"prefix": "/logpost/", "hold": True, "times": 1}})
        held = self.unanswered("/logpost/v1/log/a", b"z" * 5000,
                               lambda line: line.get("held") and line.get("path") == "/logpost/v1/log/a")
        self.assertEqual(len(held), 1)
        self.assertEqual(held[0]["req_body"], 5000)
        gone = self.s.wait_log(lambda line: line.get("path") == "/logpost/v1/log/a" and "dropped" in line)
        self.assertEqual(gone[0]["dropped"], "held by a fault")

    def test_an_answer_held_after_the_service_acted_never_comes(self):
        cloud = Cloud(self.s)
        self.s.control({"add_fault": {"prefix": "/storage/command", "answer_held": True, "times": 1}})
        made = self.unanswered("/storage/command" + auth_query(cloud.token), create_folder("Acted"),
                               lambda line: line.get("answer_held") and line.get("item") == "Acted")
        self.assertEqual(made[0]["status_byte"], 0)
        gone = self.s.wait_log(lambda line: line.get("dropped") == "answer held by a fault")
        self.assertEqual(len(gone), 1)
        # The folder was made although its answer never came.
        self.assertEqual(cloud.status(create_folder("Acted")), 4)

    def test_late_answer_is_made_at_once_and_sent_later(self):
        s = self.s
        access, refresh = s.sign_in()
        s.control({"add_fault": {"prefix": "/cgi-bin/oauth2", "late_ms": 1500, "times": 1}})
        conn = s.connection(timeout=30)
        try:
            started = time.monotonic()
            conn.request("POST", "/cgi-bin/oauth2", body="access_token=%s&page=x" % access)
            made = s.wait_log(lambda line: line.get("path") == "/cgi-bin/oauth2" and "status" in line)
            self.assertEqual(made[0]["status"], 302)
            # Revoked while the answer is on its way: the answer made before still comes.
            self.assertEqual(s.request("GET", "/oauth/revoke?refresh_token=" + refresh)[0], 200)
            resp = conn.getresponse()
            self.assertEqual(resp.status, 302)
            self.assertIn("/web/signin?ticket=", resp.getheader("Location"))
            self.assertGreaterEqual(time.monotonic() - started, 1.4)
        finally:
            conn.close()
        status, _, _ = s.request("POST", "/_control", json.dumps({"add_fault": {"late_ms": -1}}), scheme="http")
        self.assertEqual(status, 400)

    def test_answer_dropped_after_n_bytes(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/", "drop_after": 5, "times": 1}})
        with self.assertRaises(http.client.IncompleteRead):
            self.s.request("GET", "/dispatcher/o")
        self.assertIn("dropped", self.s.last_log("/dispatcher/o"))
        self.assertEqual(self.s.request("GET", "/dispatcher/o")[0], 200)

    def test_reused_matches_only_later_requests_of_a_connection_and_reset_answers_nothing(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/", "reused": True, "reset": True,
                                      "times": 1}})
        conn = self.s.connection()
        try:
            conn.request("GET", "/dispatcher/o")       # the first on its connection: served
            first = conn.getresponse()
            first.read()
            self.assertEqual(first.status, 200)
            conn.request("GET", "/dispatcher/m")
            with self.assertRaises((ConnectionError, http.client.RemoteDisconnected)):
                conn.getresponse().read()
        finally:
            conn.close()
        self.assertEqual(self.s.last_log("/dispatcher/m")["conn_req"], 2)
        self.assertIn("reset", self.s.last_log("/dispatcher/m")["fault"])
        self.assertEqual(self.s.request("GET", "/dispatcher/m")[0], 200)

    def test_duplicate_leaves_a_stale_copy_behind_the_answer(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/o", "duplicate": True, "times": 1}})
        conn = self.s.connection()
        try:
            conn.request("GET", "/dispatcher/o")
            first = conn.getresponse().read()
            conn.request("GET", "/dispatcher/m")
            stale = conn.getresponse()               # the copy, read as the next answer
            self.assertEqual(stale.reason, "Copy")
            self.assertEqual(stale.read(), first)
        finally:
            conn.close()

    def test_idle_close_status_answers_the_idle_connection_before_closing_it(self):
        self.s.control({"link": {"idle_close_s": 0.3, "idle_close_status": 408}})
        conn = self.s.connection()
        try:
            conn.request("GET", "/dispatcher/o")
            self.assertEqual(conn.getresponse().read()[-2:], b"\r\n")
            self.s.wait_log(lambda line: line.get("idle_answer") == 408)
            conn.request("GET", "/dispatcher/m")     # "answered" by what the idle close left
            stale = conn.getresponse()
            self.assertEqual(stale.status, 408)
            self.assertEqual(stale.getheader("Connection"), "close")
        finally:
            conn.close()
        self.assertEqual(self.s.log_lines()[-1].get("idle_answer"), 408)

    def test_the_expect_header_is_logged(self):
        status, _, _ = self.s.request("POST", "/logpost/v1/log/a", body=b"x",
                                      headers={"Expect": "100-continue"})
        self.assertEqual(self.s.last_log("/logpost/v1/log/a")["expect"], "100-continue")
        self.s.request("POST", "/logpost/v1/log/b", body=b"x")
        self.assertNotIn("expect", self.s.last_log("/logpost/v1/log/b"))

    def test_bad_control_objects_are_refused_clearly(self):
        for change in ({"set": {"no_such_switch": 1}}, {"add_fault": {"prefix": "/"}},
                     {"set": {"rate_limit": -1}}, {"unknown": 1}, {"add_account": {}},
                     {"add_fault": {"reset": 1}}, {"add_fault": {"status": 500, "reused": "yes"}},
                     {"mkdir": {"email": "nobody@x.example", "path": "a"}}, ["not an object"]):
            status, _, body = self.s.request("POST", "/_control", json.dumps(change), scheme="http")
            self.assertEqual(status, 400, change)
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
        self.assertEqual(wire.file_hash(data), hashlib.sha1(b"deVuded" + data + b"21").digest())
        self.assertTrue(wire.is_hex40(wire.hex40(wire.file_hash(data))))


class SlowAnswerTest(StandInTest):
    def test_trickled_answer_arrives_whole_and_slowly(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/o", "trickle_ms": 20}})
        conn = self.s.connection()
        try:
            conn.request("GET", "/dispatcher/o")
            resp = conn.getresponse()
            first = resp.read(1)
            started = time.monotonic()
            rest = resp.read()
        finally:
            conn.close()
        self.assertTrue((first + rest).endswith(b"\r\n"))
        # At least one pause per byte still to come (generously fewer than all of them).
        self.assertGreater(time.monotonic() - started, 0.01 * (len(rest) - 1))
        self.assertEqual(self.s.last_log("/dispatcher/o")["slow_answer"], "trickle")

    def test_endless_answer_goes_on_past_any_cap(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/u", "body": "junk", "endless": True}})
        conn = self.s.connection()
        try:
            conn.request("GET", "/dispatcher/u")
            resp = conn.getresponse()
            self.assertIsNone(resp.getheader("Content-Length"))
            self.assertEqual(resp.read(4), b"junk")
            self.assertEqual(len(resp.read(1 << 20)), 1 << 20)
            # With trickle_ms as well, the filler drips: five bytes take five pauses (generously
            # fewer).
            self.s.control({"add_fault": {"prefix": "/dispatcher/w", "body": "junk", "endless": True,
                                          "trickle_ms": 50}})
            drip = self.s.connection()
            drip.request("GET", "/dispatcher/w")
            dripping = drip.getresponse()
            self.assertEqual(dripping.read(4), b"junk")
            started = time.monotonic()
            self.assertEqual(dripping.read(5), b"xxxxx")
            self.assertGreater(time.monotonic() - started, 0.1)
            drip.close()
        finally:
            conn.close()

    def test_headers_that_trickle_never_end(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/h", "head_trickle_ms": 50, "times": 1}})
        sock = socket.create_connection(("127.0.0.1", self.s.port), timeout=30)
        try:
            sock.sendall(b"GET /dispatcher/h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            started = time.monotonic()
            while got.count(b"\r\n") < 4:
                got += sock.recv(100)
        finally:
            sock.close()
        self.assertRegex(got, rb"^HTTP/1\.1 \d{3} Slow\r\n")  # the service's own status
        self.assertNotIn(b"\r\n\r\n", got)
        # Three header lines take three pauses (generously fewer).
        self.assertGreater(time.monotonic() - started, 0.1)
        self.assertEqual(self.s.last_log("/dispatcher/h")["slow_answer"], "headers")

    def test_an_answer_at_a_steady_rate_takes_its_time_and_comes_whole(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/o", "filler_bytes": 2000, "rate_bps": 4000}})
        conn = self.s.connection()
        try:
            conn.request("GET", "/dispatcher/o")
            resp = conn.getresponse()
            self.assertEqual(resp.getheader("Content-Length"), "2000")
            started = time.monotonic()
            body = resp.read()
        finally:
            conn.close()
        self.assertEqual(body, b"x" * 2000)
        # Half a second at the rate; the first piece goes at once (generously less).
        self.assertGreater(time.monotonic() - started, 0.3)
        self.assertEqual(self.s.last_log("/dispatcher/o")["slow_answer"], "rate")

    def test_an_endless_answer_at_a_steady_rate_keeps_that_rate(self):
        self.s.control({"add_fault": {"prefix": "/dispatcher/o", "body": "junk", "endless": True,
                                      "rate_bps": 2000}})
        conn = self.s.connection()
        try:
            conn.request("GET", "/dispatcher/o")
            resp = conn.getresponse()
            self.assertIsNone(resp.getheader("Content-Length"))
            self.assertEqual(resp.read(4), b"junk")
            started = time.monotonic()
            self.assertEqual(resp.read(1000), b"x" * 1000)
            # Half a second at the rate, the first piece at once (generously less); nowhere
            # near the speed of a plain endless answer.
            self.assertGreater(time.monotonic() - started, 0.3)
        finally:
            conn.close()

    def test_bad_slow_actions_are_refused(self):
        for rule in ({"trickle_ms": 0}, {"trickle_ms": "5"}, {"endless": 1}, {"rate_bps": 5},
                     {"rate_bps": "100"}, {"filler_bytes": -1}):
            status, _, _ = self.s.request("POST", "/_control", json.dumps({"add_fault": rule}), scheme="http")
            self.assertEqual(status, 400, rule)


class KeptStateTest(unittest.TestCase):
    """--keep-state: a restarted stand-in still knows the tokens, files and links."""

    def test_tokens_files_and_links_survive_a_restart_and_only_with_the_file(self):
        folder = tempfile.mkdtemp(prefix="standin-kept-")
        self.addCleanup(shutil.rmtree, folder, True)
        kept = os.path.join(folder, "state.json")
        first = StandIn("--keep-state", kept)
        try:
            cloud = Cloud(first)
            refresh = first.sign_in()[1]
            data = pictures_png()
            cloud.upload(data)
            self.assertEqual(cloud.status(create_folder("Screenshots")), 0)
            self.assertEqual(cloud.status(file_info("Screenshots/kept.png", data)), 0)
            _, ids = cloud.publish("file=kept.png&folder=/Screenshots&shortlink=1")
        finally:
            first.stop()
        self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)

        again = StandIn("--keep-state", kept)
        try:
            status, answer = again.token(grant_type="refresh_token", refresh_token=refresh)
            self.assertIn("access_token", answer or {})
            self.assertEqual(again.request("GET", "/s/" + urllib.parse.quote(ids[1]))[2], data)
            # The access token of the last run still opens the same folder.
            cloud.s = again
            self.assertEqual(cloud.hash_info(wire.hex40(wire.file_hash(data)))[0], 200)
        finally:
            again.stop()

        forgetful = StandIn()
        try:
            answer = forgetful.token(grant_type="refresh_token", refresh_token=refresh)[1]
            self.assertNotIn("access_token", answer or {})
        finally:
            forgetful.stop()


class ReportFilesTest(unittest.TestCase):
    """A stand-in started again on the same state folder (as `make run` does) numbers its report
    and dump files on from those of the earlier runs and writes over none of them."""

    def test_numbers_go_on_from_the_files_already_there(self):
        folder = tempfile.mkdtemp(prefix="standin-reports-")
        self.addCleanup(shutil.rmtree, folder, True)
        state = os.path.join(folder, "state")
        message = "MIME-Version: 1.0\r\nSubject: REPORT %s\r\n\r\n"
        dump = "|V3_STARTDUMPDATA|LINUX|1|%s||ENDDUMPDATA|"

        def send_report(standin, text):
            body = "REPORT|V1|x|%s|" % urllib.parse.quote(message % text, safe="")
            self.assertEqual(standin.request("POST", "/logpost/v1/log/x", body)[0], 200)
            return standin.last_log("/logpost/v1/log/x")["report_file"]

        def send_dump(standin, data):
            body = dump % base64.b64encode(data).decode()
            self.assertEqual(standin.request("POST", "/logpost/v1/log/", body)[0], 200)
            return standin.last_log("/logpost/v1/log/")["dump_file"]

        runs = []
        for run in ("first", "second", "third"):
            standin = StandIn("--state-dir", state)
            try:
                runs.append((run, send_report(standin, run), send_dump(standin, run.encode())))
            finally:
                standin.stop()
        names = [os.path.basename(path) for _, report, dump_file in runs for path in (report, dump_file)]
        self.assertEqual(names, ["report-0001.eml", "dump-0002.core", "report-0003.eml", "dump-0004.core",
                                 "report-0005.eml", "dump-0006.core"])
        # Every run's files are still there with their own content.
        for run, report, dump_file in runs:
            with open(report, encoding="utf-8", newline="") as saved:
                self.assertEqual(saved.read(), message % run)
            with open(dump_file, "rb") as saved:
                self.assertEqual(saved.read(), run.encode())


class LinkTest(unittest.TestCase):
    """--latency-ms, --idle-close and --bandwidth: a distant service, and the connections and
    TLS handshakes it saw. Times are checked only from below: a loaded machine is slower,
    never faster, than the link it simulates."""

    def start(self, *args):
        s = StandIn(*args)
        self.addCleanup(s.stop)
        return s

    @staticmethod
    def service_lines(s):
        return [line for line in s.log_lines() if not line.get("path", "").startswith("/_control")]

    def tls_socket(self, s, session=None):
        raw = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        return s.context.wrap_socket(raw, server_hostname="127.0.0.1", session=session)

    @staticmethod
    def exchange(sock, path):
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
        answer = sock.makefile("rb")
        status = answer.readline()
        length = 0
        while True:
            line = answer.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        answer.read(length)
        answer.close()
        return status

    def test_each_request_names_its_connection_and_each_connection_its_handshake(self):
        s = self.start()
        first = self.tls_socket(s)
        self.assertIn(b" 200 ", self.exchange(first, "/web/help"))
        self.assertIn(b" 200 ", self.exchange(first, "/web/help"))
        session = first.session
        first.close()
        second = self.tls_socket(s, session=session)
        self.assertIn(b" 200 ", self.exchange(second, "/web/help"))
        second.close()
        plain = s.connection("http")
        plain.request("GET", "/web/help")
        plain.getresponse().read()
        plain.close()

        lines = self.service_lines(s)
        self.assertEqual([(l["conn_req"], l.get("tls")) for l in lines],
                         [(1, "full"), (2, None), (1, "resumed"), (1, None)])
        self.assertEqual(len({l["conn"] for l in lines}), 3)
        self.assertEqual(lines[0]["conn"], lines[1]["conn"])
        link = s.get_json("/_control")["link"]
        self.assertEqual(link["tls_handshakes"], 2)
        self.assertEqual(link["tls_resumed"], 1)
        # Three service connections, and the control requests' own.
        self.assertGreaterEqual(link["connections"], 4)

    def test_latency_holds_connections_handshakes_and_answers_for_their_round_trips(self):
        s = self.start("--latency-ms", "150")
        started = time.monotonic()
        sock = self.tls_socket(s)
        self.assertIn(b" 200 ", self.exchange(sock, "/web/help"))
        cold = time.monotonic() - started
        started = time.monotonic()
        self.assertIn(b" 200 ", self.exchange(sock, "/web/help"))
        warm = time.monotonic() - started
        sock.close()
        # connection + TLS 1.3 + answer; then the answer alone
        self.assertGreaterEqual(cold, 0.45)
        self.assertGreaterEqual(warm, 0.15)
        self.assertEqual(s.get_json("/_control")["link"]["latency_ms"], 150)

    def test_a_connection_idle_past_the_limit_is_closed_and_counted(self):
        s = self.start("--idle-close", "0.3")
        sock = self.tls_socket(s)
        self.assertIn(b" 200 ", self.exchange(sock, "/web/help"))
        sock.settimeout(20)
        self.assertEqual(sock.recv(1), b"")  # the stand-in's end of the connection
        sock.close()
        self.assertGreaterEqual(s.get_json("/_control")["link"]["idle_closed"], 1)
        # A connection that never carries a request is closed as well.
        silent = socket.create_connection(("127.0.0.1", s.port), timeout=20)
        self.assertEqual(silent.recv(1), b"")
        silent.close()
        # Busy connections stay: requests closer together than the limit share one.
        sock = self.tls_socket(s)
        for _ in range(3):
            self.assertIn(b" 200 ", self.exchange(sock, "/web/help"))
        sock.close()
        lines = self.service_lines(s)
        self.assertEqual([l["conn_req"] for l in lines], [1, 1, 2, 3])

    def test_the_bandwidth_limits_bodies_both_ways(self):
        s = self.start("--bandwidth", "100000")
        s.control({"add_fault": {"prefix": "/web/big", "body": "x" * 50000}})
        started = time.monotonic()
        status, _, body = s.request("PUT", "/_control/sink", b"y" * 50000)
        self.assertEqual((status, json.loads(body)["received"]), (200, 50000))
        self.assertGreaterEqual(time.monotonic() - started, 0.45)
        started = time.monotonic()
        status, _, body = s.request("GET", "/web/big")
        self.assertEqual((status, len(body)), (200, 50000))
        self.assertGreaterEqual(time.monotonic() - started, 0.45)

    def test_the_link_can_be_changed_at_run_time_and_bad_settings_are_refused(self):
        s = self.start()
        link = s.control({"link": {"latency_ms": 5, "idle_close_s": 2.5, "bandwidth": 1000000}})["link"]
        self.assertEqual((link["latency_ms"], link["idle_close_s"], link["bandwidth"]), (5, 2.5, 1000000))
        for bad in ({"latency": 5}, {"latency_ms": -1}, {"bandwidth": "fast"}, [5]):
            status, _, _ = s.request("POST", "/_control", json.dumps({"link": bad}), scheme="http")
            self.assertEqual(status, 400, bad)
        with self.assertRaises(RuntimeError):
            StandIn("--control", json.dumps({"link": {"idle_close_s": True}}))


if __name__ == "__main__":
    unittest.main()
