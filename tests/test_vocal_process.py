"""vocal in fresh processes: the import's work (standard error, data root,
clean-up, settings), request time-outs, and recording from the paced
microphone through recognition."""
import inspect
import json
import os

import pytest

import vocal_support as vs
from child_runner import limit, run_child

GLOBALS = ["AipSpeech", "os", "wave", "time", "pyaudio", "audioop", "pygame", "requests",
           "urllib", "sys", "system_platform", "main_path", "file_path", "txt_path",
           "audio_path", "app_id", "app_key", "app_secret_key", "dui_host", "chat_url",
           "chat_key", "ID", "test", "hello", "Vocal"]


def ok(res):
    assert res.returncode == 0, res.stdout + res.stderr
    return res.stdout


def test_import_order_streams_and_directories(tmp_path):
    res = vs.run_vocal(r"""
import json
before = os.listdir(%r)
sys.stderr.write("to stderr\n")
os.write(2, b"raw fd 2\n")
f = open(os.path.join(%r, "later.txt"), "w")
print(json.dumps({
    "names": [k for k in vars(vocal) if not k.startswith("__")],
    "doc": vocal.__doc__,
    "paths": [vocal.main_path, vocal.txt_path, vocal.audio_path, vocal.file_path],
    "fd2": os.readlink("/proc/self/fd/2"), "later_fd": f.fileno(),
    "dirs": [os.path.isdir(vocal.audio_path), os.path.exists(vocal.txt_path)],
    "libs": [vocal.urllib.parse.quote("a b"), vocal.AipSpeech.__module__],
}))
raise RuntimeError("nobody catches this")
""" % (str(tmp_path), str(tmp_path)), vs.vocal_env(tmp_path), tmp_path)
    # The uncaught error's traceback went to the null device, like the rest.
    assert res.returncode == 1 and res.stderr == vs.library_import_stderr(vs.vocal_env(tmp_path))
    out = res.stdout.splitlines()
    assert out[-1] == "RuntimeError: nobody catches this"
    got = json.loads(out[0])
    assert got["names"] == GLOBALS
    assert got["doc"] == "\n这是用来实现机器人语音的源码程序\n"
    work = os.path.join(str(tmp_path), "w")
    root = work + "\\resources\\assets\\class\\"
    assert got["paths"] == [root, root + "txt/", root + "speech/", work]
    assert got["fd2"] == "/dev/null" and got["later_fd"] != 2
    assert got["dirs"] == [True, False]
    assert got["libs"] == ["a%20b", "aip.speech"]


LINUX_CHILD = r"""
import json, os, sys
real = (os.path.exists, os.makedirs, os.listdir)
seen = []
def fake(i, name):
    def f(p, *a, **k):
        if str(p).startswith("/home/pi/"):
            seen.append([name, p])
            return False if name == "exists" else ([] if name == "listdir" else None)
        return real[i](p, *a, **k)
    return f
os.path.exists, os.makedirs, os.listdir = fake(0, "exists"), fake(1, "makedirs"), fake(2, "listdir")
import importlib
for n in %r:
    importlib.import_module(n)
sys.platform = %r
from control import vocal
print(json.dumps([vocal.main_path, vocal.txt_path, vocal.audio_path,
                  hasattr(vocal, "file_path"), seen]))
"""


@pytest.mark.parametrize("platform, windows_form", [
    ("linux", False), ("win32", True), ("cygwin", True), ("darwin", True)])
def test_data_root_by_platform(tmp_path, platform, windows_form):
    # Only /home/pi is faked, so the Linux form is checked without touching it.
    res = run_child(LINUX_CHILD % (vs.LIBS, platform), cwd=tmp_path, env=vs.vocal_env(tmp_path))
    main, txt, audio, has_file_path, seen = json.loads(ok(res))
    if windows_form:
        main_want = str(tmp_path) + "\\resources\\assets\\class\\"
        assert os.path.isdir(audio)
    else:
        main_want = "/home/pi/class/"
        assert seen == [["exists", audio], ["makedirs", audio], ["listdir", audio]]
    assert (main, txt, audio, has_file_path) == (
        main_want, main_want + "txt/", main_want + "speech/", windows_form)


