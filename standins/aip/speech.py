"""Off-robot stand-in for the speech SDK client.

Speaks the speech service's public REST protocol: an OAuth client-credentials
token (kept until it expires), recognition as a JSON POST with base64 audio,
synthesis as a form POST. The endpoints are settings, read from the
environment when a client is created:

  CONTROL_AIP_TOKEN_URL  token endpoint
  CONTROL_AIP_ASR_URL    recognition endpoint
  CONTROL_AIP_TTS_URL    synthesis endpoint
  CONTROL_AIP_TIMEOUT    seconds every request may take (default 10)
  CONTROL_AIP_MAX_BODY   the most bytes of an answer read (default 32 MiB)

TLS is verified (REQUESTS_CA_BUNDLE names another CA file). Credentials
travel only in request bodies; an error that leaves a call, its chain
included (the context of a Ctrl-C), holds none of them, nor the token, in
the forms _char_forms lists, in its text or in any attribute (it carries
no request or response), nor in the locals of the frames of its
traceback, which starts at the call; nor does a Ctrl-C that lands once a
call has failed. While a request runs, the log records of urllib3 and
requests show them as ***, their exception's text too. The time-out
bounds each request as a whole, the name lookup and the decoding of the
answer included, through a proxy (HTTP_PROXY, HTTPS_PROXY) too, and ends
it with requests' time-out error, whether the headers or the body trickle
(not the one pass that reads a JSON answer once it has come whole, in the
charset it names or as JSON's standard has it, never guessed); every answer
is closed by the call; no redirect is followed (the service answers in
place). An endpoint or credential that a call needs
and that is empty is a RuntimeError naming it, before any request. The
service's refusals come back as dicts; transport failures, an answer past
the size limit (which counts the bytes sent and those they decode to), one
in an encoding other than gzip or deflate (at most five stacked) and an
answer that is neither a 2xx nor a refusal (300, 304, ...) raise requests'
errors.
"""
import base64
import codecs
import io
import json
import logging
import os
import re
import socket
import sys
import _thread
import time
import urllib.parse
import uuid
import zlib

import requests
import urllib3.connection
import urllib3.connectionpool

DEFAULT_TIMEOUT = 10.0
DEFAULT_MAX_BODY = 32 << 20  # far past any answer of the service
_MOST_TIMEOUT = 1e6
_MOST_MAX_BODY = 1 << 40
_RAW_READ = 16384  # bytes read from the connection at a time
_STEP = 65536  # most bytes one decoding step makes
_MOST_ENCODINGS = 5  # each costs a decoder


def _setting(name):
    return os.environ.get(name, "")


def _timeout():
    """The time-out setting; one that no socket takes (inf, nan, 0, text)
    is refused here, when the client is created, naming the setting."""
    text = os.environ.get("CONTROL_AIP_TIMEOUT", "")
    if not text:
        return DEFAULT_TIMEOUT
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not 0 < value <= _MOST_TIMEOUT:
        raise ValueError("CONTROL_AIP_TIMEOUT must be a positive number of seconds, "
                         "at most %d" % _MOST_TIMEOUT)
    return value


def _max_body():
    text = os.environ.get("CONTROL_AIP_MAX_BODY", "")
    if not text:
        return DEFAULT_MAX_BODY
    if not (text.isascii() and text.isdigit() and 0 < int(text) <= _MOST_MAX_BODY):
        raise ValueError("CONTROL_AIP_MAX_BODY must be a positive whole number of bytes")
    return int(text)


class _DeadlineSocket:
    """A connected socket whose reads and writes all end by one deadline: a
    server that trickles its answer cannot stretch the request past it."""

    def __init__(self, sock, deadline):
        self._sock = sock
        self._deadline = deadline

    def _armed(self):
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("timed out")
        self._sock.settimeout(left)
        return self._sock

    def recv_into(self, buffer, nbytes=0, flags=0):
        return self._armed().recv_into(buffer, nbytes, flags)

    def recv(self, bufsize, flags=0):
        return self._armed().recv(bufsize, flags)

    def sendall(self, data, flags=0):
        return self._armed().sendall(data, flags)

    def send(self, data, flags=0):
        return self._armed().send(data, flags)

    def makefile(self, mode="r", buffering=None, encoding=None, errors=None, newline=None):
        # What http.client reads the answer through, counted as socket.makefile does.
        raw = socket.SocketIO(self, "rb")
        self._sock._io_refs += 1
        return io.BufferedReader(raw)

    def __getattr__(self, name):
        return getattr(self._sock, name)


