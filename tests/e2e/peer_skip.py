"""The one way a test gives up when a peer it starts is missing.

On a developer's machine the test is skipped; in CI (CI=true) it fails with
the same reason, because CI runs scripts/install-deps.sh and a missing peer
there means a missing install step. Only for peers that script installs; a
test that depends on the machine (root, a second CPU, a free port) or on a
build product ("ruvo is not built") keeps unittest's own skip. The
end-to-end tests and the probe checks (tests/probe_checks) both use it.

    if not shutil.which("pdfinfo"):
        peer_skip.missing("pdfinfo is not installed (scripts/install-deps.sh)")

    @peer_skip.unless(shutil.which("curl"), "curl is not installed (scripts/install-deps.sh)")
    class Checks(unittest.TestCase): ...
"""
import functools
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


def unless(present, why):
    """A decorator for a test class or method that needs a peer: it runs when
    `present` is true; otherwise it is skipped, or under CI=true its class set-up
    (or the method itself) fails with `why`."""
    def decorate(target):
        if present:
            return target
        if not required():
            return unittest.skip(why)(target)
        if isinstance(target, type):
            target.setUpClass = classmethod(lambda cls: missing(why))
            return target

        @functools.wraps(target)
        def fails(*args, **kwargs):
            missing(why)
        return fails
    return decorate
