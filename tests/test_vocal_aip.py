"""The speech SDK stand-in `aip.speech.AipSpeech` against a local speech
service: token, recognition, synthesis, refusals, failures and TLS."""
import base64
import json
import time
import urllib.parse

import pytest
import requests

import vocal_support as vs
from child_runner import limit
from aip.speech import AipSpeech


@pytest.fixture(scope="module")
def ca(tmp_path_factory):
    return vs.TestCA(tmp_path_factory.mktemp("ca"))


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


def test_token_renewed_when_it_expires(service):
    service.expires_in = 1
    c = client(service)
    c.asr(b"a", "wav", 16000, {"dev_pid": 1537})
    c.synthesis("你好", "zh", 1, {"vol": 9, "per": 0, "spd": 5, "plt": 10})
    assert service.tokens_issued == 1
    time.sleep(1.1)
    assert c.asr(b"a", "wav", 16000, {"dev_pid": 1537})["err_msg"] == "success."
    assert service.tokens_issued == 2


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