def _connect_within(base, conn, left):
    """base._new_conn(conn) made in a worker thread: the name lookup in it
    keeps the resolver's own time (10 s and more when a name server never
    answers) and no Ctrl-C ends it. The caller waits only for what is left
    of the deadline, and a Ctrl-C ends the wait at once; a worker still
    running is left to finish on its own, and a connection it makes after
    the caller has gone is closed. The worker is started and awaited through
    a plain lock, never threading's Event or Condition (Thread.start waits on
    one): a Ctrl-C landing between their steps leaves their lock released
    twice, and "release unlocked lock" goes on in its place."""
    box = {}
    done = _thread.allocate_lock()
    done.acquire()

    def work():
        try:
            box["sock"] = base._new_conn(conn)
            if "gone" in box:
                box["sock"].close()
        except BaseException as e:
            box["error"] = e
        done.release()

    _thread.start_new_thread(work, ())
    try:
        try:
            while not done.acquire(True, min(left(), 0.05)):
                pass
        except socket.timeout:
            timed_out = True
        else:
            timed_out = False
        if timed_out:
            raise urllib3.exceptions.ConnectTimeoutError(conn, "the connection was not made in time")
    except BaseException:
        box["gone"] = True
        if "sock" in box:
            box["sock"].close()
        raise
    if "error" in box:
        raise box["error"]
    return box["sock"]


def _bounded_adapter(deadline, opened):
    """A transport whose connections connect, send and read by the deadline,
    proxied ones too (CONNECT tunnel included); each connection it makes is
    put in the list `opened`, for the call to close."""

    def left():
        rest = deadline - time.monotonic()
        if rest <= 0:
            raise socket.timeout("timed out")
        return rest

    def connection(base):
        def _new_conn(self):
            opened.append(self)
            self.timeout = left()
            # The connection owns the socket before anything else runs: a
            # Ctrl-C from here on leaves it to the connection's close.
            self.sock = _connect_within(base, self, left)
            self.sock.settimeout(left())  # the TLS handshake too
            return self.sock

        def _tunnel(self):
            # The proxy's answer to CONNECT is read line by line: those reads
            # end by the deadline too, and what is left bounds the handshake.
            raw = self.sock
            try:
                self.sock = _DeadlineSocket(raw, deadline)
                try:
                    base._tunnel(self)
                finally:
                    self.sock = raw
                raw.settimeout(left())
            except socket.timeout:
                timed_out = True
            else:
                timed_out = False
            if timed_out:
                raise urllib3.exceptions.ConnectTimeoutError(
                    self, "the proxy's tunnel was not set up in time")

        def connect(self):
            base.connect(self)
            self.sock = _DeadlineSocket(self.sock, deadline)

        return type(base.__name__, (base,),
                    {"_new_conn": _new_conn, "_tunnel": _tunnel, "connect": connect})

    def bound(manager):
        # Built on the manager's own pool classes, so that a proxy's (SOCKS,
        # say) keep what they add.
        manager.pool_classes_by_scheme = {
            scheme: type(pool.__name__, (pool,), {"ConnectionCls": connection(pool.ConnectionCls)})
            for scheme, pool in manager.pool_classes_by_scheme.items()}
        manager._control_bound = True
        return manager

    class Adapter(requests.adapters.HTTPAdapter):
        # requests makes a proxy's pools through proxy_manager_for, not
        # through its pool manager.
        def proxy_manager_for(self, proxy, **proxy_kwargs):
            manager = super().proxy_manager_for(proxy, **proxy_kwargs)
            return manager if getattr(manager, "_control_bound", False) else bound(manager)

    adapter = Adapter()
    bound(adapter.poolmanager)
    return adapter


