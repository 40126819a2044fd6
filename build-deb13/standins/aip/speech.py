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
service's refusals come back as dicts; transport failures raise requests'
errors.
"""
import base64
import json
import os
import time
import uuid

import requests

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
        r = requests.post(self._token_url, data={
            "grant_type": "client_credentials",
            "client_id": self._api_key,
            "client_secret": self._secret_key,
        }, timeout=self._timeout)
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
        r = requests.post(self._asr_url, data=json.dumps(body),
                          headers={"Content-Type": "application/json"}, timeout=self._timeout)
        answer = _json_or_raise(r)
        return answer if isinstance(answer, dict) else _refusal(answer, r.status_code)

    # ---- synthesis ----

    def synthesis(self, text, lang="zh", ctp=1, options=None):
        """MP3 bytes of the spoken text, or the service's refusal as a dict."""
        token = self._get_token()
        if isinstance(token, dict):
            return token
        form = {"tex": text, "lan": lang, "ctp": ctp, "cuid": self._cuid, "tok": token}
        form.update(options or {})
        r = requests.post(self._tts_url, data=form, timeout=self._timeout)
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
