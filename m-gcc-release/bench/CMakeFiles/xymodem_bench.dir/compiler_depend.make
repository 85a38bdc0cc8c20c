# Empty compiler generated dependencies file for xymodem_bench.
# This may be replaced when dependencies are built.
