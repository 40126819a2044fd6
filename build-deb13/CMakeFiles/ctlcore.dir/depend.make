# Empty dependencies file for ctlcore.
# This may be replaced when dependencies are built.
