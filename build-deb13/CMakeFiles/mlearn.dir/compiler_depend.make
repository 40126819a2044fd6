# Empty compiler generated dependencies file for mlearn.
# This may be replaced when dependencies are built.
