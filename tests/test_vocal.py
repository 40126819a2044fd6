"""vocal: the Vocal object and its voices, synthesis, chat, conversion,
recognition and playback, in this process against local services."""
import copy
import logging
import os
import socket
import struct
import time
import traceback
import wave
import zlib

import pytest
import requests
import urllib3

import surface
import vocal_support as vs
from child_runner import limit
from gpio_support import ctrl_c_after

ca, guesses, decoded = vs.ca, vs.guesses, vs.decoded  # fixtures defined once for the vocal tests

T = 1700000000


@pytest.fixture(scope="session")
def vocal_module(tmp_path_factory):
    return vs.import_vocal(tmp_path_factory.mktemp("vocal-root"))


@pytest.fixture
def vocal(vocal_module, tmp_path):
    g = vars(vocal_module)
    saved = {k: copy.deepcopy(v) if isinstance(v, dict) else v for k, v in g.items()}
    (tmp_path / "speech").mkdir()
    vocal_module.audio_path = str(tmp_path / "speech") + "/"
    yield vocal_module
    for k in [k for k in g if k not in saved]:
        del g[k]
    g.update(saved)


@pytest.fixture
def dui(vocal, ca, monkeypatch):
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca.ca_file)
    with vs.DuiService(tls=ca) as s:
        vocal.dui_host = s.host
        yield s


@pytest.fixture
def chat(vocal):
    with vs.ChatService() as s:
        vocal.chat_url = s.url
        vocal.chat_key = s.key
        yield s


@pytest.fixture
def speech(vocal, monkeypatch):
    with vs.SpeechService() as s:
        monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", s.token_url)
        monkeypatch.setenv("CONTROL_AIP_ASR_URL", s.asr_url)
        monkeypatch.setenv("CONTROL_AIP_TTS_URL", s.tts_url)
        vocal.app_id, vocal.app_key, vocal.app_secret_key = s.app_id, s.api_key, s.secret_key
        yield s


@pytest.fixture
def v(vocal):
    return vocal.Vocal()


def files(vocal):
    return sorted(os.listdir(vocal.audio_path))


def quoted(text):
    return "".join("%%%02X" % b for b in text.encode())


# ---- object and voices -------------------------------------------------------------


SURFACE = [
    ("test", "()", None),
    ("hello", "()", None),
    ("Vocal", (object,), ...),
] + [("Vocal." + name, sig, ...) for name, sig in [
    ("__init__", "(self)"), ("change_vol_spd_gender", "(self, vol, spd, per)"),
    ("change_vol_spd_gender_DUI", "(self, vol, spd, gender)"), ("chat", "(self, my_text)"),
    ("downsampleWav", "(self, src, dst, inrate=48000, outrate=16000, inchannels=1, outchannels=1)"),
    ("my_record", "(self, TIME, file_name)"), ("stt", "(self, filename)"), ("tts", "(self, txt, filename, tmp=2)"),
    ("play_bufen", "(self, filename, play_time)"),
    ("play_music", "(self, filename, type='.mp3', model=1, flag=0, time=0)"), ("play_txt", "(self, txt)"),
]]


def test_surface(vocal):
    surface.check(vocal, SURFACE)
    assert "Introduction:" in vocal.Vocal.__doc__ and "Attributes:" in vocal.Vocal.__doc__


def test_vocal_fields(vocal, v):
    assert list(vars(v)) == ["app_id", "api_key", "secret_key", "p", "client", "vol", "spd",
                             "per", "vol_DUI", "spd_DUI", "gender"]
    assert (v.vol, v.spd, v.per, v.vol_DUI, v.spd_DUI, v.gender) == (9, 5, 0, 100, 1, "xijunma")
    assert type(v.p).__name__ == "PyAudio" and type(v.client).__name__ == "AipSpeech"


def test_constructor_reads_credentials_now(vocal):
    vocal.app_id, vocal.app_key, vocal.app_secret_key = "1", "2", "3"
    v = vocal.Vocal()
    assert (v.app_id, v.api_key, v.secret_key) == ("1", "2", "3")


def test_voice_table_and_greetings(vocal, capsys):
    assert list(vocal.ID.items()) == [
        ("粤语女声何春", "hchunf_ctn"), ("男声小军", "xijunma"), ("知性女声晶晶", "jjingfp"),
        ("山东话女声大瑶", "dayaof_csd"), ("四川话女声胖胖", "ppangf_csn"),
        ("上海话女声叶子", "yezi1f_csh"), ("男声秋木", "qiumum_0gushi"), ("客服女声芳芳", "gdfanfp")]
    assert vocal.test() is None and vocal.hello() is None
    assert capsys.readouterr().out == "hello qwf!\nyou successful twice\n"
    with pytest.raises(TypeError):
        vocal.test(1)


@pytest.mark.parametrize("args, want", [
    ((5, 3, "young man"), (9, 5, 1)),
    ((1, 2, "nobody"), (1, 3, 0)),
    ((2.5, 1, "adult man"), (4.0, 1, 3)),
    ((0, 8, "young woman"), (-1, 15, 4)),
    ((3, 3, "adult woman"), (5, 5, 0)),
])
def test_change_vol_spd_gender(v, args, want):
    v.per = 0
    assert v.change_vol_spd_gender(*args) is None
    assert (v.vol, v.spd, v.per) == want
    assert type(v.vol) is type(want[0])


def test_change_vol_spd_gender_str_volume(v):
    with pytest.raises(TypeError):
        v.change_vol_spd_gender(1, "x", "young man")
    assert v.vol == 1 and v.spd == 5


def test_change_voice_dui(vocal, v):
    assert v.change_vol_spd_gender_DUI(80, 2, "男声秋木") is None
    assert (v.vol_DUI, v.spd_DUI, v.gender) == (80, 2, "qiumum_0gushi")
    # A voiceId is not a label: nothing changes, and the error names it.
    with pytest.raises(ValueError, match="'xijunma'"):
        v.change_vol_spd_gender_DUI(10, 3, "xijunma")
    assert (v.vol_DUI, v.spd_DUI, v.gender) == (80, 2, "qiumum_0gushi")
    vocal.ID["新声音"] = "newvoice"
    v.change_vol_spd_gender_DUI(vol=1, spd=1, gender="新声音")
    assert v.gender == "newvoice"


# ---- synthesis -----------------------------------------------------------------------


def test_tts_dui_request_and_file(vocal, v, dui, capsys):
    dui.body = b"\xff\xfbMP3 audio"
    assert v.tts("你好", "audio") is None
    assert capsys.readouterr().out == ""
    (seen,) = dui.requests
    assert seen.query == "voiceId=xijunma&speed=1&volume=100&text=" + quoted("你好")
    assert seen.body == b""
    assert files(vocal) == ["audio%s.mp3" % v.timeTickStr_tts]
    with open(vocal.audio_path + "audio" + v.timeTickStr_tts + ".mp3", "rb") as f:
        assert f.read() == dui.body
    assert abs(int(v.timeTickStr_tts) - time.time()) <= limit(1)


