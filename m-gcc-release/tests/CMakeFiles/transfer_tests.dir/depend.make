# Empty dependencies file for transfer_tests.
# This may be replaced when dependencies are built.
