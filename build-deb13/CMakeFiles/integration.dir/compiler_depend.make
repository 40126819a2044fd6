# Empty compiler generated dependencies file for integration.
# This may be replaced when dependencies are built.
