# Empty dependencies file for unique.
# This may be replaced when dependencies are built.