def test_clean_up_at_import(tmp_path):
    audio = vs.audio_dir(tmp_path)
    os.makedirs(audio)
    names = ["None1700000000.mp3", "abcd12.wav", "12345", "audio1700000000.mp3",
             "speech1700000000.wav", "new.wav", "abcd.mp3", "Noneabc.mp3", ".hidden",
             "rec1700000000.wav", "busy1700000000.mp3"]
    for n in names:
        open(audio + n, "w").close()
    # Not a regular file, and a removal that fails: both stay, the import goes on.
    os.makedirs(audio + "None1700000001")
    # First a child whose removal of one file fails.
    code = vs.vocal_prelude(tmp_path).replace(
        "try:\n    from control import vocal",
        "_rm = os.remove\n"
        "def _remove(p):\n"
        "    if p.endswith('busy1700000000.mp3'): raise PermissionError(13, 'busy', p)\n"
        "    _rm(p)\n"
        "os.remove = _remove\n"
        "try:\n    from control import vocal")
    assert "_remove" in code
    first = run_child(code + "print(sorted(os.listdir(vocal.audio_path)))", env=vs.vocal_env(tmp_path))
    assert ok(first).strip() == str(sorted(
        ["audio1700000000.mp3", "speech1700000000.wav", "new.wav", "abcd.mp3", "Noneabc.mp3",
         ".hidden", "None1700000001", "busy1700000000.mp3"]))
    res = vs.run_vocal("print(sorted(os.listdir(vocal.audio_path)))", vs.vocal_env(tmp_path),
                       tmp_path)
    assert ok(res).strip() == str(sorted(
        ["audio1700000000.mp3", "speech1700000000.wav", "new.wav", "abcd.mp3", "Noneabc.mp3",
         ".hidden", "None1700000001"]))


# ---- settings ------------------------------------------------------------------------------

SHOW = "print(vocal.app_id, vocal.app_key, vocal.app_secret_key, vocal.dui_host, " \
       "vocal.chat_url, vocal.chat_key, sep='|')"


def settings_file(path, mode=0o600, text=None):
    with open(path, "w") as f:
        f.write(text if text is not None else
                "# vocal settings\n"
                "CONTROL_VOCAL_APP_ID = 87654321\n"
                "CONTROL_VOCAL_API_KEY=fileApiKey\n\n"
                "CONTROL_VOCAL_SECRET_KEY=fileSecret=with=signs\n"
                "CONTROL_VOCAL_CHAT_KEY=filekey\n"
                "OTHER_TOOL_SETTING=1\n")
    os.chmod(path, mode)
    return str(path)


def test_settings_from_environment_and_file(tmp_path):
    env = vs.vocal_env(tmp_path)
    assert ok(vs.run_vocal(SHOW, env, tmp_path)).strip() == "|||||"
    env["CONTROL_VOCAL_SETTINGS"] = settings_file(tmp_path / "vocal.conf")
    env["CONTROL_VOCAL_CHAT_KEY"] = "envkey"
    env["CONTROL_VOCAL_CHAT_URL"] = "https://chat.test/v1"
    out = ok(vs.run_vocal(SHOW, env, tmp_path)).strip()
    assert out == "87654321|fileApiKey|fileSecret=with=signs||https://chat.test/v1|envkey"


@pytest.mark.parametrize("case", ["group_readable", "in_data_root", "bad_line", "bad_timeout",
                                  "inf_timeout", "bad_max_body", "zero_max_body"])
