"""Off-robot stand-in for the speech SDK: `aip.speech.AipSpeech`."""
from .speech import AipSpeech  # noqa: F401
