"""Speech: record a question, recognise it, say an answer, ask the chat service.

vocal needs a microphone, a speaker and its settings (the speech service's
credentials and endpoints, see the README). To try it off the robot with
local test services and a virtual microphone, from the root of a checkout:

  /usr/bin/python3 tests/vocal_support.py /usr/bin/python3 examples/speech.py

A folder given as argument takes the audio files in place of <data root>speech/.
"""
import os
import sys
import traceback

from control import vocal  # from here on, standard error goes to the null device

try:
    if len(sys.argv) > 1:
        vocal.audio_path = os.path.join(sys.argv[1], "")
        os.makedirs(vocal.audio_path, exist_ok=True)
    v = vocal.Vocal()
    v.my_record(2, "question")        # 2 s into <data root>speech/question<stamp>.wav
    heard = v.stt("question")         # the recognised text (or a text saying what failed)
    print("heard:", heard)
    v.tts("你说的是" + heard, "answer", 1)   # the speech service's voice into answer<stamp>.mp3
    v.play_music("answer")            # plays it to the end
    v.chat(heard)
    print("chat:", v.chat_ret)
except Exception:
    # Standard error would not show: the traceback and how to start the
    # script go to standard output.
    traceback.print_exc(file=sys.stdout)
    print("usage: python3 speech.py [AUDIO_FOLDER]   (needs a microphone, a speaker and vocal's settings;"
          " off the robot, from the root of a checkout: python3 tests/vocal_support.py python3 examples/speech.py)")
    sys.exit(1)
