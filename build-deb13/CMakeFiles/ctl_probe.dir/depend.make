# Empty dependencies file for ctl_probe.
# This may be replaced when dependencies are built.
