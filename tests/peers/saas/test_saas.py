#!/usr/bin/env python3
"""The stand-in SaaS peer itself: fixture routes, the four paging styles,
faults, routes added at run time, required headers and the request log."""
import json
import os
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from standin import SaaS  # noqa: E402

ITEMS = [{"n": i} for i in range(1, 8)]
ROUTES = [
    {"path": "/link", "paginate": {"style": "link", "per_page": 3}, "body": ITEMS},
    {"path": "/next", "paginate": {"style": "next_url", "items": "results", "per_page_param": "limit",
                                   "page_param": "start", "per_page": 3}, "body": {"results": ITEMS, "size": 7}},
    {"path": "/records", "paginate": {"style": "next_url", "items": "records", "per_page": 3,
                                      "next_field": "nextRecordsUrl", "done_field": "done",
                                      "page_param": "offset", "per_page_param": "n"}, "body": {"records": ITEMS}},
    {"path": "/cursor", "paginate": {"style": "cursor", "per_page_param": "page_size",
                                     "page_param": "start_cursor", "per_page": 3}, "body": {"results": ITEMS}},
    {"path": "/offset", "paginate": {"style": "offset", "items": "issues", "per_page_param": "maxResults",
                                     "page_param": "startAt", "per_page": 3}, "body": {"issues": ITEMS}},
    {"path": "/secret", "headers": {"PRIVATE-TOKEN": "t.*"}, "body": {"ok": True}},
    {"path": "/items/([0-9]+)", "query": {"state": "all"}, "body": {"any": True}},
    {"path": "/file", "body_file": "body.json"},
]


def get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, dict(r.headers), json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), json.loads(e.read() or b"{}")


class SaaSPeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(cls.dir.name, "demo"))
        with open(os.path.join(cls.dir.name, "demo", "routes.json"), "w") as f:
            json.dump(ROUTES, f)
        with open(os.path.join(cls.dir.name, "demo", "body.json"), "w") as f:
            json.dump({"from": "file"}, f)
        cls.peer = SaaS("demo", cls.dir.name)
        cls.peer.start()

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        cls.dir.cleanup()

    def setUp(self):
        self.peer.reset()

    def test_link_pages(self):
        status, headers, body = get(self.peer.url + "/link?page=2")
        self.assertEqual((status, body), (200, ITEMS[3:6]))
        self.assertIn('page=3&per_page=3>; rel="next"', headers["Link"])
        self.assertIn('rel="prev"', headers["Link"])
        self.assertEqual(headers["X-Total"], "7")
        _, headers, body = get(self.peer.url + "/link?page=3")
        self.assertEqual(body, ITEMS[6:])
        self.assertNotIn('rel="next"', headers["Link"])
        _, _, body = get(self.peer.url + "/link?page=9")
        self.assertEqual(body, [])

    def test_body_paging_styles(self):
        _, _, body = get(self.peer.url + "/next?limit=3")
        self.assertEqual((body["results"], body["size"]), (ITEMS[:3], 7))
        _, _, body = get(self.peer.url + body["_links"]["next"])
        self.assertEqual(body["results"], ITEMS[3:6])
        _, _, body = get(self.peer.url + body["_links"]["next"])
        self.assertEqual(body["results"], ITEMS[6:])
        self.assertNotIn("_links", body)

        _, _, body = get(self.peer.url + "/records")
        self.assertFalse(body["done"])
        _, _, body = get(self.peer.url + body["nextRecordsUrl"])
        _, _, body = get(self.peer.url + body["nextRecordsUrl"])
        self.assertTrue(body["done"])
        self.assertEqual(body["records"], ITEMS[6:])

        seen, cursor = [], None
        while True:
            _, _, body = get(self.peer.url + "/cursor" + ("?start_cursor=" + cursor if cursor else ""))
            seen += body["results"]
            if not body["has_more"]:
                self.assertIsNone(body["next_cursor"])
                break
            cursor = body["next_cursor"]
        self.assertEqual(seen, ITEMS)

        _, _, body = get(self.peer.url + "/offset?startAt=6&maxResults=3")
        self.assertEqual((body["issues"], body["total"], body["isLast"], body["startAt"]), (ITEMS[6:], 7, True, 6))

    def test_matching_headers_and_files(self):
        self.assertEqual(get(self.peer.url + "/items/4?state=all")[0], 200)
        self.assertEqual(get(self.peer.url + "/items/4?state=open")[0], 404)
        self.assertEqual(get(self.peer.url + "/items/x?state=all")[0], 404)
        self.assertEqual(get(self.peer.url + "/secret")[0], 401)
        self.assertEqual(get(self.peer.url + "/secret", {"PRIVATE-TOKEN": "tok"})[:1], (200,))
        self.assertEqual(get(self.peer.url + "/file")[2], {"from": "file"})
        logged = self.peer.requests()
        # urllib writes the name as "Private-token"; the log keeps names as sent.
        self.assertEqual({k.lower(): v for k, v in logged[-2]["headers"].items()}.get("private-token"), "tok")
        self.assertEqual(logged[0]["query"], {"state": "all"})

    def test_faults_and_script(self):
        self.peer.fault(path="/items/.*", status=503, count=2, headers={"Retry-After": "1"})
        self.assertEqual(get(self.peer.url + "/items/1?state=all")[:2][0], 503)
        status, headers, _ = get(self.peer.url + "/items/1?state=all")
        self.assertEqual((status, headers.get("Retry-After")), (503, "1"))
        self.assertEqual(get(self.peer.url + "/items/1?state=all")[0], 200, "the fault answered twice only")

        self.peer.fault(path="/link", query={"page": "2"}, status=500, count=0, delay=0.2)
        self.assertEqual(get(self.peer.url + "/link")[0], 200)
        start = time.monotonic()
        self.assertEqual(get(self.peer.url + "/link?page=2")[0], 500)
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        self.assertEqual(get(self.peer.url + "/link?page=2")[0], 500, "count 0 answers every time")

        self.peer.add_routes({"path": "/link", "body": ["scripted"]})
        self.assertEqual(get(self.peer.url + "/link")[2], ["scripted"], "run-time routes come first")
        self.peer.reset()
        self.assertEqual(len(get(self.peer.url + "/link")[2]), 3)

    def test_bad_control_requests(self):
        req = urllib.request.Request(self.peer.url + "/_standin/script", data=b'{"routes":[{"path":"("}]}',
                                     method="POST")
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=30)
        self.assertEqual(e.exception.code, 400)


if __name__ == "__main__":
    unittest.main()
