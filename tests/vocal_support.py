"""Test infrastructure for `control.vocal` (and for anything that drives it,
such as the line-patrol case): local web services, a paced microphone, an MP3
fixture and the environment of a child process that imports vocal.

Everything listens on 127.0.0.1 only and stops with its fixture.

Services (each runs in a daemon thread; `.requests` records every request as
a `Seen(method, path, query, headers, body)`; use them as context managers or
call `.close()`):

- `SpeechService(tls=None)`: the speech service's public REST protocol:
  an OAuth client-credentials token (POST form on `.token_url`), recognition
  (JSON POST with base64 audio on `.asr_url`) and synthesis (form POST on
  `.tts_url`). Credentials are `.app_id`, `.api_key`, `.secret_key`.
  Steer it with `.expires_in` (token lifetime, s), `.clock` (its time), `.asr_answers` (a list of
  dicts served in turn, the last one repeated; default: success with
  `.text`), `.tts_audio` (bytes served as audio/mp3) or `.tts_refusal`
  (a dict served as a JSON refusal). `.tokens_issued` counts tokens;
  `.audio` holds the decoded audio of every recognition request.
- `DuiService(tls)`: GET "/runtime/v1/synthesize" answers `.body` with
  `.status` (default 200); `.host` is "127.0.0.1:PORT". The default body is
  not real audio: for anything that plays it, serve the bytes of `make_mp3`.
- `ChatService(tls=None)`: GET "/api.php" answers `.answer` (a dict sent as
  JSON, or bytes sent as they are); `.url` is "http://127.0.0.1:PORT".
- `RedirectService(tls, location)`: answers every request with 307 and the
  given Location.
- Any service: `.delay` (s) holds every answer back, to test time-outs;
  `.forced = (status, content_type, body)` answers every request with that
  (no Content-Type when content_type is None); `.headers` go with every
  answer.
- `Trickle(tls=None, head=None)`: not a web service: answers every
  connection with one byte of a never-ending header every `interval` s, for
  `seconds` s; with `head` (bytes: a status line and headers), sends it
  whole, then trickles a body of blanks the same way. `.connections` counts
  connections, `.sent` the bytes trickled on each. `BODY_HEAD`: a head
  for it, of a 200 JSON answer 100000 bytes long.
- `Raw(answer, tls=None)`: answers every connection with the bytes
  `answer(request)` and closes it, `request` being the bytes of the request
  (head and body): for answers no web server sends. `.requests` holds them.
- `Flood(tls=None, length=None, encoding=None, prefix=b"", block=...)`:
  answers every request 200 with a body that never ends, sent as fast as
  the client reads (a Content-Length of `length` when given): `prefix`,
  then `block` again and again, under the Content-Encoding `encoding`;
  `.sent` counts its bytes.
- `Proxy(forward=False)`: an HTTP proxy (`.url`). It trickles its answer to
  every request, CONNECT included, as Trickle does; with forward=True it
  carries each request (a CONNECT tunnel, or a plain request with its
  absolute URL) to its address on 127.0.0.1 and back. `.lines` holds the
  request lines, `.sent` the bytes trickled on each connection.
  `proxy_env(proxy)`: the environment variables that send requests through it.
- `SILENT_DNS`: code for run_vocal's `first` that gives the child a name
  server on 127.0.0.1 that never answers, in namespaces of its own (exit
  77 with "no namespace: why" where none can be made).
- `TestCA(dirpath)`: a throw-away CA and a server certificate for 127.0.0.1
  (openssl). Pass it as `tls=` and point REQUESTS_CA_BUNDLE at `.ca_file`
  (`vocal_env` does that); verification always stays on.

Microphone:

- `Microphone(dirpath, sample=lambda n: 1000)`: an ALSA `file` PCM whose
  capture data come from a FIFO that a feeder thread fills with 48 kHz mono
  16-bit samples in real time, in blocks of 2000 frames (the block size of
  `Vocal.my_record`; one block per FIFO write keeps ALSA's reads whole).
  `sample(n)` gives the sample of frame n. Only a child process whose HOME is
  `.home` (`.env()`, or `vocal_env(mic=...)`) records from it; PyAudio must
  be created while the feeder runs (`start()`, or use it as a context
  manager).

Secrets:

- `secret_paths(obj, secrets)`: where in an object (an error: its args,
  attributes, cause and context, and what they hold, recursively) any of the
  texts `secrets` appears, as a list of paths; [] when nowhere. Standard
  library only, self-contained: `inspect.getsource` gives a child its code.
- `ctrl_c_in(monkeypatch, owner, name, at=1)`: a context manager under
  which call number `at` of `owner.name` takes a real Ctrl-C (a SIGINT that
  the interpreter's own handler raises) as it starts: an interrupt that
  lands in that step every time. Yields the list of calls' arguments.
- `echoes(key)`: the forms in which a web page or a URL may echo a key, by
  name.
- `read_as_latin1(key)`: the forms in which Python's errors and urllib3's
  warnings show a key that a service echoed where http.client reads
  Latin-1 (a status line, a header): its UTF-8 so read, and that as repr()
  and ascii() show it.
- `ctrl_c_at_each_call_after(module, call, *args)`: runs call(*args)
  (through `raised`) again and again,
  run k taking a KeyboardInterrupt (as the handler of a real SIGINT raises
  it) at the k-th call that the code of `module` makes once an error has
  reached one of its frames (the failure): a Ctrl-C that lands at each line
  with a call after the failure. Returns [(where, error)] (the function and
  line of the call, what call raised) for every run that took one.
- `ctrl_c_in_connect_wait(monkeypatch, call, *args)`: runs call(*args)
  (through `unclosed_after`) again and again, run k taking a real Ctrl-C at
  the k-th step of the connect wait (before or after each wait on the
  worker's lock; the worker connects once the wait has timed out once).
  Returns [(where, error, unclosed)] for every run that took one, and the
  last run's (error, unclosed), which took none.
- `ctrl_c_at_hand_over(monkeypatch, call, *args)`: call(*args) through
  `unclosed_after`, a real Ctrl-C coming in as the connecting worker hands
  the socket over (its release of the lock the call waits on), left
  pending for the interpreter's next check; for the stand-in, also one
  raised at each step of its `_new_conn` once the socket came back. Returns
  [(where, error, unclosed)], one per run.
- `unclosed_after(call, *args)`: (what call raised or None, the texts of the
  "unclosed" ResourceWarnings seen in it and in a gc.collect() after).
- `check_ctrl_c_as_answer_closes(monkeypatch, call, args, context, secrets)`:
  a real Ctrl-C as urllib3's answer starts to close ends the call with
  KeyboardInterrupt, the answer closed once, the call's own error of type
  `context` (or None) as its context, and none of `secrets` in it.
- `raised(call, *args)`: the error that call(*args) raises, caught in a frame
  whose locals hold only `call` and `args`: its traceback starts there.
- `frame_secrets(error, secrets)`: where in the locals of the frames of the
  error's traceback, and of every link of its chain, one of the texts
  `secrets` appears (searched as `secret_paths` searches); [] when nowhere.
- `check_header_warnings(records, shown, warns)`: log records as any
  Formatter writes them, and their exception, show none of the texts
  `shown`; urllib3's "Failed to parse headers" warning is among them (once)
  when `warns`, with *** in its message and exception text.

Fixtures: `ca`, a session's TestCA; `guesses`, the sizes of the bodies whose
charset requests guessed (a pass of Python over the whole body each; it
guesses Latin-1 here); `decoded`, the bytes the code under test decoded
(each a list of byte counts: `.decoders` fed to a decoder of
`codecs.getincrementaldecoder`, `.loads` given to `json.loads` as bytes).
Import them into the test module.

Files:

- `gzipped(data)`, `swelling(mib, layers=2)` (zeros gzipped again and
  again), `hollow_gzip_stream()` (an endless gzip stream of empty gzip
  members, as a Flood's prefix and block).
- `make_mp3(path, seconds=1.0, freq=440)`: a tone encoded by Debian's `lame`.
- `make_wav(path, frames, rate=48000, channels=1)`: 16-bit WAV from a list of
  ints (interleaved when channels > 1).

A child process that imports vocal:

- `vocal_env(root, speech=None, dui=None, chat=None, mic=None, ca=None,
  timeout=None, extra=None)`: the environment (child_runner's, with SDL's
  dummy audio driver, the vocal settings pointing at the given services, no
  settings file, HOME of the microphone).
- `vocal_prelude(root)`: code that imports control.vocal with its data root
  moved under `root` (through the platform rule: the working directory form),
  so the import never touches /home/pi; `audio_dir(root)` is the audio
  directory it gets.
- `run_vocal(code, env, root, timeout=60, first="")`: runs first + prelude +
  code in a fresh interpreter; the import points standard error at the null device, so an
  error in `code` is printed to standard output as a traceback and the child
  exits 1. Returns the CompletedProcess (text mode).
- `import_vocal(root)`: the same redirect in the calling process, once; for
  tests that drive vocal in-process (then assign `vocal.audio_path`).

Run as a script, it starts the services and the microphone, runs the command
it is given with their settings in the environment, and stops them::

    /usr/bin/python3 tests/vocal_support.py /usr/bin/python3 examples/speech.py

Example::

    with SpeechService() as speech, Microphone(tmp_path) as mic:
        env = vocal_env(tmp_path, speech=speech, mic=mic)
        res = run_vocal("v = vocal.Vocal(); v.my_record(1, 'speech');"
                        "print(v.stt('speech'))", env, tmp_path)
"""
import base64
import contextlib
import gc
import html
import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import types
import time
import urllib.parse
import warnings
import wave
import zlib
from collections import namedtuple
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import child_runner