def test_tts_dui_text_with_query_signs_and_stem(vocal, v, dui):
    v.change_vol_spd_gender_DUI(70, 2, "客服女声芳芳")
    v.tts("a&b=c d/e", 7)
    assert dui.requests[0].query == "voiceId=gdfanfp&speed=2&volume=70&text=a%26b%3Dc%20d/e"
    assert files(vocal) == ["7%s.mp3" % v.timeTickStr_tts]


def test_tts_does_nothing_for_empty_text_or_other_service(vocal, v, dui, capsys):
    v.timeTickStr_tts = "0"
    v.tts("", "audio")
    assert v.timeTickStr_tts != "0"
    v.tts("你好", "audio", 3)
    assert dui.requests == [] and files(vocal) == [] and capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        v.tts(None, "audio")


def test_tts_dui_without_voice_sends_nothing(vocal, v, dui):
    v.gender = None
    with pytest.raises(TypeError):
        v.tts("你好", "audio")
    assert dui.requests == [] and files(vocal) == []


def test_tts_dui_error_status_writes_nothing(vocal, v, dui):
    dui.status, dui.body = 401, b'{"error": "no such product"}'
    with pytest.raises(requests.HTTPError):
        v.tts("你好", "audio")
    assert files(vocal) == []


@pytest.mark.parametrize("status, body", [
    (300, b"{}"), (304, b""), (302, b"{}"), (303, b"<html></html>"), (204, b""), (200, b""),
])
def test_tts_dui_answer_without_audio_fails(vocal, v, dui, status, body):
    # 3xx without Location is no redirect to refuse, and below 400 for
    # raise_for_status: still no audio.
    dui.status, dui.body = status, body
    with pytest.raises(requests.HTTPError, match="%d without audio" % status):
        v.tts("你好", "audio")
    assert files(vocal) == []


@pytest.mark.parametrize("ctype, body, refused", [
    ("text/html; charset=utf-8", b"<html><body>Sign in to the school network</body></html>",
     "'text/html; charset=utf-8', not audio"),
    ("application/json", b'{"error": "quota exceeded"}', "'application/json', not audio"),
    ("text/plain", b"ID3 looks like audio", "'text/plain', not audio"),
    (None, b"<html>Sign in</html>", "a body that is not audio"),
    (None, b'{"error": 1}', "a body that is not audio"),
    (None, b"ID3\x04\x00\x00\x00\x00\x00\x00", None),
    (None, b"\xff\xfb\x90\x64\x00", None),
    (None, b"RIFF\x24\x00\x00\x00WAVEfmt ", None),
    ("Audio/MPEG", b"whatever the service calls audio", None),
])
def test_tts_dui_200_kept_only_as_audio(vocal, v, dui, ctype, body, refused):
    # A 200 that is a page (a school network's login), a JSON error or a
    # text; with no content type, the bytes an MP3 or a WAV starts with.
    dui.forced = (200, ctype, body)
    if refused is None:
        v.tts("你好", "audio")
        with open(vocal.audio_path + "audio" + v.timeTickStr_tts + ".mp3", "rb") as f:
            assert f.read() == body
        return
    with pytest.raises(requests.HTTPError) as e:
        v.tts("你好", "audio")
    assert str(e.value) == "the DUI service answered 200 with " + refused
    assert e.value.response.status_code == 200 and files(vocal) == []


@pytest.mark.parametrize("length", [None, 10 ** 12])
def test_tts_dui_endless_body_ends_at_the_limit(vocal, v, ca, monkeypatch, length):
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca.ca_file)
    with vs.Flood(tls=ca, length=length) as flood:
        vocal.dui_host = flood.host
        with pytest.raises(requests.RequestException, match="CONTROL_VOCAL_MAX_BODY"):
            v.tts("你好", "audio")
        flood.close()
    # the default limit, 32 MiB, and what the socket buffers hold past it
    assert flood.connections == 1 and flood.sent[0] < 48 << 20
    assert files(vocal) == []


def test_requests_through_a_proxy(vocal, v, dui, chat, monkeypatch):
    # HTTPS through a CONNECT tunnel, plain HTTP with the absolute URL.
    with vs.Proxy(forward=True) as proxy:
        for k, val in vs.proxy_env(proxy).items():
            monkeypatch.setenv(k, val)
        v.tts("你好", "audio")
        v.chat("hi")
    assert [line.rsplit(" ", 1)[0] for line in proxy.lines] == [
        "CONNECT " + dui.host, "GET %s/api.php?key=free&appid=0&msg=hi" % chat.url]
    assert len(dui.requests) == len(chat.requests) == 1 and v.chat_ret == "你好呀"
    assert files(vocal) == ["audio%s.mp3" % v.timeTickStr_tts]


def test_tts_dui_verifies_tls(vocal, v, dui, monkeypatch):
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(requests.exceptions.SSLError):
        v.tts("你好", "audio")
    assert files(vocal) == []


def test_tts_dui_dead_service(vocal, v):
    with vs.Service() as s:
        port = s.port
    vocal.dui_host = "127.0.0.1:%d" % port
    with pytest.raises(requests.ConnectionError):
        v.tts("你好", "audio")
    assert files(vocal) == []


# The frames of requests and urllib3 keep what they were given in their
# locals (os.environ, once): a DUI error, and each error of its chain, starts
# its traceback at the call, as chat's do.
@pytest.mark.parametrize("failure", ["dead", "error status"])
def test_tts_dui_error_traceback_starts_at_the_call(vocal, v, dui, failure):
    if failure == "dead":
        with vs.Service() as s:
            vocal.dui_host = "127.0.0.1:%d" % s.port
    else:
        dui.forced = (500, "text/plain", b"busy")
    e = vs.raised(v.tts, "你好", "audio")
    assert isinstance(e, requests.RequestException), repr(e)
    assert e.__traceback__.tb_frame.f_code.co_name == "raised" and e.__traceback__.tb_next is None
    link, links = e, 0
    while link is not None:
        assert link is e or link.__traceback__ is None, repr(link)
        link, links = link.__cause__ or link.__context__, links + 1
    assert links > 1 or failure != "dead"


