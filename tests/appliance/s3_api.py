"""What S3 tools rely on from granary-appliance, case by case.

Usage: s3_api.py CASE ENDPOINT
CASE names a function below. Each makes its own bucket as alice (AKALICE), checks
the exact answers over raw signed HTTP where they matter and through boto3 where a
tool's behaviour shows the fault best, and removes what it made. Exits 77 when
boto3 is missing, 0 when every step behaved, 1 with the failing step on standard
error otherwise.
"""
import http.client
import sys
import urllib.parse

try:
    import boto3
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.config import Config
    from botocore.credentials import Credentials
except ImportError:
    sys.exit(77)

ACCESS_ID, SECRET = "AKALICE", "alice-secret"


def check(condition, what):
    if not condition:
        sys.stderr.write("failed: %s\n" % what)
        sys.exit(1)


class Appliance:
    def __init__(self, endpoint):
        self.endpoint = endpoint
        self.address = urllib.parse.urlsplit(endpoint)
        self.s3 = boto3.client(
            "s3", endpoint_url=endpoint, aws_access_key_id=ACCESS_ID, aws_secret_access_key=SECRET,
            region_name="us-east-1",
            config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                          retries={"max_attempts": 1}))

    def raw(self, method, path, query="", body=b"", headers=None):
        """A request signed with version 4 and its payload hash: (status, headers, body)."""
        target = urllib.parse.quote(path) + ("?" + query if query else "")
        request = AWSRequest(method=method, url=self.endpoint + target, data=body, headers=dict(headers or {}))
        S3SigV4Auth(Credentials(ACCESS_ID, SECRET), "s3", "us-east-1").add_auth(request)
        connection = http.client.HTTPConnection(self.address.hostname, self.address.port, timeout=30)
        try:
            connection.request(method, target, body=body, headers=dict(request.headers.items()))
            answer = connection.getresponse()
            return answer.status, {k.lower(): v for k, v in answer.getheaders()}, answer.read()
        finally:
            connection.close()

    def keys(self, bucket):
        listing = self.s3.list_objects(Bucket=bucket)
        return [entry["Key"] for entry in listing.get("Contents", [])]

    def empty_and_remove(self, bucket):
        for key in self.keys(bucket):
            self.s3.delete_object(Bucket=bucket, Key=key)
        self.s3.delete_bucket(Bucket=bucket)


# Sub-resources the appliance serves, as (method, "bucket" or "object", name).
SERVED = {("GET", "bucket", "location")}
SUB_RESOURCES = [
    "accelerate", "acl", "analytics", "attributes", "cors", "delete", "encryption", "inventory",
    "intelligent-tiering", "legal-hold", "lifecycle", "location", "logging", "metrics", "notification",
    "object-lock", "ownershipControls", "partNumber", "policy", "policyStatus", "publicAccessBlock",
    "replication", "requestPayment", "restore", "retention", "select", "tagging", "torrent", "uploadId",
    "uploads", "versionId", "versioning", "versions", "website",
]
VALUES = {"uploadId": "1", "versionId": "made-up", "partNumber": "1"}


def unserved_sub_resources(a):
    """Every method on every sub-resource not served is 501 and changes nothing."""
    a.s3.create_bucket(Bucket="sub")
    a.s3.put_object(Bucket="sub", Key="k", Body=b"original", Metadata={"colour": "red"})
    before = a.s3.head_object(Bucket="sub", Key="k")["ETag"]
    for method in ("GET", "HEAD", "PUT", "POST", "DELETE"):
        for kind, path in (("bucket", "/sub"), ("object", "/sub/k")):
            for name in SUB_RESOURCES:
                if (method, kind, name) in SERVED:
                    continue
                query = name + ("=" + VALUES[name] if name in VALUES else "")
                body = b"<Tagging><TagSet/></Tagging>" if method in ("PUT", "POST") else b""
                status, headers, _ = a.raw(method, path, query, body)
                what = "%s %s?%s" % (method, path, query)
                check(status == 501, "%s answered %d" % (what, status))
                check(headers.get("x-granary-error-code") == "NotImplemented", "%s code %r" % (what, headers))
    buckets = [entry["Name"] for entry in a.s3.list_buckets()["Buckets"]]
    check(buckets == ["sub"], "buckets afterwards %r" % buckets)
    check(a.keys("sub") == ["k"], "keys afterwards %r" % a.keys("sub"))
    got = a.s3.get_object(Bucket="sub", Key="k")
    check(got["Body"].read() == b"original" and got["ETag"] == before, "the object changed")
    check(got["Metadata"] == {"colour": "red"}, "metadata afterwards %r" % got["Metadata"])
    a.empty_and_remove("sub")


