"""The speech SDK stand-in `aip.speech.AipSpeech` against a local speech
service: token, recognition, synthesis, refusals, failures and TLS."""
import base64
import json
import logging
import sys
import time
import traceback
import types
import urllib.parse

import pytest
import requests
import urllib3

import vocal_support as vs
from child_runner import limit
import aip.speech
from aip.speech import AipSpeech

ca, guesses, decoded = vs.ca, vs.guesses, vs.decoded  # fixtures defined once for the vocal tests


@pytest.fixture
def service(ca, monkeypatch):
    with vs.SpeechService(tls=ca) as s:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca.ca_file)
        monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", s.token_url)
        monkeypatch.setenv("CONTROL_AIP_ASR_URL", s.asr_url)
        monkeypatch.setenv("CONTROL_AIP_TTS_URL", s.tts_url)
        monkeypatch.delenv("CONTROL_AIP_TIMEOUT", raising=False)
        yield s


def client(s, secret=None):
    return AipSpeech(s.app_id, s.api_key, secret or s.secret_key)


def no_credentials_shown(s, *texts):
    for seen in s.requests:
        texts += (seen.path, seen.query)
    for t in texts:
        assert s.api_key not in t and s.secret_key not in t


def test_recognition_and_cached_token(service):
    c = client(service)
    assert service.requests == []  # the constructor does no I/O
    audio = b"RIFF\x00\x01wave data"
    ans = c.asr(audio, "wav", 16000, {"dev_pid": 1537})
    assert ans["err_msg"] == "success." and ans["result"] == ["继续巡线"]
    assert c.asr(audio, "wav", 16000, {"dev_pid": 1537})["result"] == ["继续巡线"]
    token, first, second = service.requests
    assert token.method == "POST" and token.query == ""
    assert dict(urllib.parse.parse_qsl(token.body.decode())) == {
        "grant_type": "client_credentials", "client_id": service.api_key,
        "client_secret": service.secret_key}
    body = json.loads(first.body)
    assert first.headers["Content-Type"] == "application/json"
    assert (body["format"], body["rate"], body["dev_pid"], body["len"]) == ("wav", 16000, 1537,
                                                                            len(audio))
    assert base64.b64decode(body["speech"]) == audio and body["token"] == "token-1"
    assert service.tokens_issued == 1
    no_credentials_shown(service)


def test_token_renewed_when_it_expires(service, monkeypatch):
    # One clock for the service and the client, moved here, so the token
    # ends when we say however slow the machine; the token's answer takes
    # 5 s of it, which the client's lifetime must count.
    now = [1000.0]
    monkeypatch.setattr(aip.speech, "time", types.SimpleNamespace(
        time=lambda: now[0], monotonic=time.monotonic))
    service.clock = lambda: now[0]
    service.expires_in = 60
    answer = service.answer

    def slow_token(seen):
        reply = answer(seen)
        if seen.path == "/oauth/2.0/token":
            now[0] += 5
        return reply

    monkeypatch.setattr(service, "answer", slow_token)
    c = client(service)
    asked = now[0]
    c.asr(b"a", "wav", 16000, {"dev_pid": 1537})
    c.synthesis("你好", "zh", 1, {"vol": 9, "per": 0, "spd": 5, "plt": 10})
    assert service.tokens_issued == 1
    for at, issued in ((asked + 59.9, 1), (asked + 60.1, 2)):
        now[0] = at
        assert c.asr(b"a", "wav", 16000, {"dev_pid": 1537})["err_msg"] == "success."
        assert service.tokens_issued == issued


def test_synthesis_audio_and_refusal(service):
    c = client(service)
    service.tts_audio = b"\xff\xfbmp3 bytes"
    assert c.synthesis("你好&x=1", "zh", 1, {"vol": 9, "per": 4, "spd": 5, "plt": 10}) == \
        service.tts_audio
    form = dict(urllib.parse.parse_qsl(service.requests[-1].body.decode()))
    assert (form["tex"], form["lan"], form["ctp"], form["tok"], form["per"], form["plt"]) == (
        "你好&x=1", "zh", "1", "token-1", "4", "10")
    service.tts_refusal = {"err_no": 501, "err_msg": "bad options"}
    assert c.synthesis("你好", "zh", 1, {}) == {"err_no": 501, "err_msg": "bad options"}
    service.asr_answers = [{"err_no": 3301, "err_msg": "speech quality error."}]
    assert c.asr(b"a", "wav", 16000, {"dev_pid": 1537})["err_msg"] == "speech quality error."