class _Body:
    """The answer's body as the service sent it, then each content encoding
    undone in turn, in steps that never make more than the bytes asked for.
    The libraries undo a whole layer at once, without a bound: a few
    kilobytes named gzip twice decode to gigabytes. Here the size limit
    counts what the steps make, and the deadline is seen between steps."""

    def __init__(self, r, deadline):
        self._r, self._deadline = r, deadline
        self.raw_total = 0
        names = [n.strip().lower() for n in r.headers.get("Content-Encoding", "").split(",")]
        names = [n for n in names if n and n != "identity"]
        if len(names) > _MOST_ENCODINGS:
            raise requests.exceptions.ContentDecodingError(
                "the speech service's answer names %d content encodings; at most %d are undone"
                % (len(names), _MOST_ENCODINGS))
        source = self._read_raw
        # The last encoding named was applied last: it is undone first.
        for name in reversed(names):
            if name not in ("gzip", "x-gzip", "deflate"):
                raise requests.exceptions.ContentDecodingError(
                    "the speech service's answer is encoded as %r, which is not undone" % name)
            source = _Layer(name, source, self._tick).pull
        self.pull = source

    def _tick(self):
        if time.monotonic() >= self._deadline:
            raise requests.exceptions.ReadTimeout(
                "the speech service's answer was not read to its end within the time-out "
                "(CONTROL_AIP_TIMEOUT)")

    def _read_raw(self, n):
        self._tick()
        try:
            data = self._r.raw.read(n, decode_content=False)
        # As requests' own reading of a body reports them, but for the time
        # running out: requests makes that a ConnectionError, which a
        # script's `except requests.Timeout` would miss.
        except urllib3.exceptions.ProtocolError as e:
            raise requests.exceptions.ChunkedEncodingError(e)
        except urllib3.exceptions.DecodeError as e:
            raise requests.exceptions.ContentDecodingError(e)
        except urllib3.exceptions.ReadTimeoutError as e:
            raise requests.exceptions.ReadTimeout(e)
        except urllib3.exceptions.SSLError as e:
            raise requests.exceptions.SSLError(e)
        data = data or b""
        self.raw_total += len(data)
        return data


class _Layer:
    """One content encoding undone: pull(n) gives at most n bytes, b"" at
    the end."""

    def __init__(self, name, source, tick):
        self._name, self._source, self._tick = name, source, tick
        self._gzip = name != "deflate"
        self._obj = zlib.decompressobj(16 + zlib.MAX_WBITS if self._gzip else zlib.MAX_WBITS)
        self._pending = b""  # input not yet taken
        self._fed = False  # the decoder has taken input
        self._full = False  # the last step filled its output: more may wait
        self._raw_deflate = False  # "deflate" sent without zlib's wrapper
        self._done = False
        self._members = 0  # gzip members ended

    def pull(self, n):
        while not self._done:
            self._tick()
            if self._obj.eof:
                if not self._gzip:
                    break  # what follows a deflate stream is not part of it
                # Another gzip member may follow.
                self._members += 1
                self._pending = self._obj.unused_data
                self._obj = zlib.decompressobj(16 + zlib.MAX_WBITS)
                self._fed = self._full = False
            if not self._pending and not self._full:
                self._pending = self._source(_RAW_READ)
                if not self._pending:
                    break  # a cut stream ends with what came, as requests ends it
            try:
                out = self._obj.decompress(self._pending, n)
            except zlib.error:
                if not self._fed and not self._gzip and not self._raw_deflate:
                    self._raw_deflate = True
                    self._obj = zlib.decompressobj(-zlib.MAX_WBITS)
                    continue
                if not self._fed and self._members:
                    break  # bytes after the last member, as requests allows
                raise requests.exceptions.ContentDecodingError(
                    "the speech service's answer is not valid %s" % self._name)
            self._fed = True
            self._pending = self._obj.unconsumed_tail
            self._full = len(out) == n
            if out:
                return out
        self._done = True
        return b""


