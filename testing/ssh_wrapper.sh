#!/bin/sh
# Stands first on PATH as "ssh" in the SSH tests: the real ssh with the test's own client
# configuration, since the node's ssh command line is fixed.
exec /usr/bin/ssh -F "$VELNA_TEST_SSH_CONFIG" "$@"