def test_refused_credentials_come_back_as_dict(service):
    c = client(service, secret="wrong-secret")
    for ans in [c.asr(b"a", "wav", 16000, {"dev_pid": 1537}), c.synthesis("你好", "zh", 1, {})]:
        assert isinstance(ans, dict) and ans["err_msg"] != "success."
        no_credentials_shown(service, json.dumps(ans))
    assert [r.path for r in service.requests] == ["/oauth/2.0/token"] * 2


def test_transport_failures_raise_without_credentials(service, monkeypatch):
    c = client(service)
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(requests.exceptions.SSLError) as e:
        c.asr(b"a", "wav", 16000, {"dev_pid": 1537})
    no_credentials_shown(service, str(e.value))
    with vs.Service() as dead:
        url = dead.url
    monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", url + "/oauth/2.0/token")
    with pytest.raises(requests.ConnectionError) as e:
        client(service).synthesis("你好", "zh", 1, {})
    no_credentials_shown(service, str(e.value))


def test_requests_bounded_in_time(service, monkeypatch):
    monkeypatch.setenv("CONTROL_AIP_TIMEOUT", str(limit(0.3)))
    service.delay = limit(2)
    t = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout):
        client(service).asr(b"a", "wav", 16000, {"dev_pid": 1537})
    assert time.monotonic() - t < limit(1.5)


# An answer that is not UTF-8 and names no charset, at the size limit's end
# of the scale: read as JSON's standard has it, never by requests' guess of
# its charset (a pass of Python over the whole body, seconds per megabyte
# past the deadline). Token, recognition and synthesis alike.
REFUSAL = '{"err_no": 3300, "err_msg": "拒绝"}'


@pytest.mark.parametrize("ctype, body, outcome", [
    ("application/octet-stream", b'{"err_msg": "' + b"\xb5" * (3 << 20) + b'"}',
     requests.exceptions.InvalidJSONError),
    (None, REFUSAL.encode("utf-16"), "拒绝"),
    ("text/plain; charset=gbk", REFUSAL.encode("gbk"), "拒绝"),
], ids=["3 MiB not UTF-8", "UTF-16", "GBK"])
@pytest.mark.parametrize("endpoint", ["TOKEN", "ASR", "TTS"])
def test_answer_decoded_without_a_guess(service, monkeypatch, guesses, ctype, body, outcome,
                                        endpoint):
    head = b"HTTP/1.1 200 OK\r\nConnection: close\r\n" + (
        b"Content-Type: %s\r\n" % ctype.encode() if ctype else b"")
    with vs.Raw(lambda request: head + b"\r\n" + body) as odd:
        monkeypatch.setenv("CONTROL_AIP_%s_URL" % endpoint, odd.url + "/x")
        c = client(service)
        if endpoint == "TTS":
            call, args = c.synthesis, ("你好", "zh", 1, {})
        else:
            call, args = c.asr, (b"a", "wav", 16000, {})
        if isinstance(outcome, type):
            with pytest.raises(outcome):
                call(*args)
        else:
            assert call(*args)["err_msg"] == outcome
    assert guesses == []