def _read_body(r, max_body, deadline):
    """The body, read while the connection is open (so by the deadline) and
    up to max_body bytes, counting both those sent and those they decode
    to: an endless or swelling answer ends with an error."""

    def refuse():
        raise requests.exceptions.RequestException(
            "the speech service's answer is longer than %d bytes (CONTROL_AIP_MAX_BODY) "
            "and was not read to its end" % max_body)

    length = r.headers.get("Content-Length", "")
    if length.isascii() and length.isdigit() and int(length) > max_body:
        refuse()
    body = _Body(r, deadline)
    chunks, total = [], 0
    while True:
        chunk = body.pull(_STEP)
        if not chunk:
            break
        total += len(chunk)
        if total > max_body or body.raw_total > max_body:
            refuse()
        chunks.append(chunk)
    r._content = b"".join(chunks)


def _post(url, timeout, max_body, blanking, use, **kwargs):
    """One POST, ended within `timeout` seconds as a whole; a redirect is
    refused, never followed (it would carry the body elsewhere), and so is
    any answer that is neither a 2xx nor an error status. Returns what
    use(answer) makes of the answer, which is closed here on every way out:
    left to its finaliser, a Ctrl-C landing in its close would only be
    printed ("Exception ignored in"), and one landing here goes on with the
    call's own error as its context. While it runs, the logs show the
    secrets of `blanking` as ***."""
    deadline = time.monotonic() + timeout
    opened = []
    adapter = _bounded_adapter(deadline, opened)
    hiding = _Hiding(blanking)
    for name in _LOGGERS:
        logging.getLogger(name).addFilter(hiding)
    try:
        with requests.Session() as session, _closing(opened):
            session.mount("http://", adapter)
            session.mount("https://", adapter)
            # Only what _read_body undoes in bounded steps.
            session.headers["Accept-Encoding"] = "gzip, deflate"
            r = session.post(url, timeout=(timeout, timeout), allow_redirects=False,
                             stream=True, **kwargs)
            try:
                _read_body(r, max_body, deadline)
                if r.is_redirect:
                    raise requests.exceptions.HTTPError(
                        "the speech service answered %d (a redirect), which is not followed"
                        % r.status_code)
                if not (200 <= r.status_code < 300 or r.status_code >= 400):
                    raise requests.exceptions.HTTPError(
                        "the speech service answered %d, which is neither an answer nor a "
                        "refusal" % r.status_code)
                return use(r)
            finally:
                # urllib3's answer itself: requests' close() skips it once
                # the content was read.
                r.raw.close()
    finally:
        for name in _LOGGERS:
            logging.getLogger(name).removeFilter(hiding)


class _closing:
    """Closes each connection of the list on the way out, one that urllib3
    dropped on a Ctrl-C too: none is left to a finaliser, where a Ctrl-C
    would be lost."""

    def __init__(self, opened):
        self._opened = opened

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        _close_from(self._opened, 0)


def _close_from(opened, i):
    if i < len(opened):
        try:
            opened[i].close()
        finally:
            _close_from(opened, i + 1)


def _char_forms(ch):
    """Patterns of one character in every form a URL, a form or a web page
    may echo it: as written, its UTF-8 bytes percent-encoded once or twice
    (in either case; a login link's next= carries the URL), an HTML
    reference (named, or numeric with or without its semicolon), a JSON
    escape (\\uXXXX in either case, a surrogate pair past the BMP, and the
    short ones such as \\" and \\/), a blank as "+" ("%2B" once more
    encoded), its UTF-8 bytes read as Latin-1 (a page that names no
    charset, a header), and those as Python's repr or ascii() show them,
    \\xNN for a byte past ASCII (\\x80 to \\xa0 and \\xad, or all of them),
    a control character or \\' (an error that quotes a line it read)."""
    try:
        raw = ch.encode("utf-8", "surrogateescape")
    except UnicodeError:
        raw = ch.encode("utf-8", "surrogatepass")
    point = ord(ch)
    units = [point] if point < 0x10000 else [0xD800 + ((point - 0x10000) >> 10),
                                              0xDC00 + ((point - 0x10000) & 0x3FF)]
    forms = [re.escape(ch), re.escape(raw.decode("latin-1")),
             "(?i:%s)" % "".join("%%%02x" % b for b in raw),
             "(?i:%s)" % "".join("%%25%02x" % b for b in raw),
             "&#0*%d;?" % point, "(?i:&#x0*%x;?)" % point,
             "(?i:%s)" % "".join(r"\\u%04x" % u for u in units)]
    if point >= 0x80:
        forms.append("".join("(?:%s|%s)" % (re.escape(chr(b)), re.escape("\\x%02x" % b))
                             for b in raw))
    elif not ch.isprintable():
        forms.append(re.escape("\\x%02x" % point))
    forms += _NAMED.get(ch, [])
    if ch in _JSON_SHORT:
        forms.append(re.escape("\\" + _JSON_SHORT[ch]))
    return dict.fromkeys(forms)