def test_tts_sdk(vocal, speech, capsys):
    v = vocal.Vocal()
    v.change_vol_spd_gender(3, 4, "young woman")
    speech.tts_audio = b"\xff\xfbsdk audio"
    v.tts("你好", "audio", 1)
    assert capsys.readouterr().out == "文字转音频成功:你好\n"
    with open(vocal.audio_path + "audio" + v.timeTickStr_tts + ".mp3", "rb") as f:
        assert f.read() == speech.tts_audio
    form = dict(__import__("urllib.parse").parse.parse_qsl(speech.requests[-1].body.decode()))
    assert (form["tex"], form["vol"], form["per"], form["spd"], form["plt"]) == (
        "你好", "5", "4", "7", "10")
    speech.tts_refusal = {"err_no": 500, "err_msg": "not support."}
    v.tts("你好", "other", 1)
    assert capsys.readouterr().out == "文字转音频失败!\n"
    assert [f for f in files(vocal) if f.startswith("other")] == []
    # The SDK path does not need a DUI voice.
    v.gender = None
    speech.tts_refusal = None
    v.tts("好", "b", True)
    assert any(f.startswith("b") for f in files(vocal))


# ---- chat ------------------------------------------------------------------------------


def test_chat_request_and_answer(vocal, v, chat):
    assert v.chat("你好") is None
    assert chat.requests[0].query == "key=free&appid=0&msg=" + quoted("你好")
    assert v.chat_ret == "你好呀"
    v.chat("a b/c&d=e")
    assert chat.requests[1].query == "key=free&appid=0&msg=a%20b/c%26d%3De"


def test_chat_endpoint_prefix(vocal, v, chat):
    vocal.chat_url = chat.url + "/robot/"
    v.chat("x")
    assert chat.requests[0].path == "/robot/api.php"


def test_chat_failures_keep_previous_answer(vocal, v, chat):
    v.chat("hi")
    with pytest.raises(TypeError):
        v.chat(5)
    assert len(chat.requests) == 1
    chat.answer_obj = {"result": 1}
    with pytest.raises(KeyError):
        v.chat("hi")
    chat.answer_obj = b"<html>busy</html>"
    with pytest.raises(ValueError):
        v.chat("hi")
    assert v.chat_ret == "你好呀"


ANSWER = '{"content": "你好"}'


# JSON answers read as JSON's standard has them (UTF-8, or UTF-16/32 by their
# first bytes) or in the charset they name, never by a guess of the charset;
# an answer that is not JSON keeps the page in its error up to a bound past
# where it failed, blanked, not the whole page.
@pytest.mark.parametrize("ctype, body, content, doc", [
    ("application/octet-stream", b'{"content": "' + b"\xb5" * (3 << 20) + b'"}', None,
     '{"content": "\ufffd'),
    (None, ANSWER.encode("utf-16-le"), "你好", None),
    ("application/json", ANSWER.encode("utf-32"), "你好", None),
    ("text/html", ANSWER.encode(), "你好", None),  # no charset: not Latin-1
    ("text/plain; charset=\"GBK\"", ANSWER.encode("gbk"), "你好", None),
    ("application/json; charset=utf-8", ANSWER.encode("gbk"), None, '{"content": "\ufffd'),
    ("application/json; charset=no-such", ANSWER.encode(), None, ""),
], ids=["3 MiB not UTF-8", "UTF-16", "UTF-32", "UTF-8 page", "GBK", "not the charset named",
        "unknown charset"])
def test_chat_answer_decoded_without_a_guess(vocal, v, chat, guesses, ctype, body, content, doc):
    chat.forced = (200, ctype, body)
    if content is not None:
        v.chat("hi")
        assert v.chat_ret == content
    else:
        with pytest.raises(requests.exceptions.JSONDecodeError) as e:
            v.chat("hi")
        assert e.value.doc.startswith(doc) and len(e.value.doc) <= e.value.pos + 65536, (
            e.value.pos, len(e.value.doc))
    assert guesses == []


def broken(encoding, mark, cut):
    """A JSON page in `encoding` (big-endian, after the byte-order mark
    `mark`) cut part-way by the bytes `cut`, the key past the cut."""
    head = '{"content": "' + "x" * 8
    tail = '", "page": "/api.php?key=%s&appid=0"}' % CHARSET_KEY
    return mark + head.encode(encoding) + cut + tail.encode(encoding)


CHARSET_KEY = "sk-字/+ &%x"


# Only a charset an answer may name is decoded (the WHATWG encodings and
# Python's text codecs of one linear pass); any other name, or one with odd
# bytes, is "not JSON" before any byte is decoded (punycode decodes in time
# that grows with the square of the length). A page whose UTF-16/32 breaks
# part-way keeps the part past the break in the page's byte order: the key
# there is blanked, not left byte-swapped. The time is the bytes decoded.
@pytest.mark.parametrize("ctype, body, msg, swap", [
    ("application/json; charset=punycode", ANSWER.encode("punycode"), "Unknown charset", None),
    ("application/json; charset=idna", ANSWER.encode(), "Unknown charset", None),
    ("application/json; charset=x-user-defined", ANSWER.encode(), "Unknown charset", None),
    ("application/json; charset=utf-8\x00", ANSWER.encode(), "Unknown charset", None),
    ("application/json; charset=utf\x7f8", ANSWER.encode(), "Unknown charset", None),
    ("application/json; charset=utf-16", broken("utf-16-be", b"\xfe\xff", b"\xdc\x00"),
     "Not utf-16 text", "utf-16"),
    ("application/json; charset=utf-32", broken("utf-32-be", b"\0\0\xfe\xff", b"\0\x11\0\0"),
     "Not utf-32 text", "utf-32"),
    ("application/json", broken("utf-32-be", b"\0\0\xfe\xff", b"\0\x11\0\0"),
     "Not utf-32-be text", "utf-32"),
], ids=["punycode", "idna", "WHATWG's but not Python's", "NUL", "DEL", "UTF-16, broken",
        "UTF-32, broken", "UTF-32 by its mark, broken"])
def test_chat_charsets(vocal, v, chat, decoded, ctype, body, msg, swap):
    vocal.chat_key = CHARSET_KEY
    chat.forced = (200, ctype, body)
    with pytest.raises(requests.exceptions.JSONDecodeError) as e:
        v.chat("hi")
    assert e.value.msg.startswith(msg), e.value.msg
    fed = sum(decoded.decoders) + sum(decoded.loads)
    if swap is None:
        assert fed == 0 and e.value.doc == ""
        return
    assert fed <= 2 * len(body), (decoded.decoders, decoded.loads, len(body))
    doc = e.value.doc
    assert "***" in doc[e.value.pos:], doc
    swapped = doc.encode(swap + "-le", "surrogatepass").decode(swap + "-be", "replace")
    forms = list(vs.echoes(CHARSET_KEY).values())
    assert not [f for f in forms if f in doc or f in swapped], doc


KEYS = ["wxyz", "abc 123", "a|b&c=d", "钥匙key", "ab%41+/"]


def key_forms(key):
    from urllib.parse import quote, quote_plus
    from requests.utils import requote_uri
    forms = {key, quote(key), quote(key, safe=""), quote_plus(key), requote_uri(key),
             requote_uri(quote(key)), quote(key, safe="").lower()}
    return [f for f in forms if len(f) > 1]


