# Empty compiler generated dependencies file for talvex_core.
# This may be replaced when dependencies are built.