Seen = namedtuple("Seen", "method path query headers body")

# ---- certificates ---------------------------------------------------------------


class TestCA:
    """A CA and a certificate for 127.0.0.1 signed by it."""

    __test__ = False

    def __init__(self, dirpath):
        d = str(dirpath)
        os.makedirs(d, exist_ok=True)
        self.ca_file = os.path.join(d, "ca.pem")
        self.cert_file = os.path.join(d, "server.pem")
        self.key_file = os.path.join(d, "server.key")
        ca_key = os.path.join(d, "ca.key")
        csr = os.path.join(d, "server.csr")
        ext = os.path.join(d, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")

        def ossl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True)

        ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out",
             self.ca_file, "-days", "2", "-subj", "/CN=control test CA")
        ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key_file, "-out", csr,
             "-subj", "/CN=127.0.0.1")
        ossl("x509", "-req", "-in", csr, "-CA", self.ca_file, "-CAkey", ca_key,
             "-CAcreateserial", "-out", self.cert_file, "-days", "2", "-extfile", ext)

    def context(self):
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_file, self.key_file)
        return ctx


# ---- services -------------------------------------------------------------------


class Closing:
    """A context manager that closes what it stands for on the way out."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class QuietServer(ThreadingHTTPServer):
    """A threading HTTP server that counts a client hanging up in the middle
    (a reset, a broken pipe) instead of printing socketserver's traceback:
    a client that refuses an answer, or whose pool the garbage collector
    closes, drops a kept-alive connection with bytes unread, and the
    traceback would land among the dots of a passing run."""

    daemon_threads = True
    block_on_close = False  # a held-back answer must not hold up close()
    hangups = 0

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], ConnectionError):
            self.hangups += 1
            return
        super().handle_error(request, client_address)


class Service(Closing):
    """A small HTTP(S) server on 127.0.0.1; subclasses answer in `answer`."""

    def __init__(self, tls=None):
        self.requests = []
        self.delay = 0.0
        self.forced = None
        self.headers = {}
        self.tls = tls
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def handle_one(self, method):
                url = urllib.parse.urlsplit(self.path)
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                seen = Seen(method, url.path, url.query, dict(self.headers), body)
                owner.requests.append(seen)
                if owner.delay:
                    time.sleep(owner.delay)
                status, ctype, data = owner.forced or owner.answer(seen)
                try:
                    self.send_response(status)
                    for k, v in owner.headers.items():
                        self.send_header(k, v)
                    if ctype is not None:
                        self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass

            def do_GET(self):
                self.handle_one("GET")

            def do_POST(self):
                self.handle_one("POST")

        self.server = QuietServer(("127.0.0.1", 0), Handler)
        if tls is not None:
            self.server.socket = tls.context().wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls is not None else "http"
        self.host = "127.0.0.1:%d" % self.port
        self.url = "%s://%s" % (self.scheme, self.host)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,),
                                       daemon=True)
        self.thread.start()

    def answer(self, seen):
        return 404, "text/plain", b"not found"

    @staticmethod
    def json(obj, status=200):
        return status, "application/json", json.dumps(obj, ensure_ascii=False).encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RedirectService(Service):
    """Answers every request with a redirect to `location`."""

    def __init__(self, tls, location):
        super().__init__(tls)
        self.headers = {"Location": location}

    def answer(self, seen):
        return 307, "text/plain", b""


class Trickle(Closing):
    """A server that keeps every client waiting on its answer's header (or,
    after a `head` sent whole, on its body), one byte every `interval`
    seconds, for `seconds` seconds."""

    def __init__(self, tls=None, interval=0.5, seconds=60, head=None):
        import socket
        self.interval, self.seconds, self.head = interval, seconds, head
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.context = tls.context() if tls is not None else None
        self.port = self.sock.getsockname()[1]
        self.host = "127.0.0.1:%d" % self.port
        self.url = "%s://%s" % ("https" if tls is not None else "http", self.host)
        self.connections = 0
        self.sent = []
        self._stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            self.sent.append(0)
            threading.Thread(target=self._serve, args=(conn, len(self.sent) - 1),
                             daemon=True).start()

    def _serve(self, conn, i):
        try:
            if self.context is not None:
                conn = self.context.wrap_socket(conn, server_side=True)
            conn.recv(65536)
            self._trickle(conn, i)
        except OSError:
            pass
        finally:
            conn.close()

    def _trickle(self, conn, i):
        if self.head is None:
            slow = b"HTTP/1.1 200 OK\r\nX-Slow: " + b"a" * 100000
        else:
            conn.sendall(self.head)
            slow = b" " * 100000
        end = time.monotonic() + self.seconds
        for k in range(len(slow)):
            if self._stop.is_set() or time.monotonic() > end:
                break
            conn.sendall(slow[k:k + 1])
            self.sent[i] += 1
            time.sleep(self.interval)

    def close(self):
        self._stop.set()
        self.sock.close()


BODY_HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
             b"Content-Length: 100000\r\n\r\n")


class Raw(Trickle):
    """A server that answers every connection with answer(request), the
    bytes of its request, and closes it."""

    def __init__(self, answer, tls=None):
        self.answer = answer
        self.requests = []
        super().__init__(tls)

    def _serve(self, conn, i):
        try:
            if self.context is not None:
                conn = self.context.wrap_socket(conn, server_side=True)
            request = b""
            while b"\r\n\r\n" not in request:
                data = conn.recv(65536)
                if not data:
                    return
                request += data
            head = request.split(b"\r\n\r\n", 1)[0].lower()
            length = re.search(rb"\r\ncontent-length: *(\d+)", head)
            while length and len(request) < len(head) + 4 + int(length.group(1)):
                data = conn.recv(65536)
                if not data:
                    break
                request += data
            self.requests.append(request)
            conn.sendall(self.answer(request))
        except OSError:
            pass
        finally:
            conn.close()


class Flood(Trickle):
    """A server whose answer's body never ends (or is longer than its
    Content-Length of `length` says, when given): `prefix`, then `block`
    again and again, under the Content-Encoding `encoding` when given."""

    def __init__(self, tls=None, length=None, encoding=None, prefix=b"", block=b"\xff" * 65536):
        self.length, self.encoding, self.prefix, self.block = length, encoding, prefix, block
        super().__init__(tls)

    def _serve(self, conn, i):
        try:
            if self.context is not None:
                conn = self.context.wrap_socket(conn, server_side=True)
            conn.recv(65536)
            head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
            if self.length is not None:
                head += "Content-Length: %d\r\n" % self.length
            if self.encoding is not None:
                head += "Content-Encoding: %s\r\n" % self.encoding
            conn.sendall((head + "Connection: close\r\n\r\n").encode() + self.prefix)
            block = self.block
            while not self._stop.is_set():
                conn.sendall(block)
                self.sent[i] += len(block)
        except OSError:
            pass
        finally:
            conn.close()


class Proxy(Trickle):
    """An HTTP proxy that trickles its answers or, with forward=True,
    carries requests to 127.0.0.1 and back."""

    def __init__(self, forward=False, interval=0.5, seconds=60):
        self.forward = forward
        self.lines = []
        super().__init__(None, interval, seconds)

    def _serve(self, conn, i):
        import socket
        try:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                data = conn.recv(65536)
                if not data:
                    return
                head += data
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            self.lines.append(line)
            if not self.forward:
                self._trickle(conn, i)
                return
            method, target = line.split(" ")[:2]
            if method == "CONNECT":
                address = target
            else:
                address = urllib.parse.urlsplit(target).netloc
            host, port = address.rsplit(":", 1)
            if host != "127.0.0.1":
                return
            up = socket.create_connection((host, int(port)))
            if method == "CONNECT":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            else:
                up.sendall(head)
            threading.Thread(target=self._pipe, args=(up, conn), daemon=True).start()
            self._pipe(conn, up)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    @staticmethod
    def _pipe(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(2)
                except OSError:
                    pass


def proxy_env(proxy):
    return {"HTTP_PROXY": proxy.url, "HTTPS_PROXY": proxy.url, "http_proxy": proxy.url,
            "https_proxy": proxy.url, "NO_PROXY": "", "no_proxy": ""}


class SpeechService(Service):
    """OAuth token, recognition and synthesis, as the speech service speaks them."""

    def __init__(self, tls=None):
        self.app_id = "12345678"
        self.api_key = "ApiKey0123456789abcdefgh"
        self.secret_key = "Secret0123456789abcdefghijklmnop"
        self.expires_in = 2592000
        self.text = "继续巡线"
        self.asr_answers = []
        self.tts_audio = b"ID3 fake mp3"
        self.tts_refusal = None
        self.tokens_issued = 0
        self.audio = []
        self._tokens = {}
        self.clock = time.time  # a test may give the service its own clock
        super().__init__(tls)
        self.token_url = self.url + "/oauth/2.0/token"
        self.asr_url = self.url + "/server_api"
        self.tts_url = self.url + "/text2audio"

    def _token_ok(self, tok):
        exp = self._tokens.get(tok)
        return exp is not None and self.clock() < exp

    def answer(self, seen):
        if seen.method == "POST" and seen.path == "/oauth/2.0/token":
            form = dict(urllib.parse.parse_qsl(seen.body.decode()))
            if (form.get("grant_type") != "client_credentials"
                    or form.get("client_id") != self.api_key
                    or form.get("client_secret") != self.secret_key):
                return self.json({"error": "invalid_client",
                                  "error_description": "unknown client id"}, 401)
            self.tokens_issued += 1
            tok = "token-%d" % self.tokens_issued
            self._tokens[tok] = self.clock() + self.expires_in
            return self.json({"access_token": tok, "expires_in": self.expires_in,
                              "scope": "audio_voice_assistant_get audio_tts_post"})
        if seen.method == "POST" and seen.path == "/server_api":
            req = json.loads(seen.body)
            if not self._token_ok(req.get("token")):
                return self.json({"err_no": 3302, "err_msg": "authentication failed."})
            speech = base64.b64decode(req["speech"])
            if len(speech) != req.get("len"):
                return self.json({"err_no": 3300, "err_msg": "speech length mismatch"})
            self.audio.append(speech)
            if self.asr_answers:
                ans = self.asr_answers.pop(0) if len(self.asr_answers) > 1 else self.asr_answers[0]
            else:
                ans = {"err_no": 0, "err_msg": "success.", "sn": "1", "result": [self.text]}
            return self.json(ans)
        if seen.method == "POST" and seen.path == "/text2audio":
            form = dict(urllib.parse.parse_qsl(seen.body.decode()))
            if not self._token_ok(form.get("tok")):
                return self.json({"err_no": 502, "err_msg": "access token invalid or no longer valid"})
            if self.tts_refusal is not None:
                return self.json(self.tts_refusal)
            return 200, "audio/mp3", self.tts_audio
        return super().answer(seen)


class DuiService(Service):
    """The DUI text-to-speech endpoint."""

    def __init__(self, tls=None):
        self.body = b"ID3 fake mp3"
        self.status = 200
        super().__init__(tls)

    def answer(self, seen):
        if seen.method == "GET" and seen.path == "/runtime/v1/synthesize":
            ctype = "audio/mpeg" if self.status == 200 else "application/json"
            return self.status, ctype, self.body
        return super().answer(seen)


class ChatService(Service):
    """The chat endpoint: GET /api.php answers JSON with "content"."""

    def __init__(self, tls=None):
        self.key = "free"
        self.answer_obj = {"result": 0, "content": "你好呀"}
        super().__init__(tls)

    def answer(self, seen):
        if seen.method == "GET" and seen.path.endswith("/api.php"):
            if isinstance(self.answer_obj, bytes):
                return 200, "text/html", self.answer_obj
            return self.json(self.answer_obj)
        return super().answer(seen)


def gzipped(data):
    """data in one gzip member, without a time stamp."""
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def swelling(mib, layers=2):
    """`mib` MiB of zero bytes gzipped `layers` times: a few kilobytes that
    decode to all of them. The first layer is made of one compressed MiB
    repeated (a full flush makes the compressor start afresh), its trailer
    written for the whole."""
    zeros = bytes(1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    first = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    block = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(mib):
        crc = zlib.crc32(zeros, crc)
    data = (first + block * (mib - 1) + c.flush()[:-8]
            + struct.pack("<II", crc, (mib << 20) & 0xFFFFFFFF))
    for _ in range(layers - 1):
        data = gzipped(data)
    return data


def hollow_gzip_stream():
    """(prefix, block): a gzip stream, prefix then block repeated without
    end, whose content is gzip members holding nothing: decoded twice, it
    never ends and never gives a byte."""
    inner = gzipped(b"") * 50000
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    prefix = c.compress(inner) + c.flush(zlib.Z_FULL_FLUSH)
    block = c.compress(inner) + c.flush(zlib.Z_FULL_FLUSH)
    # After a full flush the compressor starts afresh: every block is alike.
    assert c.compress(inner) + c.flush(zlib.Z_FULL_FLUSH) == block
    return prefix, block


# A child's code, run first (before any thread starts), that gives it a name
# server that never answers: its own user, mount and network namespaces
# (mount and network alone where it is root and cannot make a user
# namespace, as in a chroot), its loopback up, a UDP socket on
# 127.0.0.1:53 that reads and never answers (`_silent_dns`), and
# resolv.conf and nsswitch.conf bind-mounted to ask it alone, each query
# waiting 30 s. Nothing outside the child sees any of it. Where no such
# namespace can be made it prints "no namespace: why" and exits 77.
SILENT_DNS = r"""
import ctypes, fcntl, os, socket, struct, sys, tempfile
def _no_namespace(why):
    print("no namespace: " + why)
    sys.stdout.flush()
    os._exit(77)
