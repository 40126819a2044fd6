# Empty dependencies file for perception.
# This may be replaced when dependencies are built.