def test_settings_refused(tmp_path, case):
    env = vs.vocal_env(tmp_path)
    secret = "CONTROL_VOCAL_SECRET_KEY=TopSecretValue\n"
    if case == "group_readable":
        env["CONTROL_VOCAL_SETTINGS"] = settings_file(tmp_path / "v.conf", 0o640, secret)
        want = "PermissionError"
    elif case == "in_data_root":
        os.makedirs(vs.audio_dir(tmp_path))
        env["CONTROL_VOCAL_SETTINGS"] = settings_file(vs.audio_dir(tmp_path) + "v.conf",
                                                      0o600, secret)
        want = "PermissionError"
    elif case == "bad_line":
        env["CONTROL_VOCAL_SETTINGS"] = settings_file(tmp_path / "v.conf", 0o600,
                                                      secret + "TopSecretValue2\n")
        want = "ValueError"
    elif case.endswith("timeout"):
        env["CONTROL_VOCAL_TIMEOUT"] = "-1" if case == "bad_timeout" else "inf"
        want = "ValueError: CONTROL_VOCAL_TIMEOUT"
    else:
        env["CONTROL_VOCAL_MAX_BODY"] = "1e6" if case == "bad_max_body" else "0"
        want = "ValueError: CONTROL_VOCAL_MAX_BODY"
    res = vs.run_vocal(SHOW, env, tmp_path)
    assert res.returncode == 1 and res.stderr == vs.library_import_stderr(env)
    last = res.stdout.splitlines()[-1]
    assert last.startswith(want) and "TopSecret" not in res.stdout


def walked(code):
    """code, then a search of the error it raises (e) for the secrets."""
    return inspect.getsource(vs.secret_paths) + code


def three_calls(ctrl_c=None):
    """Child code: DUI, chat and the speech SDK's request in turn, each
    timed, with a Ctrl-C `ctrl_c` seconds into each when given. A line for
    each: what ended it ("timeout", "limit" for the size limit, "done", or
    the error's type), the seconds it took and where the chat key shows in
    its error; then "grew" and the MiB by which the peak memory grew."""
    return walked(r"""
import resource, signal, threading, time, requests
v = vocal.Vocal()
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for call in (lambda: v.tts("你好", "audio"), lambda: v.chat("hi"),
             lambda: v.tts("你好", "audio", 1)):
    if %r:
        threading.Timer(%r, os.kill, (os.getpid(), signal.SIGINT)).start()
    t = time.monotonic()
    try:
        call()
        ended, e = "done", None
    except (requests.RequestException, KeyboardInterrupt) as error:
        e = error
        ended = ("timeout" if isinstance(e, requests.Timeout) else
                 "limit" if "_MAX_BODY" in str(e) else type(e).__name__)
    print(ended, "%%.1f" %% (time.monotonic() - t), secret_paths(e, ["key-in-query"]))
print("grew", (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss) >> 10)
""" % (ctrl_c, ctrl_c))


def ended(out):
    """What ended each of three_calls' requests, how long each took, and
    the MiB by which the peak memory grew."""
    lines = out.splitlines()
    grew = [k for k, line in enumerate(lines) if line.startswith("grew ")]
    assert grew and grew[0] >= 3, out
    calls = [line.split(" ", 2) for line in lines[grew[0] - 3:grew[0]]]
    return ([c[0] for c in calls], [float(c[1]) for c in calls],
            int(lines[grew[0]].split()[1]))


def test_settings_file_not_utf8(tmp_path):
    # One bad byte: the decoder's error would hold the whole file.
    path = tmp_path / "v.conf"
    path.write_bytes(b"CONTROL_VOCAL_SECRET_KEY=TopSecret-SDK\nCONTROL_VOCAL_CHAT_KEY=TopSecret\xff\n")
    path.chmod(0o600)
    env = vs.vocal_env(tmp_path, extra={"CONTROL_VOCAL_SETTINGS": str(path)})
    prelude = "".join("    " + line + "\n" for line in vs.vocal_prelude(tmp_path).splitlines())
    res = run_child(walked("try:\n" + prelude + "except ValueError as e:\n"
                           "    print(str(e))\n"
                           "    print(secret_paths(e, ['TopSecret']))\n"), env=env, cwd=tmp_path)
    assert ok(res).splitlines() == [
        "settings file %r, line 2: not UTF-8 text" % str(path), "[]"]


