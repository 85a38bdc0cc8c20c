# Empty dependencies file for control_tests.
# This may be replaced when dependencies are built.