_NAMED = {"&": ["&amp;"], "<": ["&lt;"], ">": ["&gt;"], '"': ["&quot;"], "'": ["&apos;", r"\\'"],
          " ": [r"\+", "(?i:%2b)"]}
_JSON_SHORT = {'"': '"', "\\": "\\", "/": "/", "\b": "b", "\f": "f", "\n": "n", "\r": "r",
               "\t": "t"}


def _pattern(secrets):
    """A pattern of the secrets in all their forms, character by character
    (so that forms mixed in one echo match too); None when there are none."""
    secrets = [s for s in secrets if s]
    if not secrets:
        return None
    return re.compile("|".join(
        "".join("(?:%s)" % "|".join(_char_forms(ch)) for ch in secret) for secret in secrets))


def _hidden(text, pattern):
    return pattern.sub("***", text) if pattern is not None and isinstance(text, str) else text


class _Blanking:
    """The pattern of a client's secrets (_pattern), kept up to date as they
    change: built while a call runs, before it can fail, since once it has
    no frame of this module holds the client."""

    __slots__ = ("pattern",)

    def __init__(self):
        self.pattern = None


# The loggers that may quote what went to a service or came back: urllib3
# warns of an answer's header it cannot parse, quoting the header, with
# exc_info.
_LOGGERS = ("urllib3.connectionpool", "urllib3.connection", "urllib3.poolmanager",
            "urllib3.util.retry", "requests")


class _Hiding(logging.Filter):
    """For the time of a request: a record that shows a secret shows ***
    in its place, as any Formatter writes it. Its exception's text is
    formatted here and blanked (a Formatter keeps it and does not format
    the exception again), and the exception becomes a blanked copy without
    its traceback, whose frames hold the request's body in their locals."""

    def __init__(self, blanking):
        super().__init__()
        self._blanking = blanking

    def filter(self, record):
        pattern = self._blanking.pattern
        if pattern is None:
            return True
        text = record.getMessage()
        if pattern.search(text):
            record.msg, record.args = _hidden(text, pattern), ()
        if record.exc_info and record.exc_info[1] is not None:
            shown = record.exc_text or logging.Formatter().formatException(record.exc_info)
            record.exc_text = _hidden(shown, pattern)
            clean = _without(record.exc_info[1], pattern)
            record.exc_info = (type(clean), clean, None)
        return True


def _text(error):
    try:
        return str(error)
    except Exception:
        return None


def _may_hold(error, pattern):
    """Whether an error may hold a secret: requests' (the request and its
    body, the answer), urllib3's, a JSON decoding error (the page), or one
    whose text shows it (or cannot be read)."""
    if isinstance(error, (requests.exceptions.RequestException, urllib3.exceptions.HTTPError,
                          json.JSONDecodeError)):
        return True
    text = _text(error)
    return text is None or (pattern is not None and pattern.search(text) is not None)