def test_secrets_from_environment_not_utf8(tmp_path):
    # Undecodable bytes in the environment: the setting is named, and its
    # value is nowhere in the error.
    with vs.ChatService() as chat, vs.SpeechService() as speech:
        env = vs.vocal_env(tmp_path, speech=speech, chat=chat, extra={
            "CONTROL_VOCAL_CHAT_KEY": "MY-CHAT-KEY-\udcff",
            "CONTROL_VOCAL_SECRET_KEY": "MY-SECRET-\udcff"})
        out = ok(vs.run_vocal(walked(r"""
v = vocal.Vocal()
for call in (lambda: v.chat("hi"), lambda: v.tts("你好", "audio", 1)):
    try:
        call()
    except ValueError as e:
        print(str(e), secret_paths(e, ["MY-CHAT-KEY", "MY-SECRET"]))
"""), env, tmp_path))
        assert chat.requests == [] and speech.requests == []
    assert out.splitlines() == [
        "CONTROL_VOCAL_CHAT_KEY is not valid UTF-8 text (vocal.chat_key) []",
        "AipSpeech: the secret key (vocal: CONTROL_VOCAL_SECRET_KEY) is not valid UTF-8 text []"]


@pytest.mark.parametrize("case", ["refused_settings_file", "data_root_not_creatable"])
def test_failed_import_is_seen(tmp_path, case):
    # The import fails after it silenced descriptor 2: the error must still
    # reach the console, where nobody catches it.
    env = vs.vocal_env(tmp_path)
    if case == "refused_settings_file":
        env["CONTROL_VOCAL_SETTINGS"] = settings_file(tmp_path / "v.conf", 0o644)
        want = "PermissionError: settings file"
    else:
        # a plain file where the audio directory should be
        with open(vs.audio_dir(tmp_path).rstrip(os.sep), "w"):
            pass
        want = "FileExistsError"
    code = vs.vocal_prelude(tmp_path) + "print('imported')\n"
    res = run_child(code, env=env, cwd=tmp_path)
    assert res.returncode == 1 and "imported" not in res.stdout
    assert "Traceback" in res.stderr and want in res.stderr.splitlines()[-1], res.stderr
    assert "fileSecret" not in res.stderr


def test_requests_end_at_the_time_out(tmp_path):
    ca = vs.TestCA(tmp_path / "ca")
    with vs.DuiService(tls=ca) as dui, vs.ChatService() as chat:
        dui.delay = chat.delay = limit(5)
        env = vs.vocal_env(tmp_path, dui=dui, chat=chat, ca=ca, timeout=limit(0.5))
        out = ok(vs.run_vocal(r"""
import time, requests
v = vocal.Vocal()
for call in (lambda: v.tts("你好", "audio"), lambda: v.chat("hi")):
    t = time.time()
    try:
        call()
    except requests.exceptions.Timeout:
        print("timeout", time.time() - t < %r)
print(os.listdir(vocal.audio_path))
""" % limit(2), env, tmp_path))
    assert out.splitlines() == ["timeout True", "timeout True", "[]"]