def page_keys(pages):
    keys, prefixes = [], []
    for page in pages:
        keys += [entry["Key"] for entry in page.get("Contents", [])]
        prefixes += [entry["Prefix"] for entry in page.get("CommonPrefixes", [])]
    return keys, prefixes


def listings(a):
    """V2 and V1 pages that add up to the whole bucket, and S3's exact answers."""
    a.s3.create_bucket(Bucket="list")
    flat = ["k%02d" % i for i in range(30)]
    nested = ["d/a", "d/b", "e/x/y", "f", "sp ace/\u00e9t\u00e9", "z+plus"]
    for key in flat + nested:
        a.s3.put_object(Bucket="list", Key=key, Body=b"x")
    everything = sorted(flat + nested, key=lambda k: k.encode())

    v2 = list(a.s3.get_paginator("list_objects_v2").paginate(Bucket="list", PaginationConfig={"PageSize": 7}))
    check(page_keys(v2)[0] == everything, "V2 pages %r" % (page_keys(v2)[0],))
    check(len(v2) == 6 and all(p["KeyCount"] == len(p.get("Contents", [])) for p in v2), "V2 key counts")
    check(all("Owner" not in e for p in v2 for e in p.get("Contents", [])), "V2 lists owners unasked")
    owned = a.s3.list_objects_v2(Bucket="list", MaxKeys=1, FetchOwner=True)
    check(owned["Contents"][0]["Owner"]["DisplayName"] == "alice", "fetch-owner %r" % owned["Contents"])
    after = a.s3.list_objects_v2(Bucket="list", StartAfter="k27")
    check(page_keys([after])[0] == everything[everything.index("k28"):], "start-after %r" % after)

    v1 = list(a.s3.get_paginator("list_objects").paginate(Bucket="list", Delimiter="/",
                                                          PaginationConfig={"PageSize": 4}))
    keys, prefixes = page_keys(v1)
    check(keys == [k for k in everything if "/" not in k], "V1 keys with a delimiter %r" % keys)
    check(prefixes == ["d/", "e/", "sp ace/"], "V1 prefixes %r" % prefixes)
    check(v1[0]["Marker"] == "" and v1[1]["Marker"] == v1[0]["NextMarker"], "V1 markers")

    # Exact answers, as raw XML.
    for query in ("max-keys=0", "list-type=2&max-keys=0"):
        status, _, body = a.raw("GET", "/list", query)
        check(status == 200 and b"<IsTruncated>false</IsTruncated>" in body and b"<Contents>" not in body,
              "%s answered %r" % (query, body))
    _, _, body = a.raw("GET", "/list", "delimiter=&max-keys=1")
    check(b"<Delimiter" not in body and (b"<Marker></Marker>" in body or b"<Marker/>" in body),
          "empty delimiter answered %r" % body)
    _, _, body = a.raw("GET", "/list", "encoding-type=url&prefix=sp")
    check(b"<Key>sp%20ace/%C3%A9t%C3%A9</Key>" in body and b"<EncodingType>url</EncodingType>" in body,
          "url encoding %r" % body)
    status, _, _ = a.raw("GET", "/list", "continuation-token=zz&list-type=2")
    check(status == 400, "a bad continuation token answered %d" % status)
    a.empty_and_remove("list")


def main():
    case, endpoint = sys.argv[1:3]
    globals()[case.replace("-", "_")](Appliance(endpoint))
    print("ok")


main()
