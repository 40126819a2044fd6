"""Off-robot stand-in for the DHT sensor library.

A test says what a sensor on a pin reads with set_readings(); a pin without
one gives no valid reading, (None, None), as a missing sensor does.
"""
import time as _time

DHT11 = 11
DHT22 = 22
AM2302 = 22

_readings = {}
_calls = []


def _check(sensor, pin):
    if sensor not in (DHT11, DHT22, AM2302):
        raise ValueError("Expected DHT11, DHT22, or AM2302 sensor value.")
    if isinstance(pin, bool) or not isinstance(pin, int) or not 0 <= pin <= 31:
        raise ValueError("Pin must be a valid GPIO number 0 to 31.")


def read(sensor, pin, platform=None):
    _check(sensor, pin)
    _calls.append((_time.monotonic(), sensor, pin))
    src = _readings.get(pin)
    if src is None:
        return (None, None)
    return src.pop(0) if len(src) > 1 else src[0]


def read_retry(sensor, pin, retries=15, delay_seconds=2, platform=None):
    """(humidity, temperature), or (None, None) when the sensor gave nothing."""
    return read(sensor, pin, platform)


# ---- test helpers --------------------------------------------------------------


def set_readings(pin, values):
    """values: one (humidity, temperature) pair, or a list of them read one by
    one (the last one then stays); None items stand for failed reads."""
    _readings[pin] = list(values) if isinstance(values, list) else [values]


def calls():
    """[(t, sensor, pin)] of every read."""
    return list(_calls)


def reset():
    _readings.clear()
    del _calls[:]
