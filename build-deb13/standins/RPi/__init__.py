"""Off-robot stand-in for the RPi package: only its GPIO module."""
