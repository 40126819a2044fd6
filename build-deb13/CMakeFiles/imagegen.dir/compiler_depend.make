# Empty compiler generated dependencies file for imagegen.
# This may be replaced when dependencies are built.