_libc = ctypes.CDLL(None, use_errno=True)
_uid, _gid = os.getuid(), os.getgid()
if _libc.unshare(0x10000000 | 0x20000 | 0x40000000) == 0:
    with open("/proc/self/setgroups", "w") as _f:
        _f.write("deny")
    for _name, _id in (("uid_map", _uid), ("gid_map", _gid)):
        with open("/proc/self/" + _name, "w") as _f:
            _f.write("0 %d 1" % _id)
elif os.geteuid() != 0 or _libc.unshare(0x20000 | 0x40000000) != 0:
    _no_namespace(os.strerror(ctypes.get_errno()))
# Private first, so that no mount reaches the namespace this one came from.
# In a chroot, / is no mount point and cannot be made so: nothing is mounted.
if _libc.mount(None, b"/", None, 0x4000 | 0x40000, None) != 0:
    _no_namespace("/ cannot be made private (%s; a chroot's / is no mount point), "
                  "so a mount could reach the namespace this one came from"
                  % os.strerror(ctypes.get_errno()))
_s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
_flags = struct.unpack("16sH", fcntl.ioctl(_s, 0x8913, struct.pack("16sH14x", b"lo", 0))[:18])[1]
fcntl.ioctl(_s, 0x8914, struct.pack("16sH14x", b"lo", _flags | 1))
_s.close()
_silent_dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
_silent_dns.bind(("127.0.0.1", 53))
_dir = tempfile.mkdtemp()
for _target, _text in (("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"),
                       ("/etc/nsswitch.conf", "hosts: files dns\n")):
    _file = os.path.join(_dir, os.path.basename(_target))
    with open(_file, "w") as _f:
        _f.write(_text)
    _failed = _libc.mount(_file.encode(), os.path.realpath(_target).encode(), None, 0x1000, None)
    _errno = ctypes.get_errno()
    # A mount holds its file: the name goes either way, and nothing is left behind.
    os.unlink(_file)
    if _failed:
        os.rmdir(_dir)
        _no_namespace("mount --bind over %s: %s" % (_target, os.strerror(_errno)))
