# Empty compiler generated dependencies file for talvex_drain_shim.
# This may be replaced when dependencies are built.
