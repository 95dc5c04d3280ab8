#!/usr/bin/env python3
"""A stand-in for the DNSPod API (version 2021-03-23) of Tencent Cloud.

    server.py --port 0 --secret-id ID --secret-key KEY --zone ZONE... \
              [--challtestsrv http://127.0.0.1:P] [--omit-record-id]

Serves POST / on 127.0.0.1 and prints "listening on PORT". Every request
must carry a valid TC3-HMAC-SHA256 signature (checked here with our own
reading of the published scheme) for the given secret id and key. It
answers "DescribeRecordList", "CreateRecord", "ModifyRecord" and
"DeleteRecord" in the API's JSON shapes for the given zones (each starts
with its two NS records at "@"); failures come as "Error" with "Code" and
"Message". TXT records are forwarded to pebble-challtestsrv's "/set-txt"
and "/clear-txt" so that an ACME server can see them. One line per action
is printed: the action and its body. --omit-record-id answers creations
without "RecordId" (a malformed reply, for tests).
"""
import argparse
import hashlib
import hmac
import itertools
import json
import sys
import threading
import time
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIGNED_HEADERS = "content-type;host;x-tc-action"
MAX_SKEW = 300


def sha256hex(data):
    return hashlib.sha256(data).hexdigest()


def hmac256(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def expected_signature(secret_key, content_type, host, action, body, timestamp, date):
    canonical = "\n".join([
        "POST", "/", "",
        "content-type:%s\nhost:%s\nx-tc-action:%s\n" % (content_type, host, action.lower()),
        SIGNED_HEADERS, sha256hex(body)])
    scope = "%s/dnspod/tc3_request" % date
    to_sign = "\n".join(["TC3-HMAC-SHA256", timestamp, scope, sha256hex(canonical.encode())])
    k = hmac256(("TC3" + secret_key).encode(), date)
    k = hmac256(k, "dnspod")
    k = hmac256(k, "tc3_request")
    return hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()


class ApiError(Exception):
    def __init__(self, code, message):
        super().__init__(code)
        self.code, self.message = code, message


class Zones:
    def __init__(self, zones, challtestsrv):
        self.lock = threading.Lock()
        self.ids = itertools.count(1000)
        self.records = {z.rstrip("."): [] for z in zones}
        self.challtestsrv = challtestsrv.rstrip("/") if challtestsrv else ""
        for zone in self.records:
            for ns in ("ns1", "ns2"):
                self.records[zone].append({"RecordId": next(self.ids), "Name": "@", "Type": "NS",
                                           "Value": "%s.dnspod.net." % ns, "TTL": 86400, "Line": "默认"})

    def zone(self, body):
        domain = body.get("Domain")
        if not isinstance(domain, str) or not domain:
            raise ApiError("MissingParameter", "The request is missing a required parameter `Domain`.")
        if domain not in self.records:
            raise ApiError("InvalidParameterValue.DomainNotExists", "当前域名有误，请返回重新操作。")
        return domain

    def forward(self, path, host, value=None):
        if not self.challtestsrv:
            return
        doc = {"host": host}
        if value is not None:
            doc["value"] = value
        req = urllib.request.Request(self.challtestsrv + path, data=json.dumps(doc).encode(), method="POST")
        urllib.request.urlopen(req, timeout=10).read()

    @staticmethod
    def fqdn(name, zone):
        return (zone if name == "@" else "%s.%s" % (name, zone)) + "."

    def describe(self, body):
        zone = self.zone(body)
        with self.lock:
            found = [r for r in self.records[zone]
                     if (not body.get("Subdomain") or r["Name"] == body["Subdomain"])
                     and (not body.get("RecordType") or r["Type"] == body["RecordType"])
                     and (not body.get("RecordLine") or r["Line"] == body["RecordLine"])]
        limit = body.get("Limit") or 100
        if not found:
            raise ApiError("ResourceNotFound.NoDataOfRecord", "记录列表为空。")
        listed = [{"RecordId": r["RecordId"], "Value": r["Value"], "Status": "ENABLE",
                   "UpdatedOn": "2026-01-01 00:00:00", "Name": r["Name"], "Line": r["Line"], "LineId": "0",
                   "Type": r["Type"], "Weight": None, "MonitorStatus": "", "Remark": "", "TTL": r["TTL"],
                   "MX": 0, "DefaultNS": r["Type"] == "NS"} for r in found[:limit]]
        return {"RecordCountInfo": {"SubdomainCount": len(found), "ListCount": len(listed),
                                    "TotalCount": len(found)}, "RecordList": listed}

    def check_record(self, body):
        if not body.get("RecordType"):
            raise ApiError("MissingParameter", "The request is missing a required parameter `RecordType`.")
        if not body.get("Value"):
            raise ApiError("MissingParameter", "The request is missing a required parameter `Value`.")
        if body.get("RecordLine") != "默认":
            raise ApiError("InvalidParameter.RecordLineInvalid", "记录线路错误。")

    def create(self, body, omit_id):
        zone = self.zone(body)
        self.check_record(body)
        record = {"RecordId": next(self.ids), "Name": body.get("SubDomain") or "@", "Type": body["RecordType"],
                  "Value": body["Value"], "TTL": body.get("TTL") or 600, "Line": body["RecordLine"]}
        if record["Type"] == "TXT":
            self.forward("/set-txt", self.fqdn(record["Name"], zone), record["Value"])
        with self.lock:
            self.records[zone].append(record)
        return {} if omit_id else {"RecordId": record["RecordId"]}

    def find(self, zone, record_id):
        for r in self.records[zone]:
            if r["RecordId"] == record_id:
                return r
        raise ApiError("InvalidParameter.RecordIdInvalid", "记录编号错误。")

    def modify(self, body):
        zone = self.zone(body)
        self.check_record(body)
        with self.lock:
            r = self.find(zone, body.get("RecordId"))
            r.update({"Name": body.get("SubDomain") or "@", "Type": body["RecordType"], "Value": body["Value"],
                      "TTL": body.get("TTL") or 600})
        if r["Type"] == "TXT":
            self.forward("/set-txt", self.fqdn(r["Name"], zone), r["Value"])
        return {"RecordId": r["RecordId"]}

    def delete(self, body):
        zone = self.zone(body)
        with self.lock:
            r = self.find(zone, body.get("RecordId"))
            self.records[zone].remove(r)
        if r["Type"] == "TXT":
            self.forward("/clear-txt", self.fqdn(r["Name"], zone))
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, data):
        data["RequestId"] = str(uuid.uuid4())
        out = json.dumps({"Response": data}, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def authenticate(self, action, body):
        cfg = self.server.cfg
        auth = self.headers.get("Authorization", "")
        timestamp = self.headers.get("X-TC-Timestamp", "")
        if not auth.startswith("TC3-HMAC-SHA256 ") or not timestamp.isdigit():
            raise ApiError("AuthFailure.SignatureFailure", "The provided credentials could not be validated.")
        fields = dict(part.strip().split("=", 1) for part in auth[len("TC3-HMAC-SHA256 "):].split(",")
                      if "=" in part)
        credential = fields.get("Credential", "").split("/")
        if len(credential) != 4 or credential[2:] != ["dnspod", "tc3_request"]:
            raise ApiError("AuthFailure.SignatureFailure", "The provided credentials could not be validated.")
        if credential[0] != cfg.secret_id:
            raise ApiError("AuthFailure.SecretIdNotFound", "The SecretId is not found.")
        if abs(int(timestamp) - time.time()) > MAX_SKEW:
            raise ApiError("AuthFailure.SignatureExpire", "Signature expired.")
        date = time.strftime("%Y-%m-%d", time.gmtime(int(timestamp)))
        if credential[1] != date or fields.get("SignedHeaders") != SIGNED_HEADERS:
            raise ApiError("AuthFailure.SignatureFailure", "The provided credentials could not be validated.")
        host = self.headers.get("Host", "")
        content_type = self.headers.get("Content-Type", "")
        want = expected_signature(cfg.secret_key, content_type, host, action, body, timestamp, date)
        if not hmac.compare_digest(want, fields.get("Signature", "")):
            raise ApiError("AuthFailure.SignatureFailure",
                           "The provided credentials could not be validated. Please check your signature is correct.")
        if self.headers.get("X-TC-Version") != "2021-03-23":
            raise ApiError("InvalidParameter", "The version is not supported.")

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if self.path != "/" or length < 0 or length > 1 << 20:
            self.send_error(400)
            return
        body = self.rfile.read(length)
        action = self.headers.get("X-TC-Action", "")
        print(action, body.decode("utf-8", "replace"), flush=True)
        zones = self.server.zones
        try:
            self.authenticate(action, body)
            try:
                doc = json.loads(body)
            except ValueError:
                raise ApiError("InvalidParameter", "The request body is not valid JSON.")
            if not isinstance(doc, dict):
                raise ApiError("InvalidParameter", "The request body is not a JSON object.")
            if action == "DescribeRecordList":
                out = zones.describe(doc)
            elif action == "CreateRecord":
                out = zones.create(doc, self.server.cfg.omit_record_id)
            elif action == "ModifyRecord":
                out = zones.modify(doc)
            elif action == "DeleteRecord":
                out = zones.delete(doc)
            else:
                raise ApiError("InvalidAction", "The action %s is not found." % action)
        except ApiError as e:
            out = {"Error": {"Code": e.code, "Message": e.message}}
        self.reply(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--secret-id", required=True)
    ap.add_argument("--secret-key", required=True)
    ap.add_argument("--zone", nargs="+", action="extend", required=True)
    ap.add_argument("--challtestsrv", default="")
    ap.add_argument("--omit-record-id", action="store_true")
    cfg = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", cfg.port), Handler)
    server.daemon_threads = True
    server.cfg = cfg
    server.zones = Zones(cfg.zone, cfg.challtestsrv)
    print("listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