os.rmdir(_dir)
"""


# ---- microphone -----------------------------------------------------------------

ASOUNDRC = """pcm.!default {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "%s"
  format "raw"
}
"""


class Microphone:
    """48 kHz mono capture through ALSA's file PCM, fed in real time."""

    RATE = 48000
    BLOCK = 2000

    def __init__(self, dirpath, sample=lambda n: 1000):
        d = os.path.join(str(dirpath), "mic")
        os.makedirs(d, exist_ok=True)
        self.home = os.path.join(d, "home")
        os.makedirs(self.home, exist_ok=True)
        self.fifo = os.path.join(d, "capture.fifo")
        if os.path.exists(self.fifo):
            os.remove(self.fifo)
        os.mkfifo(self.fifo)
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write(ASOUNDRC % self.fifo)
        self.sample = sample
        self.frames_fed = 0
        self._stop = threading.Event()
        self._thread = None

    def env(self):
        return {"HOME": self.home}

    def _block(self):
        n0 = self.frames_fed
        self.frames_fed += self.BLOCK
        return struct.pack("<%dh" % self.BLOCK, *[self.sample(n0 + i) for i in range(self.BLOCK)])

    def _feed(self):
        import fcntl
        period = self.BLOCK / self.RATE
        while not self._stop.is_set():
            try:
                fd = os.open(self.fifo, os.O_WRONLY)  # waits for a reader
            except OSError:
                return
            if self._stop.is_set():
                os.close(fd)
                return
            try:
                # A one-block pipe: a reader cannot run ahead of the clock.
                fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
            except OSError:
                pass
            nxt = time.monotonic()
            try:
                while not self._stop.is_set():
                    os.write(fd, self._block())
                    nxt += period
                    lag = nxt - time.monotonic()
                    if lag > 0:
                        time.sleep(lag)
                    elif lag < -period:
                        nxt = time.monotonic()  # a stalled reader loses the backlog
            except OSError:
                pass  # the reader went away; wait for the next one
            finally:
                os.close(fd)

    def start(self):
        self._stop.clear()
        self._thread = threading.Thread(target=self._feed, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread is None:
            return
        self._stop.set()
        # Release a feeder that waits in open() for a reader.
        try:
            fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
            time.sleep(0.05)
            os.close(fd)
        except OSError:
            pass
        self._thread.join(5)
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ---- files ----------------------------------------------------------------------


def make_wav(path, frames, rate=48000, channels=1):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(frames), *frames))
    return str(path)