def _without(error, pattern):
    """A new error of the same type whose text shows none of the secrets and
    that carries nothing else: no request, response or chain. A type that a
    text alone does not make (urllib3's take their pool or connection) gives
    way to the nearest of its bases that does."""
    text = _hidden(_text(error) or "", pattern)
    clean = None
    if isinstance(error, json.JSONDecodeError):
        try:
            clean = type(error)(_hidden(error.msg, pattern), _hidden(error.doc, pattern),
                                error.pos)
        except Exception:
            pass
    for cls in type(error).__mro__:
        if clean is not None:
            break
        if issubclass(cls, BaseException):
            try:
                clean = cls(text)
            except Exception:
                pass
    clean.__suppress_context__ = True
    return clean


def _blank_chain(error, pattern, entry):
    """Each error below `error` in its chain (causes and contexts) that may
    hold a secret is put back by its blanked copy, or cut off where none can
    be made: a Ctrl-C that lands in a clean-up goes on with the error it
    interrupted as its context, blanked. One that goes on as it is loses its
    traceback, as `error` does: the frames of requests, urllib3 and this
    module keep the secrets in their locals. The walk stops at `entry`."""
    error.__traceback__ = None
    todo, seen = [error], {id(error)}
    while todo:
        link = todo.pop()
        for name in ("__cause__", "__context__"):
            nxt = getattr(link, name)
            if nxt is None or nxt is entry or id(nxt) in seen:
                continue
            seen.add(id(nxt))
            if not _may_hold(nxt, pattern):
                nxt.__traceback__ = None
                todo.append(nxt)
                continue
            try:
                clean = _without(nxt, pattern)
            except Exception:
                clean = None
            # Setting a cause sets __suppress_context__ too: it keeps its value.
            suppress = link.__suppress_context__
            setattr(link, name, clean)
            link.__suppress_context__ = suppress


def _settled(error, pattern, entry):
    """The error to raise in place of `error`: one that may hold a secret
    blanked (_without), any other itself, its chain blanked; either way
    without the frames of requests, urllib3 and this module, whose locals
    hold the secrets."""
    if _may_hold(error, pattern):
        return _without(error, pattern)
    _blank_chain(error, pattern, entry)
    return error


def _outcome(call, blanking, *args):
    """(True, what call.pop()(*args) returns), or (False, the error to raise
    in its place, _settled). Once the call has failed, no frame of this
    module holds the client (taken from the one-item list `call` as it
    starts) nor the error as it came: a Ctrl-C that lands while the error
    is dealt with goes on in its place, with that error as its context,
    blanked."""
    entry = sys.exception()  # the chain below it is the script's own
    try:
        try:
            return True, call.pop()(*args)
        except BaseException as e:
            return False, _settled(e, blanking.pattern, entry)
    except BaseException as e:
        return False, _settled(e, blanking.pattern, entry)


def _needed(value, what):
    if not value:
        raise RuntimeError("AipSpeech: %s is empty" % what)


def _utf8(value, what):
    """A credential that cannot be sent (undecodable bytes from the
    environment) is named, never shown."""
    try:
        value.encode("utf-8")
    except UnicodeError:
        bad = True
    else:
        bad = False
    if bad:
        raise ValueError("AipSpeech: %s is not valid UTF-8 text" % what)