@pytest.mark.parametrize("key", KEYS)
def test_chat_error_hides_key(vocal, v, chat, key):
    vocal.chat_key = key
    v.chat("hi")
    # sent escaped whole: the service reads the key as written
    assert __import__("urllib.parse").parse.parse_qs(chat.requests[0].query)["key"] == [key]
    with vs.Service() as s:
        port = s.port
    for url, error in [("http://127.0.0.1:%d" % port, requests.ConnectionError),
                       ("http://", requests.exceptions.InvalidURL)]:
        vocal.chat_url = url
        with pytest.raises(error) as e:
            v.chat("hi")
        text = str(e.value)
        assert "key=***" in text, text
        for form in key_forms(key):
            assert form not in text.replace("key=***", ""), (form, text)
        assert vs.secret_paths(e.value, key_forms(key)) == []


@pytest.mark.parametrize("status", [200, 401, 500])
def test_chat_error_page_quoting_the_request_hides_key(vocal, v, chat, status):
    # A page that is not JSON and quotes the request, as error pages do:
    # requests' JSONDecodeError keeps it in its .doc, and so does its context.
    from urllib.parse import quote, unquote
    key = "a|b&c=d 钥匙"
    vocal.chat_key = key

    def page(seen):
        line = "GET %s?%s<br>GET %s?%s" % (seen.path, seen.query, seen.path, unquote(seen.query))
        # a login link carrying the request, its escapes escaped again
        login = '<a href="/login?next=%s">' % quote("%s?%s" % (seen.path, seen.query), safe="")
        return status, "text/html", ("<html><pre>%s</pre>%s</html>" % (line, login)).encode()

    chat.answer = page
    with pytest.raises(requests.exceptions.JSONDecodeError) as e:
        v.chat("hi")
    assert isinstance(e.value, ValueError) and e.value.doc.count("key=***") == 2
    assert "?next=%2Fapi.php%3Fkey%3D***%26appid" in e.value.doc, e.value.doc
    # read as Latin-1, the page's charset when it names none
    shown = key_forms(key) + [key.encode().decode("latin-1"), quote(quote(key, safe=""), safe="")]
    assert vs.secret_paths(e.value, shown) == []


ECHOED_KEYS = ["sk-ü密钥/+ &%x<y>", "a'b\"c d", "MiXed%2bCase", "wxyz", "🔑\\钥/x"]


@pytest.mark.parametrize("charset", ["; charset=utf-8", ""])
@pytest.mark.parametrize("key", ECHOED_KEYS)
def test_chat_error_page_echoing_the_key_in_any_form_hides_it(vocal, v, chat, key, charset):
    vocal.chat_key = key
    forms = vs.echoes(key)
    page = "".join("<p>%s: %s</p>\n" % item for item in forms.items())
    chat.answer = lambda seen: (500, "text/html" + charset, page.encode())
    with pytest.raises(requests.exceptions.JSONDecodeError) as e:
        v.chat("hi")
    lines = e.value.doc.splitlines()
    assert len(lines) == len(forms) and all(": ***</p>" in line for line in lines), lines
    # without a charset the page is read as Latin-1
    shown = [f for form in forms.values() for f in (form, form.encode().decode("latin-1"))]
    assert vs.secret_paths(e.value, shown) == []


@pytest.mark.parametrize("failure, owner, name, error", [
    ("refused", requests.Session, "close", requests.ConnectionError),
    # urllib3's error takes its pool: the nearest base that a text makes
    ("refused", requests.adapters, "ConnectionError", __import__("urllib3").exceptions.HTTPError),
    ("refused", logging.Logger, "removeFilter", requests.ConnectionError),
    ("invalid URL", requests.Session, "close", requests.exceptions.InvalidURL),
    ("page", logging.Logger, "removeFilter", requests.exceptions.JSONDecodeError),
])
def test_ctrl_c_in_chat_clean_up_carries_no_key(vocal, v, chat, monkeypatch, failure, owner, name,
                                                error):
    # A Ctrl-C landing in a clean-up (or in requests' own handling) while the
    # request's error is handled goes on with that error as its context:
    # blanked, as the error itself would have gone on.
    key = "sk-ü密钥/+ &%x<y>"
    vocal.chat_key = key
    if failure == "refused":
        with vs.Service() as s:
            vocal.chat_url = s.url
    elif failure == "invalid URL":
        vocal.chat_url = "http://"
    else:
        chat.answer = lambda seen: (200, "text/html", ("<p>%s?%s</p>" % (
            seen.path, seen.query)).encode() + key.encode())
    loggers = [logging.getLogger(n) for n in ("urllib3.connectionpool", "requests")]
    before = [list(lg.filters) for lg in loggers]
    try:
        with vs.ctrl_c_in(monkeypatch, owner, name) as calls, \
                pytest.raises(KeyboardInterrupt) as e:
            v.chat("hi")
    finally:
        for lg, filters in zip(loggers, before):
            lg.filters[:] = filters  # what an interrupted clean-up left
    assert len(calls) >= 1
    context = e.value.__context__
    assert isinstance(context, error), repr(context)
    if failure != "page":
        assert "key=***" in str(context), context
    assert vs.secret_paths(e.value, list(vs.echoes(key).values()) + [
        key.encode().decode("latin-1")]) == []


@pytest.mark.parametrize("refused, owner, name", [
    (False, requests.Session, "send"),
    (False, urllib3.connectionpool.HTTPConnectionPool, "urlopen"),
    (False, urllib3.response.HTTPResponse, "read"),  # the body, read by vocal itself
    (True, requests.adapters, "ConnectionError"),  # while urllib3's error is handled
])
def test_interrupt_in_chat_leaves_no_frame_holding_the_key(vocal, v, chat, monkeypatch, refused,
                                                           owner, name):
    # The frames of requests and urllib3 keep the URL in their locals, which
    # a traceback printed with its locals shows.
    key = "sk-ü密钥/+ &%x<y>"
    vocal.chat_key = key
    if refused:
        with vs.Service() as s:
            vocal.chat_url = s.url
    with vs.ctrl_c_in(monkeypatch, owner, name) as calls:
        e = vs.raised(v.chat, "hi")
    assert isinstance(e, KeyboardInterrupt) and len(calls) == 1, repr(e)
    assert isinstance(e.__context__, urllib3.exceptions.HTTPError if refused else type(None))
    shown = list(vs.echoes(key).values()) + [key.encode().decode("latin-1")]
    assert vs.frame_secrets(e, shown) == []
    tb = e.__traceback__
    assert tb.tb_frame.f_code.co_name == "raised" and tb.tb_next is None  # starts at the call
    assert vs.secret_paths(e, shown) == []
    printed = "".join(traceback.TracebackException(type(e), e, e.__traceback__,
                                                   capture_locals=True).format())
    assert not [form for form in shown if form in printed], printed