# Only a charset an answer may name is decoded; any other name, or one with
# odd bytes, is "not JSON" before any byte is decoded, and a UTF-16/32 page
# that breaks part-way is decoded in at most two passes. The time is the
# bytes decoded.
@pytest.mark.parametrize("ctype, body, most", [
    ("application/json; charset=punycode", REFUSAL.encode("punycode"), 0),
    ("application/json; charset=idna", REFUSAL.encode(), 0),
    ("application/json; charset=utf-8\x00", REFUSAL.encode(), 0),
    ("application/json; charset=utf-16", b"\xfe\xff" + REFUSAL.encode("utf-16-be")[:20] +
     b"\xdc\x00" + REFUSAL.encode("utf-16-be")[20:], 2),
    ("application/json", b"\0\0\xfe\xff" + REFUSAL.encode("utf-32-be")[:20] + b"\0\x11\0\0" +
     REFUSAL.encode("utf-32-be")[20:], 2),
], ids=["punycode", "idna", "NUL", "UTF-16, broken", "UTF-32 by its mark, broken"])
def test_charsets(service, monkeypatch, decoded, ctype, body, most):
    head = b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: %s\r\n" % ctype.encode()
    with vs.Raw(lambda request: head + b"\r\n" + body) as odd:
        monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", odd.url + "/x")
        with pytest.raises(requests.exceptions.InvalidJSONError):
            client(service).asr(b"a", "wav", 16000, {})
    assert sum(decoded.decoders) + sum(decoded.loads) <= most * len(body), (
        decoded.decoders, decoded.loads)


@pytest.mark.parametrize("name, value", [
    ("CONTROL_AIP_TIMEOUT", "inf"), ("CONTROL_AIP_TIMEOUT", "nan"), ("CONTROL_AIP_TIMEOUT", "0"),
    ("CONTROL_AIP_TIMEOUT", "-1"), ("CONTROL_AIP_TIMEOUT", "1e7"), ("CONTROL_AIP_TIMEOUT", "soon"),
    ("CONTROL_AIP_MAX_BODY", "0"), ("CONTROL_AIP_MAX_BODY", "-5"), ("CONTROL_AIP_MAX_BODY", "1e6"),
    ("CONTROL_AIP_MAX_BODY", "lots"),
])
def test_unusable_settings_refused_at_creation(service, monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=name):
        client(service)
    assert service.requests == []


def test_answer_size_limited(service, monkeypatch):
    monkeypatch.setenv("CONTROL_AIP_MAX_BODY", "1000")
    c = client(service)
    service.tts_audio = b"\xff" * 1000
    assert c.synthesis("你好", "zh", 1, {}) == service.tts_audio
    service.tts_audio += b"\xff"
    with pytest.raises(requests.RequestException, match="CONTROL_AIP_MAX_BODY"):
        c.synthesis("你好", "zh", 1, {})


@pytest.mark.parametrize("status, ctype, body", [
    (300, "application/json", b"{}"), (304, "application/json", b""),
    (302, "application/json", b"{}"), (200, "audio/mp3", b""),
])
def test_answer_that_is_no_answer_fails(service, status, ctype, body):
    c = client(service)
    c.asr(b"a", "wav", 16000, {"dev_pid": 1537})  # a token in hand
    service.forced = (status, ctype, body)
    with pytest.raises(requests.HTTPError, match=str(status)):
        c.synthesis("你好", "zh", 1, {})
    if status != 200:
        with pytest.raises(requests.HTTPError, match=str(status)):
            client(service).asr(b"a", "wav", 16000, {"dev_pid": 1537})


def test_errors_hold_no_secret(service, monkeypatch):
    secrets = [service.api_key, service.secret_key, "token-1"]
    c = client(service)
    c.asr(b"a", "wav", 16000, {"dev_pid": 1537})
    # A failed answer: requests' HTTPError would carry the request, its
    # body holding the token (or, for the token request, the secret key).
    service.forced = (500, "text/plain", b"busy")
    errors = []
    for call in (lambda: c.asr(b"a", "wav", 16000, {}), lambda: c.synthesis("a", "zh", 1, {}),
                 lambda: client(service).asr(b"a", "wav", 16000, {})):
        with pytest.raises(requests.HTTPError) as e:
            call()
        errors.append(e.value)
    service.forced = None
    monkeypatch.setenv("CONTROL_AIP_TIMEOUT", "0.5")
    with vs.Proxy() as proxy:
        for k, v in vs.proxy_env(proxy).items():
            monkeypatch.setenv(k, v)
        with pytest.raises(requests.Timeout) as e:
            client(service).asr(b"a", "wav", 16000, {})
    errors.append(e.value)
    for err in errors:
        assert vs.secret_paths(err, secrets) == [], err
    with pytest.raises(ValueError, match="secret key") as e:
        AipSpeech(service.app_id, service.api_key, "SECRET-\udcff").asr(b"a", "wav", 16000, {})
    assert vs.secret_paths(e.value, ["SECRET-"]) == []


