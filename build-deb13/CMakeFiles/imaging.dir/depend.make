# Empty dependencies file for imaging.
# This may be replaced when dependencies are built.
