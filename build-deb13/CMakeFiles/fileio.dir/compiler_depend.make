# Empty compiler generated dependencies file for fileio.
# This may be replaced when dependencies are built.