@pytest.mark.parametrize("refused, owner, name, context", [
    ("token", requests.Session, "close", requests.ConnectionError),
    ("recognition", requests.Session, "close", requests.ConnectionError),
    # a page that is not JSON echoing the keys, as its answer closes
    ("page", urllib3.response.HTTPResponse, "close", requests.HTTPError),
])
def test_ctrl_c_in_clean_up_carries_no_secret(service, monkeypatch, refused, owner, name,
                                              context):
    # A Ctrl-C landing while a refused request's error is handled goes on
    # with that error, blanked, as its context: the token request's body
    # holds the keys, the recognition request's the token.
    secrets = [service.api_key, service.secret_key, "token-1"]
    if refused == "page":
        forms = [form for secret in secrets[:2] for form in vs.echoes(secret).values()]
        service.forced = (500, "text/html", "<br>".join(forms).encode())
        secrets = forms
    else:
        with vs.Service() as dead:
            url = dead.url
        monkeypatch.setenv("CONTROL_AIP_%s_URL" % ("TOKEN" if refused == "token" else "ASR"), url)
    # the token request's clean-up comes first when recognition is refused
    at = 2 if refused == "recognition" else 1
    with vs.ctrl_c_in(monkeypatch, owner, name, at) as calls, \
            pytest.raises(KeyboardInterrupt) as e:
        client(service).asr(b"a", "wav", 16000, {})
    assert len(calls) == at
    assert isinstance(e.value.__context__, context)
    assert vs.secret_paths(e.value, secrets) == []


# A real Ctrl-C as the answer starts to close: the call closes it itself, on
# a good answer and an error answer alike, and the interrupt ends the call,
# the call's own error (blanked) as its context. Left to the answer's
# finaliser, the close would come later and the Ctrl-C be only printed.
@pytest.mark.parametrize("forced, context", [
    (None, None),
    ((500, "text/plain", b"busy"), requests.HTTPError),
], ids=["audio", "error"])
def test_ctrl_c_as_the_answer_closes_ends_the_call(service, monkeypatch, forced, context):
    c = client(service)
    c.asr(b"a", "wav", 16000, {})  # the token in hand
    service.forced = forced
    vs.check_ctrl_c_as_answer_closes(monkeypatch, c.synthesis, ("你好", "zh", 1, {}), context,
                                     [service.api_key, service.secret_key, "token-1"])


# A Ctrl-C at any point of the connect wait ends the call with
# KeyboardInterrupt alone, the socket closed by the call (none left to the
# garbage collector's "unclosed" warning).
def test_ctrl_c_in_the_connect_wait_is_keyboard_interrupt(service, monkeypatch):
    runs, last = vs.ctrl_c_in_connect_wait(monkeypatch, client(service).asr, b"a", "wav", 16000,
                                           {})
    assert runs, "no press landed in the wait"
    for where, e, unclosed in runs:
        assert isinstance(e, KeyboardInterrupt) and unclosed == [], (where, repr(e), unclosed)
    assert last == (None, [])


# A Ctrl-C that comes in as the connecting worker hands the socket over, or
# at any step of the stand-in's once the socket came back, ends the call,
# the socket closed by it.
def test_ctrl_c_as_the_connection_is_handed_over(service, monkeypatch):
    runs = vs.ctrl_c_at_hand_over(monkeypatch, client(service).asr, b"a", "wav", 16000, {})
    assert len(runs) > 1
    for where, e, unclosed in runs:
        assert isinstance(e, KeyboardInterrupt) and unclosed == [], (where, repr(e), unclosed)


