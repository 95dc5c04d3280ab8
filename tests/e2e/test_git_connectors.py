#!/usr/bin/env python3
"""The code-hosting connectors inside the ruvo binary: the dispatcher syncs a
GitLab datasource against the stand-in SaaS peer (tests/peers/saas), the
documents reach the queue "indexing_documents", and the management API reads
the datasource's token masked.

Without RUVO_URL the file starts the stand-in and the harness around itself."""
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "peers", "saas"))
import harness  # noqa: E402
from standin import SaaS  # noqa: E402
from test_connector_sync import DISPATCHER, as_dict, engine_put, log, md5, messages  # noqa: E402


@unittest.skipUnless(os.environ.get("RUVO_URL"), "runs under the harness")
class GitConnectors(unittest.TestCase):
    def test_gitlab_sync_and_masked_token(self):
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        engine_put("connector", {"id": "gitlab", "name": "GitLab", "created": now, "updated": now,
                                 "processor": {"enabled": True, "name": "gitlab"}})
        engine_put("datasource", {
            "id": "ds-gitlab", "name": "team docs", "type": "connector", "enabled": True,
            "created": "2026-01-01T00:00:00Z", "updated": now,
            "connector": {"id": "gitlab", "config": {"base_url": os.environ["SAAS_URL"], "token": "glpat-e2e",
                                                     "owner": "team", "repos": ["Docs"], "index_wikis": True}},
            "sync": {"enabled": True, "interval": "1h"}})
        # Owner, project and wiki folders, the project, two wiki pages.
        deadline = time.monotonic() + 20
        got = []
        while time.monotonic() < deadline and len(got) < 6:
            got = [as_dict(m) for m in messages()]
            time.sleep(0.2)
        self.assertEqual(len(got), 6, log()[-3000:])
        by = {(d["type"], d["title"]): d for d in got}
        wiki = by[("wiki", "Setup")]
        self.assertEqual(wiki["id"], md5("ds-gitlab-wiki-7-guides/setup"))
        self.assertEqual(wiki["url"], os.environ["SAAS_URL"] + "/team/docs/-/wikis/guides/setup")
        self.assertEqual(wiki["source"], {"type": "connector", "name": "team docs", "id": "ds-gitlab"})
        self.assertEqual(by[("repository", "Team / Docs")]["category"], "/Team/Docs/")
        self.assertIn("[gitlab connector] finished fetching datasource [team docs]", log())
        self.assertNotIn("glpat-e2e", log())

        status, body, _ = harness.web_request(os.environ["RUVO_WEB_URL"], "GET", "/datasource/ds-gitlab",
                                              token=os.environ["RUVO_TOKEN"])
        self.assertEqual(status, 200, body)
        self.assertEqual(body["_source"]["connector"]["config"]["token"], "***")


def main():
    if os.environ.get("RUVO_URL"):
        return unittest.main()
    if not os.access(harness.BIN, os.X_OK):
        print("skipped: ruvo is not built")
        return 0
    with SaaS("gitlab") as peer:
        env = dict(os.environ, SAAS_URL=peer.url)
        cmd = [sys.executable, harness.__file__, "--setup", "--config", json.dumps(DISPATCHER), "--",
               sys.executable, os.path.abspath(__file__)]
        return subprocess.call(cmd, env=env)


if __name__ == "__main__":
    sys.exit(main())
