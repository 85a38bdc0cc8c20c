# Empty dependencies file for talvex.
# This may be replaced when dependencies are built.