class AipSpeech:
    """Speech recognition and synthesis client."""

    def __init__(self, appId, apiKey, secretKey):
        # This frame holds the script's own arguments, as the script's does;
        # once the call has failed, the frames below it hold none of them.
        self._blanking = _Blanking()
        done, result = _outcome([self._configure], self._blanking, appId, apiKey, secretKey)
        if not done:
            # Raised from a frame that holds nothing else: the error's
            # traceback starts at the call.
            del self, appId, apiKey, secretKey
            raise result

    def _configure(self, appId, apiKey, secretKey):
        # No I/O here: the token is fetched by the first call that needs it.
        self._app_id = str(appId)
        self._api_key = str(apiKey)
        self._secret_key = str(secretKey)
        self._blanking.pattern = _pattern([self._api_key, self._secret_key])
        self._token_url = _setting("CONTROL_AIP_TOKEN_URL")
        self._asr_url = _setting("CONTROL_AIP_ASR_URL")
        self._tts_url = _setting("CONTROL_AIP_TTS_URL")
        self._timeout = _timeout()
        self._max_body = _max_body()
        self._token = None
        self._token_expiry = 0.0
        self._cuid = "%012x" % uuid.getnode()

    def __repr__(self):
        return "<aip.speech.AipSpeech>"

    # ---- token ----

    def _get_token(self):
        """The access token, or the service's refusal as a dict."""
        if self._token is not None and time.time() < self._token_expiry:
            return self._token
        self._token = None
        _needed(self._token_url, "the token endpoint CONTROL_AIP_TOKEN_URL")
        _needed(self._api_key, "the API key (vocal: CONTROL_VOCAL_API_KEY)")
        _needed(self._secret_key, "the secret key (vocal: CONTROL_VOCAL_SECRET_KEY)")
        _utf8(self._api_key, "the API key (vocal: CONTROL_VOCAL_API_KEY)")
        _utf8(self._secret_key, "the secret key (vocal: CONTROL_VOCAL_SECRET_KEY)")
        # Its lifetime counts from the asking: the service's clock started
        # before the answer came, so the token is never used past its end.
        asked = time.time()
        answer, status = _post(
            self._token_url, self._timeout, self._max_body, self._blanking, _json_and_status,
            data={
                "grant_type": "client_credentials",
                "client_id": self._api_key,
                "client_secret": self._secret_key,
            })
        token = answer.get("access_token") if isinstance(answer, dict) else None
        if not token:
            return _refusal(answer, status)
        try:
            lifetime = float(answer.get("expires_in", 0))
        except (TypeError, ValueError):
            lifetime = 0.0
        token = str(token)
        # Blanked from here on, before it is kept.
        self._blanking.pattern = _pattern([self._api_key, self._secret_key, token])
        self._token = token
        self._token_expiry = asked + lifetime
        return self._token

    # ---- recognition ----

    def asr(self, speech=None, format="pcm", rate=16000, options=None):
        """Recognises the audio bytes; returns the service's answer (a dict)."""
        call, blanking = [self._asr], self._blanking
        del self  # the client holds the secrets: gone from here before the call
        done, result = _outcome(call, blanking, speech, format, rate, options)
        if done:
            return result
        raise result

    def _asr(self, speech, format, rate, options):
        data = bytes(speech) if speech is not None else b""
        _needed(self._asr_url, "the recognition endpoint CONTROL_AIP_ASR_URL")
        token = self._get_token()
        if isinstance(token, dict):
            return token
        body = {
            "format": format,
            "rate": rate,
            "channel": 1,
            "cuid": self._cuid,
            "token": token,
            "speech": base64.b64encode(data).decode("ascii"),
            "len": len(data),
        }
        body.update(options or {})
        answer, status = _post(self._asr_url, self._timeout, self._max_body, self._blanking,
                               _json_and_status, data=json.dumps(body),
                               headers={"Content-Type": "application/json"})
        return answer if isinstance(answer, dict) else _refusal(answer, status)

    # ---- synthesis ----

    def synthesis(self, text, lang="zh", ctp=1, options=None):
        """MP3 bytes of the spoken text, or the service's refusal as a dict."""
        call, blanking = [self._synthesis], self._blanking
        del self  # as in asr
        done, result = _outcome(call, blanking, text, lang, ctp, options)
        if done:
            return result
        raise result

    def _synthesis(self, text, lang, ctp, options):
        _needed(self._tts_url, "the synthesis endpoint CONTROL_AIP_TTS_URL")
        token = self._get_token()
        if isinstance(token, dict):
            return token
        form = {"tex": text, "lan": lang, "ctp": ctp, "cuid": self._cuid, "tok": token}
        form.update(options or {})
        return _post(self._tts_url, self._timeout, self._max_body, self._blanking,
                     _audio_or_refusal, data=form)


def _audio_or_refusal(r):
    ctype = r.headers.get("Content-Type", "")
    if r.status_code == 200 and ctype.startswith("audio"):
        if not r.content:
            raise requests.exceptions.HTTPError(
                "the speech service answered %d without audio" % r.status_code)
        return r.content
    answer = _json_or_raise(r)
    return answer if isinstance(answer, dict) else _refusal(answer, r.status_code)