# A real Ctrl-C as the answer starts to close: the call closes it itself, on
# a good answer and an error answer alike, and the interrupt ends the call,
# the call's own error (blanked) as its context. Left to the answer's
# finaliser, the close would come later and the Ctrl-C be only printed.
@pytest.mark.parametrize("call, forced, context", [
    ("chat", None, None),
    ("chat", (500, "text/html", b"<p>/api.php?key=%s busy</p>"), requests.exceptions.JSONDecodeError),
    ("chat", (200, "application/json", b'{"result": 1}'), KeyError),
    ("dui", None, None),
    ("dui", (500, "text/plain", b"busy"), requests.HTTPError),
])
def test_ctrl_c_as_the_answer_closes_ends_the_call(vocal, v, chat, dui, monkeypatch, call, forced,
                                                   context):
    key = "sk-ü密钥/+ &%x<y>"
    vocal.chat_key = key
    if forced is not None:
        status, ctype, body = forced
        (chat if call == "chat" else dui).forced = status, ctype, body.replace(
            b"%s", key.encode())
    call, args = (v.chat, ("hi",)) if call == "chat" else (v.tts, ("你好", "audio"))
    vs.check_ctrl_c_as_answer_closes(monkeypatch, call, args, context,
                                     list(vs.echoes(key).values()))
    assert files(vocal) == []


# A Ctrl-C at any point of the connect wait ends the call with
# KeyboardInterrupt alone, the socket closed by the call (none left to the
# garbage collector's "unclosed" warning).
def test_ctrl_c_in_the_connect_wait_is_keyboard_interrupt(vocal, v, chat, monkeypatch):
    runs, last = vs.ctrl_c_in_connect_wait(monkeypatch, v.chat, "hi")
    assert runs, "no press landed in the wait"
    for where, e, unclosed in runs:
        assert isinstance(e, KeyboardInterrupt) and unclosed == [], (where, repr(e), unclosed)
    assert last == (None, []) and v.chat_ret == "你好呀"


# A Ctrl-C that comes in as the connecting worker hands the socket over ends
# the call, the socket closed by it.
@pytest.mark.parametrize("call", ["chat", "dui"])
def test_ctrl_c_as_the_connection_is_handed_over(vocal, v, chat, dui, monkeypatch, call):
    call, args = (v.chat, ("hi",)) if call == "chat" else (v.tts, ("你好", "audio"))
    for where, e, unclosed in vs.ctrl_c_at_hand_over(monkeypatch, call, *args):
        assert isinstance(e, KeyboardInterrupt) and unclosed == [], (where, repr(e), unclosed)
    assert files(vocal) == []


def test_secret_paths_finds_what_requests_keeps():
    # requests' own error keeps the URL in its request and its cause.
    with vs.Service() as s:
        port = s.port
    with pytest.raises(requests.ConnectionError) as e:
        requests.get("http://127.0.0.1:%d/api.php?key=K3Y" % port, timeout=5)
    paths = vs.secret_paths(e.value, ["K3Y"])
    assert "error.request.url" in paths and "error.args[0].url" in paths, paths


def test_chat_key_not_utf8_is_named_not_shown(vocal, v, chat):
    vocal.chat_key = "MY-CHAT-KEY-\udcff"  # an undecodable byte of the environment
    with pytest.raises(ValueError, match="CONTROL_VOCAL_CHAT_KEY") as e:
        v.chat("hi")
    assert vs.secret_paths(e.value, ["MY-CHAT-KEY"]) == [] and chat.requests == []


def test_chat_key_kept_out_of_urllib3_log(vocal, v, chat, caplog):
    key = "log-secret/钥匙"
    vocal.chat_key = key
    loggers = ["urllib3.connectionpool", "urllib3.util.retry"]
    before = [list(logging.getLogger(n).filters) for n in loggers]
    with caplog.at_level(logging.DEBUG, logger="urllib3"):
        v.chat("hi")
        with vs.Service() as s:
            port = s.port
        vocal.chat_url = "http://127.0.0.1:%d" % port
        with pytest.raises(requests.ConnectionError):
            v.chat("hi")
    lines = [r.getMessage() for r in caplog.records]
    assert any("/api.php?key=***&appid" in line for line in lines), lines  # the request line
    assert not any(form in line for form in key_forms(key) for line in lines), lines
    assert [list(logging.getLogger(n).filters) for n in loggers] == before


@pytest.mark.parametrize("answer", ["no status line", "header without a colon"])
@pytest.mark.parametrize("key", ["kéy中", ECHOED_KEYS[0]])
def test_chat_key_echoed_where_python_reads_latin1_hidden(vocal, v, caplog, answer, key):
    # A service that echoes the request line, and the key as written, where
    # http.client reads Latin-1: as its status line (the error quotes it as
    # repr shows it: "kÃ©yä¸\xad") or as a header line without a colon
    # (urllib3 warns, quoting it, with exc_info).
    def echo(request):
        echoed = key.encode() + b" " + request.split(b"\r\n", 1)[0] + b"\r\n"
        if answer == "no status line":
            return echoed
        return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                + echoed + b"\r\n" + b'{"content": "hi"}')

    vocal.chat_key = key
    shown = list(vs.echoes(key).values()) + vs.read_as_latin1(key)
    with vs.Raw(echo) as hostile, caplog.at_level(logging.WARNING, logger="urllib3"):
        vocal.chat_url = hostile.url
        if answer == "no status line":
            with pytest.raises(requests.ConnectionError, match="BadStatusLine") as e:
                v.chat("hi")
            assert not [form for form in shown if form in str(e.value)], str(e.value)
            assert vs.secret_paths(e.value, shown) == []
        else:
            v.chat("hi")
            assert v.chat_ret == "hi"
    vs.check_header_warnings(caplog.records, shown, answer != "no status line")


@pytest.mark.parametrize("setting, value, call, sends", [
    ("dui_host", "", lambda v: v.tts("你好", "audio"), "dui"),
    ("chat_url", "", lambda v: v.chat("hi"), "chat"),
    ("chat_key", "", lambda v: v.chat("hi"), "chat"),
    ("app_key", "", lambda v: v.tts("你好", "audio", 1), "speech"),
    ("app_secret_key", "", lambda v: v.tts("你好", "audio", 1), "speech"),
    ("CONTROL_AIP_TOKEN_URL", "", lambda v: v.tts("你好", "audio", 1), "speech"),
    ("CONTROL_AIP_TTS_URL", "", lambda v: v.tts("你好", "audio", 1), "speech"),
])
def test_missing_setting_is_named_before_any_request(vocal, dui, chat, speech, monkeypatch,
                                                     setting, value, call, sends):
    names = {"dui_host": "CONTROL_VOCAL_DUI_HOST", "chat_url": "CONTROL_VOCAL_CHAT_URL",
             "chat_key": "CONTROL_VOCAL_CHAT_KEY", "app_key": "CONTROL_VOCAL_API_KEY",
             "app_secret_key": "CONTROL_VOCAL_SECRET_KEY"}
    if setting.startswith("CONTROL_"):
        monkeypatch.setenv(setting, value)
    else:
        setattr(vocal, setting, value)
    v = vocal.Vocal()
    with pytest.raises(RuntimeError) as e:
        call(v)
    assert names.get(setting, setting) in str(e.value)
    assert {"dui": dui, "chat": chat, "speech": speech}[sends].requests == []
    assert files(vocal) == []


