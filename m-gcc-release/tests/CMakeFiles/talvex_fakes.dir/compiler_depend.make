# Empty compiler generated dependencies file for talvex_fakes.
# This may be replaced when dependencies are built.