def _json_and_status(r):
    return _json_or_raise(r), r.status_code


# The charsets an answer may name: the encodings of the WHATWG Encoding
# Standard and Python's other standard text codecs, each decoded in one
# linear pass (punycode's decoding, say, grows with the square of the
# length; idna is no charset).
_CHARSETS = (
    "ascii", "big5", "big5hkscs", "cp037", "cp273", "cp424", "cp437", "cp500", "cp720", "cp737",
    "cp775", "cp850", "cp852", "cp855", "cp856", "cp857", "cp858", "cp860", "cp861", "cp862",
    "cp863", "cp864", "cp865", "cp866", "cp869", "cp874", "cp875", "cp932", "cp949", "cp950",
    "cp1006", "cp1026", "cp1125", "cp1140", "cp1250", "cp1251", "cp1252", "cp1253", "cp1254",
    "cp1255", "cp1256", "cp1257", "cp1258", "euc_jp", "euc_jis_2004", "euc_jisx0213", "euc_kr",
    "gb2312", "gbk", "gb18030", "hz", "iso2022_jp", "iso2022_jp_1", "iso2022_jp_2",
    "iso2022_jp_2004", "iso2022_jp_3", "iso2022_jp_ext", "iso2022_kr", "latin_1", "iso8859_2",
    "iso8859_3", "iso8859_4", "iso8859_5", "iso8859_6", "iso8859_7", "iso8859_8", "iso8859_9",
    "iso8859_10", "iso8859_11", "iso8859_13", "iso8859_14", "iso8859_15", "iso8859_16", "johab",
    "koi8_r", "koi8_t", "koi8_u", "kz1048", "mac_cyrillic", "mac_greek", "mac_iceland",
    "mac_latin2", "mac_roman", "mac_turkish", "ptcp154", "shift_jis", "shift_jis_2004",
    "shift_jisx0213", "utf_32", "utf_32_be", "utf_32_le", "utf_16", "utf_16_be", "utf_16_le",
    "utf_7", "utf_8", "utf_8_sig")
_CHARSET_NAME = re.compile(r"[A-Za-z0-9._:+-]{1,64}")


def _known_charset(name):
    """The codec's name of a charset an answer names, or None for a name
    that is not one of _CHARSETS (as written or as an alias), or that has
    bytes no charset name has."""
    if not _CHARSET_NAME.fullmatch(name):
        return None
    try:
        found = codecs.lookup(name).name
    except LookupError:
        return None
    for known in _CHARSETS:
        try:
            if codecs.lookup(known).name == found:
                return found
        except LookupError:
            pass
    return None


def _charset(r):
    """The charset the answer's Content-Type names, or None."""
    for param in r.headers.get("Content-Type", "").split(";")[1:]:
        name, _, value = param.partition("=")
        value = value.strip(" \"'")
        if name.strip().lower() == "charset" and value:
            return value
    return None


def _json_or_raise(r):
    """The JSON answer, decoded in the charset it names or else as JSON's
    standard has it (UTF-8, or UTF-16/32 by its first bytes), never guessed:
    requests' guess reads the whole body in Python, seconds per megabyte past
    the deadline. An answer that does not decode, is not JSON or names a
    charset other than _CHARSETS is a transport failure, raised with no
    context that would carry the page."""
    named = _charset(r)
    encoding = None if named is None else _known_charset(named)
    if named is None or encoding is not None:
        try:
            if named is None:
                return json.loads(r.content)
            return json.loads(codecs.getincrementaldecoder(encoding)().decode(r.content, True))
        except ValueError:
            pass
    r.raise_for_status()
    raise requests.exceptions.InvalidJSONError(
        "the speech service answered %d with a body that is not JSON" % r.status_code)


def _refusal(answer, status):
    """A refusal as the callers read it: a dict that holds "err_msg"."""
    out = dict(answer) if isinstance(answer, dict) else {}
    if "err_msg" not in out:
        msg = out.get("error_description") or out.get("error") or "refused (HTTP %d)" % status
        out["err_msg"] = str(msg)
    out.setdefault("err_no", status)
    return out