@pytest.mark.parametrize("head", [None, vs.BODY_HEAD], ids=["header", "body"])
def test_requests_bounded_as_a_whole(tmp_path, head):
    # Servers that answer one byte every 0.5 s for a minute, of the header or
    # of the body after it: with a 2 s setting every request ends by its
    # time-out, not by the trickle's, with requests' time-out error (reading
    # a body, requests itself would make it a ConnectionError).
    ca = vs.TestCA(tmp_path / "ca")
    with vs.Trickle(tls=ca, head=head) as dui, vs.Trickle(head=head) as chat, \
            vs.Trickle(tls=ca, head=head) as token, vs.SpeechService() as speech:
        env = vs.vocal_env(tmp_path, speech=speech, ca=ca, timeout=2, extra={
            "CONTROL_VOCAL_DUI_HOST": dui.host, "CONTROL_VOCAL_CHAT_URL": chat.url,
            "CONTROL_VOCAL_CHAT_KEY": "free", "CONTROL_AIP_TOKEN_URL": token.url + "/token"})
        out = ok(vs.run_vocal(three_calls(), env, tmp_path, timeout=120))
        served = [dui.connections, chat.connections, token.connections]
        trickled = dui.sent + chat.sent + token.sent
    kinds, took, _ = ended(out)
    assert kinds == ["timeout"] * 3, out
    assert all(t < 15 for t in took), took
    assert served == [1, 1, 1]
    assert all(n < 60 for n in trickled), trickled  # a minute would be 120


@pytest.mark.parametrize("forward", [False, True])
def test_requests_bounded_through_a_proxy(tmp_path, forward):
    # HTTP_PROXY and HTTPS_PROXY set: a proxy that trickles its answer (to
    # CONNECT, for HTTPS, and to a plain request), or one that tunnels to
    # servers that trickle. Either way each request ends by its 2 s time-out,
    # long before the trickle's minute (120 bytes).
    ca = vs.TestCA(tmp_path / "ca")
    with vs.Trickle(tls=ca) as dui, vs.Trickle() as chat, vs.Trickle(tls=ca) as token, \
            vs.SpeechService() as speech, vs.Proxy(forward=forward) as proxy:
        env = vs.vocal_env(tmp_path, speech=speech, ca=ca, timeout=2, extra=dict(
            vs.proxy_env(proxy), CONTROL_VOCAL_DUI_HOST=dui.host,
            CONTROL_VOCAL_CHAT_URL=chat.url, CONTROL_VOCAL_CHAT_KEY="key-in-query",
            CONTROL_AIP_TOKEN_URL=token.url + "/token"))
        out = ok(vs.run_vocal(three_calls(), env, tmp_path, timeout=120))
        lines = [line.split(" ")[0] for line in proxy.lines]
        trickled = dui.sent + chat.sent + token.sent if forward else proxy.sent
    kinds, took, _ = ended(out)
    assert kinds == ["timeout"] * 3 and out.count(" []") == 3, out
    assert all(t < limit(15) for t in took), took
    assert lines == ["CONNECT", "GET", "CONNECT"]
    assert len(trickled) == 3 and all(n < 60 for n in trickled), trickled


def test_answer_size_limit(tmp_path):
    ca = vs.TestCA(tmp_path / "ca")
    with vs.DuiService(tls=ca) as dui, vs.Flood() as flood:
        bodies = [b"\xff" * 1000, b"\xff" * 1001]
        dui.answer = lambda seen: (200, "audio/mpeg", bodies.pop(0))
        env = vs.vocal_env(tmp_path, dui=dui, ca=ca, extra={
            "CONTROL_VOCAL_MAX_BODY": "1000", "CONTROL_VOCAL_CHAT_URL": flood.url,
            "CONTROL_VOCAL_CHAT_KEY": "free"})
        out = ok(vs.run_vocal(r"""
import requests
v = vocal.Vocal()
for call in (lambda: v.tts("你好", "a"), lambda: v.tts("你好", "b"), lambda: v.chat("hi")):
    try:
        call()
        print("done")
    except requests.RequestException as e:
        print(type(e).__name__, e)
print([name[0] for name in os.listdir(vocal.audio_path)] == ["a"])
""", env, tmp_path))
        sent = flood.sent
    refused = ("RequestException the service's answer is longer than 1000 bytes "
               "(CONTROL_VOCAL_MAX_BODY) and was not read to its end")
    assert out.splitlines() == ["done", refused, refused, "True"]
    assert len(sent) == 1 and sent[0] < 8 << 20


@pytest.mark.parametrize("case, want, most", [
    ("swelling", "limit", 10), ("endless", "timeout", 10), ("ctrl_c", "KeyboardInterrupt", 2.5)])