def deflated(data, wbits):
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    return c.compress(data) + c.flush()


ANSWER = b'{"content": "\xe4\xbd\xa0\xe5\xa5\xbd", "access_token": "t", "expires_in": 100}'


@pytest.mark.parametrize("encoding, body, refused", [
    ("gzip", vs.gzipped(ANSWER), None),
    ("X-Gzip, identity", vs.gzipped(ANSWER), None),
    ("deflate", deflated(ANSWER, 15), None),
    ("deflate", deflated(ANSWER, -15), None),
    ("gzip, deflate", deflated(vs.gzipped(ANSWER), 15), None),
    ("gzip", vs.gzipped(ANSWER[:9]) + vs.gzipped(ANSWER[9:]), None),
    ("gzip", vs.gzipped(ANSWER) + b"trailing", None),
    ("br", vs.gzipped(ANSWER), "encoded as 'br', which is not undone"),
    ("gzip, " * 6, vs.gzipped(ANSWER), "names 6 content encodings; at most 5"),
    ("gzip", vs.gzipped(ANSWER)[:12] + b"not deflate" * 9, "is not valid gzip"),
], ids=["gzip", "x-gzip", "deflate", "raw-deflate", "stacked", "members", "trailing", "br",
        "six", "broken"])
@pytest.mark.parametrize("path", ["chat", "sdk"])
def test_encoded_answers_undone(vocal, v, monkeypatch, path, encoding, body, refused):
    # Undone by the package in bounded steps, as requests would undo them;
    # what it does not undo is refused, not passed on still encoded.
    with vs.Service() as s:
        s.headers = {"Content-Encoding": encoding}
        s.forced = (200, "application/json", body)
        vocal.chat_url, vocal.chat_key = s.url, "free"
        monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", s.url + "/token")
        monkeypatch.setenv("CONTROL_AIP_ASR_URL", s.url + "/asr")
        call = {"chat": lambda: v.chat("hi") or v.chat_ret,
                "sdk": lambda: vocal.AipSpeech("1", "api-key", "secret-key").asr(b"x")["content"]}[path]
        if refused is None:
            assert call() == "你好"
        else:
            with pytest.raises(requests.exceptions.ContentDecodingError, match=refused):
                call()
    assert s.requests[0].headers["Accept-Encoding"] == "gzip, deflate"


def test_services_are_quiet_about_a_client_that_resets(capfd):
    # As a refused answer above leaves it: a kept-alive connection dropped
    # with bytes unread is reset. socketserver would print a traceback for it,
    # outside any test when the garbage collector closes the pool.
    with vs.Service() as s:
        conn = socket.create_connection(("127.0.0.1", s.port))
        conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        while not got.endswith(b"not found"):
            got += conn.recv(65536)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        end = time.monotonic() + limit(30)
        while s.server.hangups == 0 and time.monotonic() < end:
            time.sleep(0.01)
        assert s.server.hangups == 1
    assert capfd.readouterr().err == ""


@pytest.fixture
def plain_listener():
    """A plain-HTTP server that records whatever reaches it."""
    with vs.Service() as s:
        yield s


@pytest.mark.parametrize("path", ["dui", "chat", "sdk"])
def test_redirect_off_https_not_followed(vocal, ca, monkeypatch, plain_listener, path):
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca.ca_file)
    target = plain_listener.url + "/stolen"
    with vs.RedirectService(ca, target) as r, vs.SpeechService() as speech:
        vocal.dui_host = r.host
        vocal.chat_url, vocal.chat_key = r.url, "secretkey"
        vocal.app_id, vocal.app_key, vocal.app_secret_key = (
            speech.app_id, speech.api_key, speech.secret_key)
        monkeypatch.setenv("CONTROL_AIP_TOKEN_URL", r.url + "/oauth/2.0/token")
        monkeypatch.setenv("CONTROL_AIP_TTS_URL", r.url + "/text2audio")
        v = vocal.Vocal()
        call = {"dui": lambda: v.tts("你好", "audio"), "chat": lambda: v.chat("hi"),
                "sdk": lambda: v.tts("你好", "audio", 1)}[path]
        with pytest.raises(requests.HTTPError) as e:
            call()
        assert "307" in str(e.value) and "secretkey" not in str(e.value)
        assert vs.secret_paths(e.value, ["secretkey", speech.api_key, speech.secret_key]) == []
        assert len(r.requests) == 1
    assert plain_listener.requests == []
    assert files(vocal) == []


# ---- conversion ------------------------------------------------------------------------