@pytest.mark.parametrize("owner, name, at", [
    (None, None, 0),  # the recognition endpoint refuses: no interrupt
    (requests.Session, "send", 1),  # the token request
    (urllib3.connectionpool.HTTPConnectionPool, "urlopen", 2),  # recognition
    (urllib3.response.HTTPResponse, "read", 1),  # the token's answer
])
def test_error_leaves_no_frame_holding_a_secret(service, monkeypatch, owner, name, at):
    # The frames of requests, urllib3 and the stand-in keep the keys, the
    # token and the URL in their locals, which a traceback printed with its
    # locals shows: the traceback starts at the call.
    if owner is None:
        with vs.Service() as dead:
            monkeypatch.setenv("CONTROL_AIP_ASR_URL", dead.url)
        e = vs.raised(client(service).asr, b"a", "wav", 16000, {})
        assert isinstance(e, requests.ConnectionError), repr(e)
    else:
        with vs.ctrl_c_in(monkeypatch, owner, name, at) as calls:
            e = vs.raised(client(service).asr, b"a", "wav", 16000, {})
        assert isinstance(e, KeyboardInterrupt) and len(calls) == at, repr(e)
    assert service.tokens_issued == (0 if owner is requests.Session else 1)
    secrets = [service.api_key, service.secret_key, "token-1"]
    assert vs.frame_secrets(e, secrets) == []
    frames = []
    tb = e.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert frames == ["raised", "asr"], frames  # starts at the call
    assert vs.secret_paths(e, secrets) == []
    printed = "".join(traceback.TracebackException(type(e), e, e.__traceback__,
                                                   capture_locals=True).format())
    assert not [s for s in secrets if s in printed], printed


@pytest.mark.parametrize("failure", ["token refused", "recognition refused", "page"])
def test_ctrl_c_after_a_failure_leaves_no_frame_holding_a_secret(service, monkeypatch, failure):
    # Once a call has failed, the stand-in deals with the error: a Ctrl-C at
    # each call it makes meanwhile goes on holding no secret, in its chain or
    # in the locals of the frames of its traceback or its chain's.
    secrets = [service.api_key, service.secret_key, "token-1"]
    c = client(service)
    call = "asr", b"a", "wav", 16000, {}
    if failure == "token refused":
        with vs.Service() as dead:
            monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", dead.url)
        c = client(service)
    else:
        c.synthesis("a", "zh", 1, {})  # the token in hand
        if failure == "recognition refused":
            with vs.Service() as dead:
                c._asr_url = dead.url
        else:
            secrets = [form for secret in secrets for form in vs.echoes(secret).values()]
            service.forced = (500, "text/html", "<br>".join(secrets).encode())
            call = "synthesis", "a", "zh", 1, {}
    runs = vs.ctrl_c_at_each_call_after(aip.speech, getattr(c, call[0]), *call[1:])
    assert len(runs) > 10, runs
    for where, e in runs:
        assert isinstance(e, KeyboardInterrupt), (where, repr(e))
        assert vs.frame_secrets(e, secrets) == [], where
        assert vs.secret_paths(e, secrets) == [], where
        printed = "".join(traceback.TracebackException(type(e), e, e.__traceback__,
                                                       capture_locals=True).format())
        assert not [s for s in secrets if s in printed], (where, printed)
    assert sys.exception() is None


HOSTILE_SECRET = "Sëcret-密钥 'x'/+"


