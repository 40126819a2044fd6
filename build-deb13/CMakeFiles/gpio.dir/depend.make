# Empty dependencies file for gpio.
# This may be replaced when dependencies are built.
