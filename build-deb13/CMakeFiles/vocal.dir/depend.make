# Empty dependencies file for vocal.
# This may be replaced when dependencies are built.
