"""Off-robot stand-in for the PCA9685 PWM controller driver.

Every controller object records, per channel, the (on, off) counts it was
sent and the frequencies it was set to, with time stamps.
"""
import time as _time

_controllers = []


class PCA9685:
    def __init__(self, address=0x40, i2c=None, **kwargs):
        self.address = address
        self.channels = {}       # channel -> [(t, on, off)]
        self.frequencies = []    # [(t, freq)]
        _controllers.append(self)

    def set_pwm_freq(self, freq_hz):
        self.frequencies.append((_time.monotonic(), freq_hz))

    def set_pwm(self, channel, on, off):
        if isinstance(channel, bool) or not isinstance(channel, int) or not 0 <= channel <= 15:
            raise ValueError("channel must be 0 to 15")
        self.channels.setdefault(channel, []).append((_time.monotonic(), on, off))

    def set_all_pwm(self, on, off):
        for ch in range(16):
            self.set_pwm(ch, on, off)


# ---- test helpers --------------------------------------------------------------


def controllers():
    """Every controller object made since the last reset, in order."""
    return list(_controllers)


def reset():
    del _controllers[:]
