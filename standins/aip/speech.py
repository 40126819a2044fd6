"""Off-robot stand-in for the speech SDK client.

Speaks the speech service's public REST protocol: an OAuth client-credentials
token (kept until it expires), recognition as a JSON POST with base64 audio,
synthesis as a form POST. The endpoints are settings, read from the
environment when a client is created:

  CONTROL_AIP_TOKEN_URL  token endpoint
  CONTROL_AIP_ASR_URL    recognition endpoint
  CONTROL_AIP_TTS_URL    synthesis endpoint
  CONTROL_AIP_TIMEOUT    seconds every request may take (default 10)

TLS is verified (REQUESTS_CA_BUNDLE names another CA file). Credentials
travel only in request bodies and never appear in an error message. The
time-out bounds each request as a whole, and no redirect is followed (the
service answers in place). An endpoint or credential that a call needs and
that is empty is a RuntimeError naming it, before any request. The
service's refusals come back as dicts; transport failures raise requests'
errors.
"""
import base64
import io
import json
import os
import socket
import time
import uuid

import requests
import urllib3.connection
import urllib3.connectionpool

DEFAULT_TIMEOUT = 10.0


def _setting(name):
    return os.environ.get(name, "")


def _timeout():
    text = os.environ.get("CONTROL_AIP_TIMEOUT", "")
    if not text:
        return DEFAULT_TIMEOUT
    value = float(text)
    if not value > 0:
        raise ValueError("CONTROL_AIP_TIMEOUT must be a positive number of seconds")
    return value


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


def _bounded_adapter(deadline):
    """A transport whose connections connect, send and read by the deadline."""

    def left():
        rest = deadline - time.monotonic()
        if rest <= 0:
            raise socket.timeout("timed out")
        return rest

    def connection(base):
        def _new_conn(self):
            self.timeout = left()
            sock = base._new_conn(self)
            sock.settimeout(left())  # the TLS handshake too
            return sock

        def connect(self):
            base.connect(self)
            self.sock = _DeadlineSocket(self.sock, deadline)

        return type(base.__name__, (base,), {"_new_conn": _new_conn, "connect": connect})

    def pool(base, conn):
        return type(base.__name__, (base,), {"ConnectionCls": connection(conn)})

    adapter = requests.adapters.HTTPAdapter()
    adapter.poolmanager.pool_classes_by_scheme = {
        "http": pool(urllib3.connectionpool.HTTPConnectionPool,
                     urllib3.connection.HTTPConnection),
        "https": pool(urllib3.connectionpool.HTTPSConnectionPool,
                      urllib3.connection.HTTPSConnection),
    }
    return adapter


def _post(url, timeout, **kwargs):
    """One POST, ended within `timeout` seconds as a whole; a redirect is
    refused, never followed (it would carry the body elsewhere)."""
    adapter = _bounded_adapter(time.monotonic() + timeout)
    with requests.Session() as session:
        session.mount("http://", adapter)
        session.mount("https://", adapter)
        r = session.post(url, timeout=(timeout, timeout), allow_redirects=False, **kwargs)
    if r.is_redirect:
        raise requests.exceptions.HTTPError(
            "the speech service answered %d (a redirect), which is not followed"
            % r.status_code, response=r)
    return r


def _needed(value, what):
    if not value:
        raise RuntimeError("AipSpeech: %s is empty" % what)


class AipSpeech:
    """Speech recognition and synthesis client."""

    def __init__(self, appId, apiKey, secretKey):
        # No I/O here: the token is fetched by the first call that needs it.
        self._app_id = str(appId)
        self._api_key = str(apiKey)
        self._secret_key = str(secretKey)
        self._token_url = _setting("CONTROL_AIP_TOKEN_URL")
        self._asr_url = _setting("CONTROL_AIP_ASR_URL")
        self._tts_url = _setting("CONTROL_AIP_TTS_URL")
        self._timeout = _timeout()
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
        r = _post(self._token_url, self._timeout, data={
            "grant_type": "client_credentials",
            "client_id": self._api_key,
            "client_secret": self._secret_key,
        })
        answer = _json_or_raise(r)
        token = answer.get("access_token") if isinstance(answer, dict) else None
        if not token:
            return _refusal(answer, r.status_code)
        try:
            lifetime = float(answer.get("expires_in", 0))
        except (TypeError, ValueError):
            lifetime = 0.0
        self._token = str(token)
        self._token_expiry = time.time() + lifetime
        return self._token

    # ---- recognition ----

    def asr(self, speech=None, format="pcm", rate=16000, options=None):
        """Recognises the audio bytes; returns the service's answer (a dict)."""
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
        r = _post(self._asr_url, self._timeout, data=json.dumps(body),
                  headers={"Content-Type": "application/json"})
        answer = _json_or_raise(r)
        return answer if isinstance(answer, dict) else _refusal(answer, r.status_code)

    # ---- synthesis ----

    def synthesis(self, text, lang="zh", ctp=1, options=None):
        """MP3 bytes of the spoken text, or the service's refusal as a dict."""
        _needed(self._tts_url, "the synthesis endpoint CONTROL_AIP_TTS_URL")
        token = self._get_token()
        if isinstance(token, dict):
            return token
        form = {"tex": text, "lan": lang, "ctp": ctp, "cuid": self._cuid, "tok": token}
        form.update(options or {})
        r = _post(self._tts_url, self._timeout, data=form)
        ctype = r.headers.get("Content-Type", "")
        if r.status_code == 200 and ctype.startswith("audio"):
            return r.content
        answer = _json_or_raise(r)
        return answer if isinstance(answer, dict) else _refusal(answer, r.status_code)


def _json_or_raise(r):
    """The JSON answer; an answer that is not JSON is a transport failure."""
    try:
        return r.json()
    except ValueError:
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