def test_encoded_answers_bounded(tmp_path, case, want, most):
    # Every answer names gzip twice: 256 MiB of zeros in a few hundred bytes
    # against a 1 MiB limit, or an endless stream that decodes to nothing
    # against the 2 s time-out or a Ctrl-C after 0.5 s. The libraries undo
    # a layer whole, heeding neither the limit nor the clock.
    ca = vs.TestCA(tmp_path / "ca")
    if case == "swelling":
        server = vs.Service(tls=ca)
        server.headers = {"Content-Encoding": "gzip, gzip"}
        server.forced = (200, "audio/mpeg", vs.swelling(256))
    else:
        prefix, block = vs.hollow_gzip_stream()
        server = vs.Flood(tls=ca, encoding="gzip, gzip", prefix=prefix, block=block)
    with server:
        env = vs.vocal_env(tmp_path, ca=ca, timeout=2 if case == "endless" else 60, extra={
            "CONTROL_VOCAL_DUI_HOST": server.host, "CONTROL_VOCAL_CHAT_URL": server.url,
            "CONTROL_VOCAL_CHAT_KEY": "key-in-query", "CONTROL_VOCAL_API_KEY": "api",
            "CONTROL_VOCAL_SECRET_KEY": "secret", "CONTROL_AIP_TOKEN_URL": server.url + "/token",
            "CONTROL_AIP_TTS_URL": server.url + "/tts",
            "CONTROL_VOCAL_MAX_BODY": str(1 << 20), "CONTROL_AIP_MAX_BODY": str(1 << 20)})
        code = three_calls(0.5 if case == "ctrl_c" else None)
        out = ok(vs.run_vocal(code + "print(os.listdir(vocal.audio_path))", env, tmp_path,
                              timeout=120))
    kinds, took, grew = ended(out)
    assert kinds == [want] * 3 and out.count(" []") == 3, out
    assert all(t < limit(most) for t in took), took
    # Near the limit, not near what the answer decodes to (the endless ones
    # churn through freed memory, which AddressSanitizer holds back a while).
    assert case != "swelling" or grew < 64, out
    assert out.splitlines()[-1] == "[]"


@pytest.mark.parametrize("through, ctrl_c", [("name", None), ("proxy", None), ("name", 0.5)])
def test_name_lookup_within_the_deadline(tmp_path, through, ctrl_c):
    # A name server that never answers, asked for 30 s: each request, to a
    # service or through a proxy given by name, ends by its 2 s time-out,
    # and a Ctrl-C ends it at once.
    env = vs.vocal_env(tmp_path, timeout=60 if ctrl_c else 2, extra={
        "CONTROL_VOCAL_DUI_HOST": "dui.control-test",
        "CONTROL_VOCAL_CHAT_URL": "http://chat.control-test", "CONTROL_VOCAL_CHAT_KEY": "key-in-query",
        "CONTROL_VOCAL_API_KEY": "api", "CONTROL_VOCAL_SECRET_KEY": "secret",
        "CONTROL_AIP_TOKEN_URL": "https://token.control-test/token",
        "CONTROL_AIP_TTS_URL": "https://token.control-test/tts",
        "NO_PROXY": "", "no_proxy": ""})
    if through == "proxy":
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
            env[name] = "http://proxy.control-test:3128"
    # The name server's files leave nothing in the temp folder.
    env["TMPDIR"] = str(tmp_path / "tmp")
    (tmp_path / "tmp").mkdir()
    asked = ("_silent_dns.setblocking(False)\n"
             "asked = []\n"
             "try:\n"
             "    while True: asked.append(_silent_dns.recv(512))\n"
             "except BlockingIOError:\n"
             "    print('asked', sorted({b'control-test' in q for q in asked}))\n")
    res = vs.run_vocal(three_calls(ctrl_c) + asked, env, tmp_path, first=vs.SILENT_DNS,
                       timeout=60)
    if res.returncode == 77:
        pytest.skip("needs a network namespace of its own (root, or user namespaces): "
                    + res.stdout.strip())
    out = ok(res)
    kinds, took, _ = ended(out)
    assert kinds == ["KeyboardInterrupt" if ctrl_c else "timeout"] * 3, out
    assert out.count(" []") == 3, out
    assert all(t < limit(1.5 if ctrl_c else 4) for t in took), took
    assert out.splitlines()[-1] == "asked [True]"
    assert os.listdir(tmp_path / "tmp") == []


