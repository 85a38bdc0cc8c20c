# Empty dependencies file for xymodem_tests.
# This may be replaced when dependencies are built.