def make_mp3(path, seconds=1.0, freq=440):
    import math
    rate = 16000
    n = int(seconds * rate)
    tmp = str(path) + ".src.wav"
    make_wav(tmp, [int(8000 * math.sin(2 * math.pi * freq * i / rate)) for i in range(n)], rate)
    subprocess.run(["lame", "--quiet", tmp, str(path)], check=True)
    os.remove(tmp)
    return str(path)


# ---- child processes ------------------------------------------------------------

LIBS = ["os", "sys", "wave", "time", "audioop", "pyaudio", "pygame", "requests", "urllib.parse",
        "aip.speech"]


def _work_dir(root):
    return os.path.join(str(root), "w")


def audio_dir(root):
    """The audio directory that vocal gets under vocal_prelude / import_vocal."""
    return _work_dir(root) + "\\resources\\assets\\class\\" + "speech" + os.sep


def vocal_env(root, speech=None, dui=None, chat=None, mic=None, ca=None, timeout=None,
              extra=None):
    env = child_runner.child_env({"SDL_AUDIODRIVER": "dummy", "PYGAME_HIDE_SUPPORT_PROMPT": "1"},
                                 settings=root)
    if speech is not None:
        env.update({
            "CONTROL_VOCAL_APP_ID": speech.app_id,
            "CONTROL_VOCAL_API_KEY": speech.api_key,
            "CONTROL_VOCAL_SECRET_KEY": speech.secret_key,
            "CONTROL_AIP_TOKEN_URL": speech.token_url,
            "CONTROL_AIP_ASR_URL": speech.asr_url,
            "CONTROL_AIP_TTS_URL": speech.tts_url,
        })
    if dui is not None:
        env["CONTROL_VOCAL_DUI_HOST"] = dui.host
    if chat is not None:
        env["CONTROL_VOCAL_CHAT_URL"] = chat.url
        env["CONTROL_VOCAL_CHAT_KEY"] = chat.key
    if ca is not None:
        env["REQUESTS_CA_BUNDLE"] = ca.ca_file
    if timeout is not None:
        env["CONTROL_VOCAL_TIMEOUT"] = str(timeout)
        env["CONTROL_AIP_TIMEOUT"] = str(timeout)
    if mic is not None:
        env.update(mic.env())
    if extra:
        env.update(extra)
    return env


