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


def main():
    case, endpoint = sys.argv[1:3]
    globals()[case.replace("-", "_")](Appliance(endpoint))
    print("ok")


main()