@pytest.mark.parametrize("answer", ["no status line", "header without a colon"])
def test_secrets_echoed_where_python_reads_latin1_hidden(service, monkeypatch, caplog, answer):
    # A token endpoint that echoes the credentials, as sent and as written,
    # where http.client reads Latin-1: as its status line (the error quotes
    # it as repr shows it) or as a header line without a colon (urllib3
    # warns, quoting it, with exc_info).
    def echo(request):
        echoed = (HOSTILE_SECRET + " " + service.api_key + " ").encode() + request.split(
            b"\r\n\r\n", 1)[1] + b"\r\n"
        if answer == "no status line":
            return echoed
        return (b"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                b"Connection: close\r\n" + echoed + b"\r\n" + b'{"error": "invalid_client"}')

    shown = [form for secret in (service.api_key, HOSTILE_SECRET)
             for form in list(vs.echoes(secret).values()) + vs.read_as_latin1(secret)]
    with vs.Raw(echo) as hostile, caplog.at_level(logging.WARNING, logger="urllib3"):
        monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", hostile.url + "/token")
        c = client(service, secret=HOSTILE_SECRET)
        if answer == "no status line":
            with pytest.raises(requests.ConnectionError, match="BadStatusLine") as e:
                c.asr(b"a", "wav", 16000, {})
            assert not [form for form in shown if form in str(e.value)], str(e.value)
            assert vs.secret_paths(e.value, shown) == []
        else:
            assert c.asr(b"a", "wav", 16000, {})["err_msg"] == "invalid_client"
    assert len(hostile.requests) == 1
    assert HOSTILE_SECRET.encode() not in hostile.requests[0]  # sent form-encoded
    vs.check_header_warnings(caplog.records, shown, answer != "no status line")


def test_creation_error_leaves_no_frame_holding_a_key(service, monkeypatch):
    monkeypatch.setenv("CONTROL_AIP_TIMEOUT", "soon")
    e = vs.raised(AipSpeech, service.app_id, service.api_key, service.secret_key)
    assert isinstance(e, ValueError) and "CONTROL_AIP_TIMEOUT" in str(e), repr(e)
    tb = e.__traceback__.tb_next  # past the caller's frame: the constructor's alone
    assert tb.tb_frame.f_code.co_name == "__init__" and tb.tb_next is None
    assert vs.secret_paths(dict(tb.tb_frame.f_locals), [service.api_key, service.secret_key]) == []


def test_through_a_proxy(service, monkeypatch):
    with vs.Proxy(forward=True) as proxy:
        for k, v in vs.proxy_env(proxy).items():
            monkeypatch.setenv(k, v)
        assert client(service).asr(b"a", "wav", 16000, {})["err_msg"] == "success."
    assert [line.rsplit(" ", 1)[0] for line in proxy.lines] == ["CONNECT " + service.host] * 2


@pytest.mark.parametrize("head", [None, vs.BODY_HEAD], ids=["header", "body"])
def test_trickling_answer_ends_with_read_timeout(service, monkeypatch, ca, head):
    # One byte every 0.5 s for a minute, of the header or of the body after
    # it, against a 1 s limit: requests' time-out error either way (reading
    # a body, requests itself would make it a ConnectionError).
    monkeypatch.setenv("CONTROL_AIP_TIMEOUT", "1")
    with vs.Trickle(tls=ca, head=head) as slow:
        monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", slow.url + "/token")
        with pytest.raises(requests.exceptions.ReadTimeout):
            client(service).asr(b"a", "wav", 16000, {})
        trickled = slow.sent
    assert len(trickled) == 1 and trickled[0] < 30, trickled  # a minute would be 120


@pytest.mark.parametrize("forward", [False, True])
def test_deadline_holds_through_a_proxy(service, monkeypatch, tmp_path, ca, forward):
    # A proxy that trickles its answer to CONNECT, or a tunnel to a server
    # that trickles: one byte every 0.5 s for a minute against a 1 s limit.
    monkeypatch.setenv("CONTROL_AIP_TIMEOUT", "1")
    with vs.Trickle(tls=ca) as slow, vs.Proxy(forward=forward) as proxy:
        monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", slow.url + "/token")
        for k, v in vs.proxy_env(proxy).items():
            monkeypatch.setenv(k, v)
        t = time.monotonic()
        with pytest.raises(requests.Timeout):
            client(service).asr(b"a", "wav", 16000, {})
        took = time.monotonic() - t
        trickled = (slow if forward else proxy).sent
    assert len(proxy.lines) == 1 and proxy.lines[0].startswith("CONNECT ")
    assert len(trickled) == 1 and trickled[0] < 30, trickled  # a minute would be 120
    assert took < limit(10)