def vocal_prelude(root):
    work = _work_dir(root)
    return (
        "import importlib, os, sys, traceback\n"
        "for _n in %r:\n"
        "    importlib.import_module(_n)\n"
        "os.makedirs(%r, exist_ok=True)\n"
        "_cwd, _plat = os.getcwd(), sys.platform\n"
        "os.chdir(%r)\n"
        "sys.platform = 'win32'\n"
        "try:\n"
        "    from control import vocal\n"
        "finally:\n"
        "    sys.platform = _plat\n"
        "    os.chdir(_cwd)\n" % (LIBS, work, work))


def library_import_stderr(env):
    """What the libraries vocal imports write to standard error themselves
    while imported, before vocal silences it (pygame 2.6 warns there when it
    was built without AVX2 on a machine that has it)."""
    return child_runner.run_child("import pygame", env=env).stderr


def run_vocal(code, env, root, timeout=60, cwd=None, first=""):
    body = "try:\n" + "".join("    " + l + "\n" for l in code.splitlines() or ["pass"]) + (
        "except BaseException:\n"
        "    traceback.print_exc(file=sys.stdout)\n"
        "    sys.stdout.flush()\n"
        "    os._exit(1)\n")
    full = (first + "import sys, traceback, os\n"
            "try:\n"
            + "".join("    " + l + "\n" for l in vocal_prelude(root).splitlines())
            + "except BaseException:\n"
            "    traceback.print_exc(file=sys.stdout)\n"
            "    sys.stdout.flush()\n"
            "    os._exit(1)\n" + body)
    return child_runner.run_child(full, env=env, cwd=cwd or root, timeout=timeout)


def check_header_warnings(records, shown, warns):
    import logging
    warned = [r for r in records if "Failed to parse headers" in r.getMessage()]
    assert len(warned) == warns, records
    for record in records:
        for fmt in (None, "%(levelname)s %(name)s %(message)s"):
            text = logging.Formatter(fmt).format(record)
            assert not [form for form in shown if form in text], text
        assert secret_paths(record.exc_info, shown) == []
    for record in warned:
        assert "***" in record.getMessage() and "***" in record.exc_text, record.exc_text


def secret_paths(obj, secrets):
    """Paths inside obj at which one of the texts `secrets` appears."""
    import types
    secrets = [s for s in secrets if s]
    found, seen = [], set()
    skip = (types.ModuleType, types.FunctionType, types.BuiltinFunctionType, types.MethodType,
            type, types.TracebackType, types.FrameType, types.CodeType)

    def visit(x, path, depth):
        if isinstance(x, (bytes, bytearray)):
            x = bytes(x).decode("utf-8", "surrogateescape")
        if isinstance(x, str):
            found.extend(path for s in secrets if s in x)
            return
        if x is None or isinstance(x, (int, float, bool, skip)) or id(x) in seen or depth > 8:
            return
        seen.add(id(x))
        if isinstance(x, dict):
            for k, v in list(x.items()):
                visit(k, path + "{key}", depth + 1)
                visit(v, "%s[%r]" % (path, k), depth + 1)
            return
        if isinstance(x, (list, tuple, set, frozenset)):
            for k, v in enumerate(list(x)):
                visit(v, "%s[%d]" % (path, k), depth + 1)
            return
        if isinstance(x, BaseException):
            visit(x.args, path + ".args", depth + 1)
            visit(str(x), path + ".__str__()", depth + 1)
            for name in ("__cause__", "__context__", "__notes__"):
                visit(getattr(x, name, None), path + "." + name, depth + 1)
        attrs = getattr(x, "__dict__", None)
        if isinstance(attrs, dict):
            for k, v in list(attrs.items()):
                visit(v, "%s.%s" % (path, k), depth + 1)
        for k in getattr(type(x), "__slots__", ()):
            visit(getattr(x, k, None), "%s.%s" % (path, k), depth + 1)

    visit(obj, "error", 0)
    return found


def raised(call, *args):
    try:
        call(*args)
    except BaseException as e:
        return e
    raise AssertionError("%r raised nothing" % (call,))


def frame_secrets(error, secrets):
    """Paths, in the locals of the frames of error's traceback and of the
    traceback of every link of its chain, at which one of `secrets` appears."""
    found, todo, seen = [], [error], set()
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        tb = e.__traceback__
        while tb is not None:
            where = "%s in %s:%d" % (type(e).__name__, tb.tb_frame.f_code.co_name, tb.tb_lineno)
            found += [where + " " + path
                      for path in secret_paths(dict(tb.tb_frame.f_locals), secrets)]
            tb = tb.tb_next
        todo += [e.__cause__, e.__context__]
    return found


@contextlib.contextmanager
def ctrl_c_in(monkeypatch, owner, name, at=1):
    calls = []
    original = getattr(owner, name)

    def step(*args, **kwargs):
        calls.append(args)
        if len(calls) == at:
            signal.raise_signal(signal.SIGINT)  # raised here, by the handler
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, step)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield calls
    finally:
        signal.signal(signal.SIGINT, old)


