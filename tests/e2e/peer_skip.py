"""The one way an end-to-end test gives up when a peer it starts is missing.

On a developer's machine the test is skipped; in CI (CI=true) it fails with
the same reason, because CI runs scripts/install-deps.sh and a missing peer
there means a missing install step. Only for peers that script installs; a
test that depends on the machine (root, a second CPU, a free port) or on a
build product ("ruvo is not built") keeps unittest's own skip.

    if not shutil.which("pdfinfo"):
        peer_skip.missing("pdfinfo is not installed (scripts/install-deps.sh)")
"""
import os
import unittest

CI_TEXT = "a peer that scripts/install-deps.sh installs is missing (CI=true): "


def required():
    """True when a missing peer fails the test: the CI variable is "true"."""
    return os.environ.get("CI") == "true"


def missing(why):
    """Gives up on the test (or class, or module) that needs the peer."""
    if required():
        raise AssertionError(CI_TEXT + why)
    raise unittest.SkipTest(why)