# ---- the paced microphone -------------------------------------------------------------------


def test_record_from_microphone_and_recognise(tmp_path):
    with vs.SpeechService() as speech, vs.Microphone(tmp_path, sample=lambda n: 1000) as mic:
        speech.asr_answers = [{"err_no": 0, "err_msg": "success.", "result": ["继续"]},
                              {"err_no": 0, "err_msg": "success.", "result": ["结束"]}]
        env = vs.vocal_env(tmp_path, speech=speech, mic=mic)
        out = ok(vs.run_vocal(r"""
import audioop, json, signal, threading, time, wave
import pyaudio
# What the microphone gave, counted as it is read: on a busy machine a paced
# source may give less in 3 s than its rate says, so the file is checked
# against what was read, not against the clock.
read_frames = [0]
_read = pyaudio.PyAudio.Stream.read
def counting_read(self, n, *a, **k):
    data = _read(self, n, *a, **k)
    read_frames[0] += len(data) // 2
    return data
pyaudio.PyAudio.Stream.read = counting_read
v = vocal.Vocal()
t = time.time()
v.my_record(3, "speech")
took = time.time() - t
read48 = read_frames[0]
want = len(audioop.ratecv(b"\0\0" * read48, 2, 1, 48000, 16000, None)[0]) // 2
path = vocal.audio_path + "speech" + v.timeTickStr_record + ".wav"
w = wave.open(path)
p = w.getparams()
data = w.readframes(p.nframes)
w.close()
print(json.dumps({"took": took, "read48": read48, "want": want,
                  "params": [p.nchannels, p.sampwidth, p.framerate, p.nframes],
                  "range": audioop.minmax(data[20:], 2), "files": os.listdir(vocal.audio_path),
                  "stamp_ok": abs(int(v.timeTickStr_record) - t) < 1,
                  "answers": [v.stt("speech"), v.stt("speech")], "size": len(open(path, "rb").read())}))
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
t = time.time()
try:
    v.my_record(30, "long")
except KeyboardInterrupt:
    print(json.dumps({"interrupted_after": time.time() - t}))
v.my_record(0.3, "again")
print(json.dumps({"again": os.path.exists(vocal.audio_path + "again" + v.timeTickStr_record + ".wav")}))
""", env, tmp_path, timeout=60))
    lines = out.splitlines()
    assert lines[0] == "开始录音,请说话......" and lines[1] == "录音结束!"
    got = json.loads(lines[2])
    # At least the 3 s asked for; the end waits for the read under way.
    assert 2.9 < got["took"] < 15
    ch, width, rate, frames = got["params"]
    # Every frame read, at a third of the rate; never more than the source's
    # pace allows.
    assert (ch, width, rate) == (1, 2, 16000) and frames == got["want"]
    assert 0 < got["read48"] <= 48000 * (got["took"] + 1)
    assert got["range"] == [1000, 1000]
    assert got["files"] == [f for f in got["files"] if f.startswith("speech")] and len(got["files"]) == 1
    assert got["stamp_ok"] and got["answers"] == ["继续", "结束"]
    assert [len(a) for a in speech.audio] == [got["size"]] * 2
    assert lines[3] == "开始录音,请说话......"
    # Well before the 30 s asked for (the interrupt comes after 0.5 s).
    assert json.loads(lines[4])["interrupted_after"] < 10
    assert json.loads(lines[-1]) == {"again": True}