@contextlib.contextmanager
def no_collection():
    """No collection of cyclic garbage in the block: a finaliser it runs
    (a thread's WeakSet entry going) would be called from whatever frame is
    current, and taken for a call of the code under test."""
    gc.collect()
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


def ctrl_c_at_each_call_after(module, call, *args):
    filename = module.__file__
    found = []
    while True:
        k = len(found) + 1
        state = {"failed": False, "calls": 0, "where": None}

        def local(frame, event, arg):
            if event == "exception":
                state["failed"] = True
            return local

        def trace(frame, event, arg):
            return local if frame.f_code.co_filename == filename else None

        def profile(frame, event, arg):
            # Raised as the call starts, where the interpreter runs a signal's
            # handler too (raised from a trace function at a line instead, it
            # may leave an error handled for good, as of 3.11).
            caller = frame.f_back if event == "call" else frame
            if (state["failed"] and event in ("call", "c_call") and caller is not None
                    and caller.f_code.co_filename == filename):
                state["calls"] += 1
                if state["calls"] == k:
                    state["where"] = "%s:%d" % (caller.f_code.co_name, caller.f_lineno)
                    raise KeyboardInterrupt

        before = sys.gettrace(), sys.getprofile()
        with no_collection():
            sys.settrace(trace)
            sys.setprofile(profile)
            try:
                error = raised(call, *args)
            except AssertionError:
                error = None
            finally:
                sys.settrace(before[0])
                sys.setprofile(before[1])
        if state["where"] is None:
            return found
        found.append((state["where"], error))


def unclosed_after(call, *args):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always", ResourceWarning)
        try:
            error = raised(call, *args)
        except AssertionError:
            error = None  # it returned
        gc.collect()
    return error, [str(w.message) for w in seen if "unclosed" in str(w.message)]


class _WaitLock:
    """The lock a connect wait waits on (the first that _thread.allocate_lock
    makes in a call), its steps numbered. With `python_wait`, each wait on
    it (an acquire with a time-out) is a step of Python before and after the
    lock's own; without, acquire is the lock's own, called from the wait with
    no Python between, and `release` (the worker's, as it hands the socket
    over) makes a real Ctrl-C pending first."""

    def __init__(self, real, step=None, python_wait=True):
        self._real, self._step = real, step
        if not python_wait:
            self.acquire = real.acquire

    def acquire(self, *args):
        if not args:
            return self._real.acquire()
        self._step("before")
        got = self._real.acquire(*args)
        self._step("after, %s" % ("taken" if got else "timed out"))
        return got

    def release(self):
        if self._step is None:
            # In the worker thread: the handler is run by the main thread at
            # its next check.
            signal.raise_signal(signal.SIGINT)
        self._real.release()


def _made_by_a_connect_wait(frame):
    """Whether a lock made by the caller `frame` is a connect wait's: made in
    the main thread while a connection connects, by the package (no Python
    frame of its own) or the stand-in's wait, not by the import system (a
    module first loaded then) or another thread's code."""
    if threading.get_ident() != threading.main_thread().ident:
        return False
    if frame is None or frame.f_code.co_filename.startswith("<frozen importlib"):
        return False
    if frame.f_code.co_name == "_connect_within":
        return True
    return frame.f_code.co_name == "connect" and "urllib3" in frame.f_code.co_filename


@contextlib.contextmanager
def _first_lock(monkeypatch, make):
    import _thread
    real = _thread.allocate_lock
    made = []

    def allocate_lock():
        lock = real()
        if made or not _made_by_a_connect_wait(sys._getframe(1)):
            return lock
        made.append(make(lock))
        return made[0]

    monkeypatch.setattr(_thread, "allocate_lock", allocate_lock)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield made
    finally:
        signal.signal(signal.SIGINT, old)
        monkeypatch.setattr(_thread, "allocate_lock", real)


def ctrl_c_in_connect_wait(monkeypatch, call, *args):
    import urllib3.connection
    base = urllib3.connection.HTTPConnection._new_conn
    found = []
    while True:
        k = len(found) + 1
        state = {"steps": 0, "where": None}
        waited = threading.Event()

        def step(where):
            if where.endswith("timed out"):
                waited.set()
            state["steps"] += 1
            if state["steps"] == k:
                state["where"] = "step %d, %s" % (k, where)
                signal.raise_signal(signal.SIGINT)

        def slow(self):
            waited.wait(30)  # the worker connects once the wait has timed out once
            return base(self)

        monkeypatch.setattr(urllib3.connection.HTTPConnection, "_new_conn", slow)
        with _first_lock(monkeypatch, lambda lock: _WaitLock(lock, step)):
            error, unclosed = unclosed_after(call, *args)
        monkeypatch.setattr(urllib3.connection.HTTPConnection, "_new_conn", base)
        waited.set()
        if state["where"] is None:
            return found, (error, unclosed)
        found.append((state["where"], error, unclosed))
        assert k < 100, found[-3:]  # a wait that never ends


def ctrl_c_at_hand_over(monkeypatch, call, *args):
    with _first_lock(monkeypatch, lambda lock: _WaitLock(lock, python_wait=False)) as made:
        error, unclosed = unclosed_after(call, *args)
    assert made, "no connect wait"
    runs = [("as the worker hands the socket over", error, unclosed)]
    try:
        import aip.speech
    except ImportError:
        return runs
    if getattr(call, "__module__", None) != "aip.speech":
        return runs
    # The stand-in's Python runs on once the socket came back: a press at
    # each of its steps there.
    k = 0
    while True:
        k += 1
        state = {"back": False, "steps": 0, "where": None}

        def profile(frame, event, arg):
            code = frame.f_code
            if event == "return" and code.co_name == "_connect_within":
                state["back"] = True
                return
            caller = frame.f_back if event == "call" else frame
            if (state["back"] and caller is not None and caller.f_code.co_name == "_new_conn"
                    and caller.f_code.co_filename == aip.speech.__file__
                    and event in ("call", "c_call")):
                state["steps"] += 1
                if state["steps"] == k:
                    state["where"] = "%s %s:%d" % (event, caller.f_code.co_name, caller.f_lineno)
                    raise KeyboardInterrupt

        before = sys.getprofile()
        with no_collection():
            sys.setprofile(profile)
            try:
                error, unclosed = unclosed_after(call, *args)
            finally:
                sys.setprofile(before)
        if state["where"] is None:
            return runs
        runs.append((state["where"], error, unclosed))