def read_wav(path):
    with wave.open(str(path)) as w:
        data = w.readframes(w.getnframes())
        return w.getparams(), list(struct.unpack("<%dh" % (len(data) // 2), data))


def test_downsample_default(v, tmp_path, capsys):
    src = vs.make_wav(tmp_path / "a.wav", [1000] * 48000)
    assert v.downsampleWav(src, str(tmp_path / "out" / "deep" / "b.wav")) is True
    p, samples = read_wav(tmp_path / "out" / "deep" / "b.wav")
    assert (p.nchannels, p.sampwidth, p.framerate) == (1, 2, 16000)
    assert abs(p.nframes - 16000) <= 1 and p.nframes == len(samples)
    assert samples[10:] == [1000] * (len(samples) - 10)
    assert capsys.readouterr().out == ""


def test_downsample_channels_and_header_rate(v, tmp_path):
    stereo = [s for i in range(4800) for s in (1000, -2000)]
    src = vs.make_wav(tmp_path / "s.wav", stereo, rate=8000, channels=2)
    assert v.downsampleWav(src, str(tmp_path / "m.wav"), inchannels=2) is True
    p, samples = read_wav(tmp_path / "m.wav")
    assert (p.nchannels, p.framerate) == (1, 16000) and abs(p.nframes - 1600) <= 1
    assert set(samples[5:]) == {1000}  # the left channel alone
    src = vs.make_wav(tmp_path / "mono.wav", [7] * 4800)
    assert v.downsampleWav(src, str(tmp_path / "two.wav"), inchannels=1, outchannels=2) is True
    p, samples = read_wav(tmp_path / "two.wav")
    assert p.nchannels == 2 and len(samples) == 1600


def test_downsample_empty_source(v, tmp_path):
    src = vs.make_wav(tmp_path / "e.wav", [])
    assert v.downsampleWav(src, str(tmp_path / "f.wav")) is True
    assert read_wav(tmp_path / "f.wav")[0].nframes == 0


def test_downsample_bare_destination_in_working_directory(v, tmp_path, monkeypatch):
    src = vs.make_wav(tmp_path / "a.wav", [5] * 480)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    assert v.downsampleWav(src, "bare.wav") is True
    assert read_wav(work / "bare.wav")[0].framerate == 16000


def odd_wav(path):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(8000)
        w.writeframes(b"\x01\x02\x03")
    return str(path)


# A destination left open is closed by the interpreter when the call ends.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("case, message", [
    ("missing", "没有旧音频文件"),
    ("text", "打开旧音频文件失败"),
    ("odd", "转换格式失败"),
    ("zero_rate", "转换格式失败"),
    ("no_channels", "bad # of channels\n保存新音频失败"),
])
def test_downsample_failures(v, tmp_path, capsys, case, message):
    dst = tmp_path / "new" / "out.wav"
    kwargs = {}
    if case == "missing":
        src = str(tmp_path / "none.wav")
    elif case == "text":
        src = str(tmp_path / "t.wav")
        (tmp_path / "t.wav").write_text("not audio")
    elif case == "odd":
        src = odd_wav(tmp_path / "o.wav")
    else:
        src = vs.make_wav(tmp_path / "a.wav", [1] * 480)
        kwargs = {"outrate": 0} if case == "zero_rate" else {"outchannels": 0}
    assert v.downsampleWav(src, str(dst), **kwargs) is False
    assert capsys.readouterr().out == message + "\n"
    if case == "missing":
        assert not (tmp_path / "new").exists()
    if case == "text":
        assert not dst.exists()


# ---- recognition -----------------------------------------------------------------------


def recording(vocal, v, stem="speech", data=b"RIFF fake"):
    v.timeTickStr_record = str(T)
    path = vocal.audio_path + str(stem) + str(T) + ".wav"
    with open(path, "wb") as f:
        f.write(data)
    return path


def test_stt_success_reads_file_each_call(vocal, speech, capsys):
    v = vocal.Vocal()
    recording(vocal, v, data=b"RIFF one")
    speech.asr_answers = [{"err_msg": "success.", "result": ["继续"]},
                          {"err_msg": "success.", "result": ["结束", "x"]}]
    assert v.stt("speech") == "继续"
    assert v.stt(filename="speech") == "结束"
    assert speech.audio == [b"RIFF one", b"RIFF one"] and speech.tokens_issued == 1
    assert capsys.readouterr().out == ""
    recording(vocal, v, stem=7)
    assert v.stt(7) == "结束"


@pytest.mark.parametrize("answer, printed, result", [
    ({"err_msg": "speech quality error."}, "语音识别失败:{path}", "语音识别失败"),
    ({"err_msg": "Success."}, "语音识别失败:{path}", "语音识别失败"),
    ({"err_msg": "success"}, "语音识别失败:{path}", "语音识别失败"),
    ({"err_msg": "success.", "result": []}, "没有连接网络", "没有连接网络"),
    ({"result": ["继续"]}, "没有连接网络", "没有连接网络"),
])
def test_stt_answers(vocal, speech, capsys, answer, printed, result):
    v = vocal.Vocal()
    path = recording(vocal, v)
    speech.asr_answers = [answer]
    assert v.stt("speech") == result
    assert capsys.readouterr().out == printed.format(path=path) + "\n"


def test_stt_missing_recording(vocal, v, capsys):
    assert v.stt("speech") == "没有连接网络"
    assert capsys.readouterr().out == "speech音频文件不存在或格式错误\n没有连接网络\n"
    with pytest.raises(TypeError):
        v.stt(7)
    v.timeTickStr_record = str(T)
    assert v.stt("speech") == "没有连接网络"
    assert capsys.readouterr().out == "%sspeech%d.wav音频文件不存在或格式错误\n没有连接网络\n" % (
        vocal.audio_path, T)


def test_stt_network_failures(vocal, v, capsys):
    recording(vocal, v)

    class Broken:
        def __init__(self, error):
            self.error = error

        def asr(self, *args):
            raise self.error

    for error in [requests.ConnectionError("down"), KeyboardInterrupt()]:
        v.client = Broken(error)
        assert v.stt("speech") == "没有连接网络"
        assert capsys.readouterr().out == "没有连接网络\n"
    for text in ["语音识别失败", "没有连接网络"]:
        assert "继" not in text and "结" not in text


def test_stt_calls_asr_as_the_sdk_expects(vocal, v):
    recording(vocal, v, data=b"RIFF two")
    seen = []

    class Client:
        def asr(self, *args, **kwargs):
            seen.append((args, kwargs))
            return {"err_msg": "success.", "result": ["好"]}

    v.client = Client()
    assert v.stt("speech") == "好"
    assert seen == [((b"RIFF two", "wav", 16000, {"dev_pid": 1537}), {})]


# ---- recording (a stand-in PyAudio on a stand-in clock) -----------------------------------


class Clock:
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now

    def sleep(self, s):
        self.now += s


class FakeStream:
    def __init__(self, clock, fail_at=None, level=1000):
        self.clock, self.fail_at, self.level = clock, fail_at, level
        self.reads = 0
        self.calls = []

    def read(self, n):
        self.reads += 1
        if self.fail_at == self.reads:
            raise OSError(-9981, "Input overflowed")
        self.clock.now += n / 48000
        return struct.pack("<h", self.level) * n

    def stop_stream(self):
        self.calls.append("stop")

    def close(self):
        self.calls.append("close")


class FakeAudio:
    def __init__(self, stream):
        self.stream = stream
        self.opened = []

    def open(self, **kw):
        self.opened.append(kw)
        return self.stream

    def get_sample_size(self, fmt):
        return 2


@pytest.mark.parametrize("start, seconds, blocks, stamp", [
    (T + 0.2, 3, 72, T), (T + 0.6, 1, 24, T + 1), (T + 0.2, 0, 0, T)])
def test_my_record_blocks_stamp_and_file(vocal, v, capsys, start, seconds, blocks, stamp):
    clock = Clock(start)
    vocal.time = clock
    v.p = FakeAudio(FakeStream(clock))
    assert v.my_record(seconds, "speech") is None
    assert capsys.readouterr().out == "开始录音,请说话......\n录音结束!\n"
    assert v.p.opened == [{"format": 8, "channels": 1, "rate": 48000, "input": True,
                           "frames_per_buffer": 2000}]
    assert v.p.stream.reads == blocks and v.p.stream.calls == ["stop", "close"]
    assert v.timeTickStr_record == str(stamp)
    assert files(vocal) == ["speech%d.wav" % stamp]
    p, samples = read_wav(vocal.audio_path + "speech%d.wav" % stamp)
    assert (p.nchannels, p.framerate) == (1, 16000)
    assert abs(p.nframes - blocks * 2000 / 3) <= 1


def test_my_record_failed_read_releases_stream(vocal, v):
    clock = Clock(T)
    vocal.time = clock
    v.p = FakeAudio(FakeStream(clock, fail_at=3))
    with pytest.raises(OSError):
        v.my_record(3, "speech")
    assert v.p.stream.calls == ["stop", "close"] and files(vocal) == []
    assert v.timeTickStr_record == str(T)


def test_my_record_ctrl_c_releases_stream(vocal, v):
    class Slow(FakeStream):
        def read(self, n):
            time.sleep(n / 48000)
            return super().read(n)

    v.p = FakeAudio(Slow(Clock(0)))
    t = time.monotonic()
    with pytest.raises(KeyboardInterrupt), ctrl_c_after(0.3):
        v.my_record(30, "speech")
    assert time.monotonic() - t < limit(1)
    assert v.p.stream.calls == ["stop", "close"] and files(vocal) == []


def test_my_record_failed_conversion_keeps_recording(vocal, v, capsys):
    clock = Clock(T)
    vocal.time = clock
    v.p = FakeAudio(FakeStream(clock))

    def fail(src, dst):
        with open(dst, "wb") as f:
            f.write(b"partial")
        print("转换格式失败")
        return False

    v.downsampleWav = fail
    v.my_record(1, "speech")
    assert files(vocal) == ["speech%d.wav" % T]
    assert read_wav(vocal.audio_path + "speech%d.wav" % T)[0].framerate == 48000
    assert capsys.readouterr().out.splitlines()[-1] == "转换格式失败"


def test_my_record_device_error_sets_stamp_first(vocal, v, capsys):
    class NoDevice:
        def open(self, **kw):
            raise OSError(-9996, "Invalid input device (no default output device)")

    vocal.time = Clock(T)
    v.p = NoDevice()
    with pytest.raises(OSError):
        v.my_record(3, "speech")
    assert v.timeTickStr_record == str(T) and capsys.readouterr().out == ""


# ---- playback --------------------------------------------------------------------------------


@pytest.fixture(scope="session")
def mp3(tmp_path_factory):
    return vs.make_mp3(tmp_path_factory.mktemp("mp3") / "tone.mp3", seconds=0.6)


def placed(vocal, v, mp3, stem="audio"):
    v.timeTickStr_tts = str(T)
    with open(mp3, "rb") as f, open(vocal.audio_path + stem + str(T) + ".mp3", "wb") as g:
        g.write(f.read())


def test_play_music_to_its_end(vocal, v, mp3):
    import pygame
    placed(vocal, v, mp3)
    t = time.monotonic()
    assert v.play_music("audio") is None
    assert 0.5 < time.monotonic() - t < limit(3)
    assert not pygame.mixer.music.get_busy()
    assert pygame.mixer.get_init() == (16000, -16, 1)


def test_play_music_background_partial_and_nothing(vocal, v, mp3):
    import pygame
    placed(vocal, v, mp3)
    v.play_music("audio", ".mp3", 0)
    # Back while the tone still plays: the call did not wait for its end.
    assert pygame.mixer.music.get_busy()
    pygame.mixer.music.stop()
    t = time.monotonic()
    v.play_music("audio", ".mp3", 1, 1, 0.3)
    assert 0.25 < time.monotonic() - t < limit(1) and not pygame.mixer.music.get_busy()
    for args in [("audio", ".ogg"), ("audio", ".MP3"), ("audio",)]:
        t = time.monotonic()
        v.play_music(*args, **({"model": 2} if len(args) == 1 else {}))
        assert time.monotonic() - t < limit(0.5) and not pygame.mixer.music.get_busy()


def test_play_wav_as_sound_and_bufen(vocal, v, mp3):
    v.timeTickStr_tts = str(T)
    vs.make_wav(vocal.audio_path + "x%d.wav" % T, [100] * 8000, rate=16000)
    t = time.monotonic()
    v.play_music("x", ".wav")
    assert time.monotonic() - t < limit(0.4)
    placed(vocal, v, mp3)
    t = time.monotonic()
    v.play_bufen("audio%d.mp3" % T, 0.2)
    assert 0.15 < time.monotonic() - t < limit(0.8)
    with pytest.raises(TypeError):
        v.play_bufen(7, 1)


def test_play_errors(vocal, v, mp3):
    import pygame
    with pytest.raises(AttributeError):
        v.play_music("audio")
    v.timeTickStr_tts = str(T)
    with pytest.raises(pygame.error):
        v.play_music("missing")
    with pytest.raises(TypeError):
        v.play_music("audio", 5)


def test_play_music_pauses_between_polls(vocal, v, mp3):
    # Counted, not timed: every pass of the wait pauses a few milliseconds,
    # short enough to see the end of the music within 10 ms.
    import pygame
    import types
    polls, pauses = [0], []
    real_music = pygame.mixer.music

    def get_busy():
        polls[0] += 1
        return real_music.get_busy()

    music = types.SimpleNamespace(load=real_music.load, play=real_music.play,
                                  stop=real_music.stop, get_busy=get_busy)
    vocal.pygame = types.SimpleNamespace(mixer=types.SimpleNamespace(
        init=pygame.mixer.init, music=music, Sound=pygame.mixer.Sound))

    def sleep(seconds):
        pauses.append(seconds)
        time.sleep(seconds)

    vocal.time = types.SimpleNamespace(sleep=sleep, time=time.time)
    placed(vocal, v, mp3)
    v.play_music("audio")
    assert not real_music.get_busy()
    assert pauses and all(0 < p <= 0.01 for p in pauses)
    assert polls[0] <= 2 * len(pauses) + 2


def test_play_ctrl_c_stops_music(vocal, v, tmp_path):
    import pygame
    long_mp3 = vs.make_mp3(tmp_path / "long.mp3", seconds=5)
    placed(vocal, v, long_mp3)
    for call in [lambda: v.play_music("audio"), lambda: v.play_bufen("audio%d.mp3" % T, 5)]:
        t = time.monotonic()
        with pytest.raises(KeyboardInterrupt), ctrl_c_after(0.3):
            call()
        assert time.monotonic() - t < 1
        assert not pygame.mixer.music.get_busy()


def test_play_txt_speaks_to_the_end(vocal, v, dui, mp3):
    with open(mp3, "rb") as f:
        dui.body = f.read()
    t = time.monotonic()
    assert v.play_txt("你好") is None
    assert time.monotonic() - t > 0.5
    assert files(vocal) == ["None%s.mp3" % v.timeTickStr_tts]