def check_ctrl_c_as_answer_closes(monkeypatch, call, args, context, secrets):
    import urllib3.response
    gc.collect()  # no answer left from before closes meanwhile
    with ctrl_c_in(monkeypatch, urllib3.response.HTTPResponse, "close") as calls:
        e = raised(call, *args)
        closed = len(calls)
    assert isinstance(e, KeyboardInterrupt) and closed == 1, repr(e)
    context = type(None) if context is None else context
    assert isinstance(e.__context__, context), repr(e.__context__)
    assert secret_paths(e, secrets) == []


@pytest.fixture
def guesses(monkeypatch):
    import requests
    made = []
    monkeypatch.setattr(requests.models.Response, "apparent_encoding",
                        property(lambda self: made.append(len(self.content)) or "latin-1"))
    return made


@pytest.fixture
def decoded(monkeypatch):
    import codecs
    counts = types.SimpleNamespace(decoders=[], loads=[])
    make, loads = codecs.getincrementaldecoder, json.loads

    def getincrementaldecoder(encoding):
        cls = make(encoding)

        class Counted(cls):
            def decode(self, data, final=False):
                counts.decoders.append(len(data))
                return super().decode(data, final)

        return Counted

    def counted_loads(s, *a, **kw):
        if isinstance(s, (bytes, bytearray)):
            counts.loads.append(len(s))
        return loads(s, *a, **kw)

    monkeypatch.setattr(codecs, "getincrementaldecoder", getincrementaldecoder)
    monkeypatch.setattr(json, "loads", counted_loads)
    return counts


def read_as_latin1(key):
    latin1 = key.encode("utf-8", "surrogateescape").decode("latin-1")
    return [latin1, repr(latin1)[1:-1], ascii(latin1)[1:-1]]


def echoes(key):
    quote = urllib.parse.quote
    escaped = html.escape(key)

    def lower(text):  # the escapes' hexadecimal digits only
        return re.sub("%[0-9A-F]{2}", lambda m: m.group().lower(), text)

    def lower_twice(text):
        return re.sub("%25[0-9A-F]{2}", lambda m: m.group().lower(), text)

    as_json = json.dumps(key)[1:-1]  # non-ASCII as \\u escapes, surrogate pairs past the BMP
    units = struct.unpack(">%dH" % (len(key.encode("utf-16-be")) // 2), key.encode("utf-16-be"))
    twice = quote(quote(key, safe=""), safe="")  # a login link's next= carrying the URL
    return {
        "as written": key,
        "percent-encoded": quote(key, safe=""),
        "percent-encoded, lower case": lower(quote(key, safe="")),
        "percent-encoded, slashes kept": quote(key),
        "form-encoded": urllib.parse.quote_plus(key),
        "form-encoded, lower case": lower(urllib.parse.quote_plus(key)),
        "HTML-escaped": escaped,
        "HTML-escaped, &#39;": escaped.replace("&#x27;", "&#39;"),
        "HTML-escaped, others as references": escaped.encode("ascii", "xmlcharrefreplace").decode(),
        "decimal references": "".join("&#%d;" % ord(ch) for ch in key),
        "hexadecimal references": "".join("&#x%X;" % ord(ch) for ch in key),
        "decimal references without semicolons": "".join("&#%d" % ord(ch) for ch in key),
        "hexadecimal references without semicolons": "".join("&#x%x" % ord(ch) for ch in key),
        "JSON-escaped": as_json,
        "JSON-escaped, upper-case hex": re.sub(r"\\u[0-9a-f]{4}",
                                                 lambda m: "\\u" + m.group()[2:].upper(), as_json),
        "JSON-escaped, slashes too": as_json.replace("/", "\\/"),
        "JSON, every character escaped": "".join("\\u%04x" % u for u in units),
        "percent-encoded twice": twice,
        "percent-encoded twice, lower case": lower_twice(twice),
        "form-encoded, then percent-encoded": quote(urllib.parse.quote_plus(key), safe=""),
    }


@pytest.fixture(scope="session")
def ca(tmp_path_factory):
    return TestCA(tmp_path_factory.mktemp("ca"))


def import_vocal(root):
    """Imports control.vocal in this process with its data root under root."""
    if "control.vocal" in sys.modules:
        return sys.modules["control.vocal"]
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    saved = os.environ.get("CONTROL_VOCAL_SETTINGS")
    os.environ["CONTROL_VOCAL_SETTINGS"] = os.path.join(str(root), "no-settings")
    ns = {}
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # audioop, on 3.11
            exec(vocal_prelude(root), ns)
    finally:
        if saved is None:
            del os.environ["CONTROL_VOCAL_SETTINGS"]
        else:
            os.environ["CONTROL_VOCAL_SETTINGS"] = saved
    return ns["vocal"]


def serve(command):
    """Runs a command with local speech and chat services and a virtual
    microphone, its settings in the environment; returns its exit status."""
    import tempfile
    with tempfile.TemporaryDirectory() as d, SpeechService() as speech, \
            ChatService() as chat, Microphone(d) as mic:
        make_mp3(os.path.join(d, "voice.mp3"), seconds=0.3)
        with open(os.path.join(d, "voice.mp3"), "rb") as f:
            speech.tts_audio = f.read()
        return subprocess.call(command, env=vocal_env(d, speech=speech, chat=chat, mic=mic))


if __name__ == "__main__":
    # /usr/bin/python3 tests/vocal_support.py /usr/bin/python3 examples/speech.py
    sys.exit(serve(sys.argv[1:]))
