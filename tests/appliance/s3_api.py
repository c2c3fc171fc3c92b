"""What S3 tools rely on from granary-appliance, case by case.

Usage: s3_api.py CASE ENDPOINT
CASE names a function below. Each makes its own bucket as alice (AKALICE), checks
the exact answers over raw signed HTTP where they matter and through boto3 where a
tool's behaviour shows the fault best, and removes what it made. Exits 77 when
boto3 is missing, 0 when every step behaved, 1 with the failing step on standard
error otherwise.
"""
import datetime
import hashlib
import http.client
import os
import re
import sys
import time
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
SERVED = {("GET", "bucket", "location"), ("GET", "bucket", "acl"), ("GET", "object", "acl"),
          ("GET", "bucket", "versioning"), ("GET", "bucket", "uploads"), ("POST", "bucket", "delete"),
          ("POST", "object", "uploads"), ("GET", "object", "uploadId"), ("POST", "object", "uploadId"),
          ("DELETE", "object", "uploadId")}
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
                if (method, kind, name) == ("PUT", "object", "uploadId"):
                    query = "partNumber=1"  # uploadId with it is a part; alone it is not served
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


def md5(data):
    return hashlib.md5(data).hexdigest()


def error_code(body):
    match = re.search(rb"<Code>([^<]*)</Code>", body)
    return match.group(1).decode() if match else None


def multipart(a):
    """boto3's upload_file in parts, and S3's answers to parts that do not fit."""
    a.s3.create_bucket(Bucket="mp")
    data = os.urandom(20 << 20)
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "granary-mp-%d" % os.getpid())
    with open(path, "wb") as f:
        f.write(data)
    try:
        a.s3.upload_file(path, "mp", "big.bin", ExtraArgs={"Metadata": {"colour": "red"}})
    finally:
        os.unlink(path)
    head = a.s3.head_object(Bucket="mp", Key="big.bin")
    parts = [data[i:i + (8 << 20)] for i in range(0, len(data), 8 << 20)]
    etag = hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest() + "-3"
    check(head["ETag"] == '"%s"' % etag, "multipart ETag %s, not %s" % (head["ETag"], etag))
    check(head["ContentLength"] == len(data) and head["Metadata"] == {"colour": "red"}, "head %r" % head)
    check(md5(a.s3.get_object(Bucket="mp", Key="big.bin")["Body"].read()) == md5(data), "the object's bytes")
    ranged = a.s3.get_object(Bucket="mp", Key="big.bin", Range="bytes=%d-%d" % ((8 << 20) - 5, (8 << 20) + 4))
    check(ranged["Body"].read() == data[(8 << 20) - 5:(8 << 20) + 5], "a range across parts")

    # Exact refusals over raw HTTP.
    five = b"p" * (5 << 20)
    status, _, body = a.raw("POST", "/mp/k", "uploads")
    upload = re.search(rb"<UploadId>([^<]*)</UploadId>", body).group(1).decode()
    etags = {}
    for number, part in ((1, b"small"), (2, b"tail"), (1, five)):  # part 1 again replaces it
        status, headers, _ = a.raw("PUT", "/mp/k", "partNumber=%d&uploadId=%s" % (number, upload), part)
        check(status == 200 and headers["etag"] == '"%s"' % md5(part), "part %d answered %d" % (number, status))
        etags[number] = headers["etag"]

    def complete(numbers, tags=None):
        xml = "".join("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n, (tags or etags)[n])
                      for n in numbers)
        return a.raw("POST", "/mp/k", "uploadId=" + upload,
                     ("<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % xml).encode())

    for numbers, tags, status_wanted, code in (
            ([2, 1], None, 400, "InvalidPartOrder"),
            ([1, 3], {1: etags[1], 3: etags[2]}, 400, "InvalidPart"),
            ([1, 2], {1: '"%s"' % md5(b"small"), 2: etags[2]}, 400, "InvalidPart"),
            ([], None, 400, "MalformedXML")):
        status, _, body = complete(numbers, tags)
        check((status, error_code(body)) == (status_wanted, code), "%r answered %d %r" % (numbers, status, body))
    listed = a.s3.list_parts(Bucket="mp", Key="k", UploadId=upload)
    check([(p["PartNumber"], p["Size"]) for p in listed["Parts"]] == [(1, len(five)), (2, 4)], "parts %r" % listed)
    uploads = a.s3.list_multipart_uploads(Bucket="mp").get("Uploads", [])
    check([(u["Key"], u["UploadId"]) for u in uploads] == [("k", upload)], "uploads %r" % uploads)
    status, _, body = complete([1, 2])
    check(status == 200 and (b"-2&quot;</ETag>" in body or b'-2"</ETag>' in body), "completed %r" % body)
    check(a.s3.get_object(Bucket="mp", Key="k")["Body"].read() == five + b"tail", "completed object's bytes")
    check("Uploads" not in a.s3.list_multipart_uploads(Bucket="mp"), "a completed upload is still listed")

    # Too small a part before the last; then aborted, and gone.
    upload = a.s3.create_multipart_upload(Bucket="mp", Key="small")["UploadId"]
    for number in (1, 2):
        etags[number] = a.s3.upload_part(Bucket="mp", Key="small", UploadId=upload, PartNumber=number,
                                         Body=b"tiny")["ETag"]
    status, _, body = complete([1, 2])
    check((status, error_code(body)) == (404, "NoSuchUpload"), "another key's upload %r" % body)
    status, _, body = a.raw("POST", "/mp/small", "uploadId=" + upload,
                            ("<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
                                "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (n, etags[n])
                                for n in (1, 2))).encode())
    check((status, error_code(body)) == (400, "EntityTooSmall"), "small parts answered %d %r" % (status, body))
    a.s3.abort_multipart_upload(Bucket="mp", Key="small", UploadId=upload)
    status, _, body = a.raw("PUT", "/mp/small", "partNumber=3&uploadId=" + upload, b"late")
    check((status, error_code(body)) == (404, "NoSuchUpload"), "a part after the abort %r" % body)
    status, _, body = a.raw("PUT", "/mp/small", "partNumber=10001&uploadId=" + upload, b"x")
    check(status in (400, 404), "part number 10001 answered %d" % status)
    check(a.keys("mp") == ["big.bin", "k"], "keys %r" % a.keys("mp"))
    a.empty_and_remove("mp")


def deletes(a):
    """Multi-object delete answered per key; a missing key is 204 on S3's path only."""
    a.s3.create_bucket(Bucket="del")
    for key in ("a", "b", "c/d", "keep"):
        a.s3.put_object(Bucket="del", Key=key, Body=b"x")
    answer = a.s3.delete_objects(Bucket="del", Delete={"Objects": [{"Key": k} for k in ("a", "b", "c/d", "never")]})
    check(sorted(d["Key"] for d in answer.get("Deleted", [])) == ["a", "b", "c/d", "never"], "deleted %r" % answer)
    check("Errors" not in answer, "errors %r" % answer)
    check(a.keys("del") == ["keep"], "keys after the multi-delete %r" % a.keys("del"))
    quiet = a.s3.delete_objects(Bucket="del", Delete={"Objects": [{"Key": "keep"}], "Quiet": True})
    check("Deleted" not in quiet and a.keys("del") == [], "quiet delete %r" % quiet)
    status, _, body = a.raw("POST", "/del", "delete", b"<Delete><Object><Key>a</Key>")
    check((status, error_code(body)) == (400, "MalformedXML"), "a broken list answered %r" % body)
    status, _, _ = a.raw("DELETE", "/del/missing")
    check(status == 204, "deleting a missing key on S3's path answered %d" % status)
    status, _, body = a.raw("DELETE", "/_granary/object/del/missing")
    check((status, error_code(body)) == (404, "NoSuchKey"), "the appliance's own path answered %d" % status)
    a.empty_and_remove("del")


def served_sub_resources(a):
    """The sub-resources S3 tools call on their default paths."""
    a.s3.create_bucket(Bucket="subs")
    a.s3.put_object(Bucket="subs", Key="k", Body=b"x")
    for acl in (a.s3.get_bucket_acl(Bucket="subs"), a.s3.get_object_acl(Bucket="subs", Key="k")):
        grants = [(g["Grantee"]["DisplayName"], g["Permission"]) for g in acl["Grants"]]
        check(acl["Owner"]["DisplayName"] == "alice" and grants == [("alice", "FULL_CONTROL")], "acl %r" % acl)
    check("Status" not in a.s3.get_bucket_versioning(Bucket="subs"), "versioning enabled?")
    check(a.s3.get_bucket_location(Bucket="subs").get("LocationConstraint") in (None, ""), "location")
    status, _, body = a.raw("GET", "/subs/missing", "acl")
    check((status, error_code(body)) == (404, "NoSuchKey"), "acl of a missing key %r" % body)
    a.empty_and_remove("subs")


def standard_headers(a):
    """Content-Type, Cache-Control, Expires and the like come back on get and head, not as metadata."""
    a.s3.create_bucket(Bucket="hdrs")
    given = {"CacheControl": "no-cache", "Expires": datetime.datetime(2030, 1, 2, 3, 4, 5,
                                                                       tzinfo=datetime.timezone.utc),
             "ContentType": "text/plain", "ContentDisposition": "attachment; filename=a.txt",
             "ContentLanguage": "fr", "Metadata": {"colour": "red"}}
    a.s3.put_object(Bucket="hdrs", Key="plain", Body=b"x", **given)
    upload = a.s3.create_multipart_upload(Bucket="hdrs", Key="parts", **given)["UploadId"]
    tag = a.s3.upload_part(Bucket="hdrs", Key="parts", UploadId=upload, PartNumber=1, Body=b"x")["ETag"]
    a.s3.complete_multipart_upload(Bucket="hdrs", Key="parts", UploadId=upload,
                                   MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": tag}]})
    for key in ("plain", "parts"):
        for answer in (a.s3.head_object(Bucket="hdrs", Key=key), a.s3.get_object(Bucket="hdrs", Key=key)):
            for name, value in given.items():
                check(answer.get(name) == value, "%s of %s: %r" % (name, key, answer.get(name)))
    a.empty_and_remove("hdrs")


def metadata_values(a):
    """Empty values are kept; encoded-words are decoded when stored; what is not printable ASCII
    leaves as one UTF-8 encoded-word; nothing a client sends puts a line break in an answer."""
    a.s3.create_bucket(Bucket="meta")
    word = "=?UTF-8?B?SGVsbG8gV29ybGTDqQ==?="  # "Hello World\u00e9"
    given = {"empty": "", "plain": "100%25 a+b", "b": word, "q": "=?utf-8?q?caf=C3=A9_au?= =?ISO-8859-1?Q?_lait=E9?="}
    expected = dict(given, q="=?UTF-8?B?%s?=" % "Y2Fmw6kgYXUgbGFpdMOp")  # "caf\u00e9 au lait\u00e9"
    a.s3.put_object(Bucket="meta", Key="put", Body=b"x", Metadata=given)
    upload = a.s3.create_multipart_upload(Bucket="meta", Key="parts", Metadata=given)["UploadId"]
    tag = a.s3.upload_part(Bucket="meta", Key="parts", UploadId=upload, PartNumber=1, Body=b"x")["ETag"]
    a.s3.complete_multipart_upload(Bucket="meta", Key="parts", UploadId=upload,
                                   MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": tag}]})
    for key in ("put", "parts"):
        for answer in (a.s3.head_object(Bucket="meta", Key=key), a.s3.get_object(Bucket="meta", Key=key)):
            check(answer["Metadata"] == expected, "metadata of %s: %r" % (key, answer["Metadata"]))
    # What boto3 got back, put again, is stored the same: the round trip is stable.
    a.s3.put_object(Bucket="meta", Key="again", Body=b"x", Metadata=a.s3.head_object(Bucket="meta", Key="put")["Metadata"])
    check(a.s3.head_object(Bucket="meta", Key="again")["Metadata"] == expected, "a second round trip differs")
    # Raw clients: a control character and an encoded line break come back as encoded-words, the
    # empty value as an empty header. (Raw non-ASCII bytes are read as the unit tests show: botocore
    # signs a header's UTF-8 while http.client sends ISO-8859-1.)
    raw = {"x-amz-meta-ctl": "a\x01b", "x-amz-meta-empty": "", "x-amz-meta-inject": "=?UTF-8?Q?a=0D=0AX-Injected:_1?="}
    status, _, body = a.raw("PUT", "/meta/raw", body=b"x", headers=raw)
    check(status == 200, "a raw put with odd metadata %d %r" % (status, body))
    connection = http.client.HTTPConnection(a.address.hostname, a.address.port, timeout=30)
    request = AWSRequest(method="HEAD", url=a.endpoint + "/meta/raw")
    S3SigV4Auth(Credentials(ACCESS_ID, SECRET), "s3", "us-east-1").add_auth(request)
    connection.request("HEAD", "/meta/raw", headers=dict(request.headers.items()))
    answer = connection.getresponse()
    lines = [(k.lower(), v) for k, v in answer.getheaders()]
    connection.close()
    for name, value in (("x-amz-meta-ctl", "=?UTF-8?B?YQFi?="),
                        ("x-amz-meta-empty", ""), ("x-amz-meta-inject", "=?UTF-8?B?YQ0KWC1JbmplY3RlZDogMQ==?=")):
        check((name, value) in lines, "%s in %r" % (name, lines))
    check(not any(name == "x-injected" for name, _ in lines), "a header was injected: %r" % lines)
    for _, value in lines:
        check(all(" " <= c <= "~" for c in value), "a header value with a control character: %r" % value)
    a.empty_and_remove("meta")


def response_overrides(a):
    """response-* parameters of a get or head set the answer's headers; a line break in one is refused."""
    a.s3.create_bucket(Bucket="over")
    a.s3.put_object(Bucket="over", Key="k", Body=b"data", ContentType="text/plain", CacheControl="no-cache")
    asked = {"ResponseContentType": "application/json", "ResponseContentLanguage": "de",
             "ResponseCacheControl": "max-age=60", "ResponseContentDisposition": 'attachment; filename="k.json"',
             "ResponseContentEncoding": "identity",
             "ResponseExpires": datetime.datetime(2031, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc)}
    answer = a.s3.get_object(Bucket="over", Key="k", **asked)
    for name, value in asked.items():
        got = answer.get(name[len("Response"):])
        check(got == value, "%s: %r" % (name, got))
    check(answer["ResponseMetadata"]["HTTPHeaders"]["content-type"] == "application/json", "one content-type")
    # HEAD takes them too (boto3 does not offer them there).
    status, headers, _ = a.raw("HEAD", "/over/k", "response-content-type=text%2Fcsv&response-cache-control=private")
    check((status, headers.get("content-type"), headers.get("cache-control")) == (200, "text/csv", "private"),
          "a head %d %r" % (status, headers))
    status, headers, body = a.raw("GET", "/over/k", "response-content-type=text%2Fcsv&response-expires=soon")
    check((status, headers.get("content-type"), headers.get("expires"), body) == (200, "text/csv", "soon", b"data"),
          "a raw get %d %r" % (status, headers))
    for query in ("response-content-type=a%0D%0AX-Injected%3A%201", "response-cache-control=a%00b",
                  "response-content-disposition=%7F"):
        for method in ("GET", "HEAD"):
            status, headers, _ = a.raw(method, "/over/k", query)
            check((status, headers.get("x-granary-error-code")) == (400, "InvalidArgument"), "%s ?%s: %d" % (method, query, status))
            check("x-injected" not in headers, "a header was injected by %s" % query)
    a.empty_and_remove("over")


def form_bodies(a):
    """Form uploads are refused with a 4xx or 501, never a 500, and store nothing."""
    a.s3.create_bucket(Bucket="forms")
    form = b'--x\r\nContent-Disposition: form-data; name="key"\r\n\r\nk\r\n--x--\r\n'
    headers = {"Content-Type": "multipart/form-data; boundary=x"}
    connection = http.client.HTTPConnection(a.address.hostname, a.address.port, timeout=30)
    connection.request("POST", "/forms", body=form, headers=headers)
    answer = connection.getresponse()
    check((answer.status, error_code(answer.read())) == (403, "AccessDenied"), "an anonymous form %d" % answer.status)
    connection.close()
    for method, path in (("POST", "/forms"), ("PUT", "/forms/k")):
        status, _, body = a.raw(method, path, "", form, headers)
        check((status, error_code(body)) == (501, "NotImplemented"), "a signed form %s answered %d" % (method, status))
    check(a.keys("forms") == [], "a form stored %r" % a.keys("forms"))
    a.empty_and_remove("forms")


# A multipart upload across crashes, in three runs against one data folder.
CRASH_PARTS = [b"1" * (5 << 20), b"2" * 1000]


def crash_begin(a):
    a.s3.create_bucket(Bucket="crash")
    upload = a.s3.create_multipart_upload(Bucket="crash", Key="k")["UploadId"]
    a.s3.upload_part(Bucket="crash", Key="k", UploadId=upload, PartNumber=1, Body=CRASH_PARTS[0])
    print(upload)


def crash_finish(a, upload):
    listed = a.s3.list_parts(Bucket="crash", Key="k", UploadId=upload).get("Parts", [])
    check([(p["PartNumber"], p["ETag"]) for p in listed] == [(1, '"%s"' % md5(CRASH_PARTS[0]))],
          "parts after the crash %r" % listed)
    tag = a.s3.upload_part(Bucket="crash", Key="k", UploadId=upload, PartNumber=2, Body=CRASH_PARTS[1])["ETag"]
    a.s3.complete_multipart_upload(Bucket="crash", Key="k", UploadId=upload, MultipartUpload={
        "Parts": [{"PartNumber": 1, "ETag": listed[0]["ETag"]}, {"PartNumber": 2, "ETag": tag}]})


def crash_check(a):
    check(a.s3.get_object(Bucket="crash", Key="k")["Body"].read() == b"".join(CRASH_PARTS), "the object's bytes")
    check("Uploads" not in a.s3.list_multipart_uploads(Bucket="crash"), "the completed upload is still there")
    a.empty_and_remove("crash")


def make_parts(a):
    """An object of two parts, for libgs3 to read."""
    a.s3.create_bucket(Bucket="parts")
    upload = a.s3.create_multipart_upload(Bucket="parts", Key="obj")["UploadId"]
    tags = [a.s3.upload_part(Bucket="parts", Key="obj", UploadId=upload, PartNumber=n + 1, Body=body)["ETag"]
            for n, body in enumerate(CRASH_PARTS)]
    a.s3.complete_multipart_upload(Bucket="parts", Key="obj", UploadId=upload, MultipartUpload={
        "Parts": [{"PartNumber": n + 1, "ETag": tag} for n, tag in enumerate(tags)]})


def abandon(a):
    """An upload no request names for the job expiry goes, with its parts."""
    a.s3.create_bucket(Bucket="gone")
    upload = a.s3.create_multipart_upload(Bucket="gone", Key="k")["UploadId"]
    a.s3.upload_part(Bucket="gone", Key="k", UploadId=upload, PartNumber=1, Body=b"abandoned")
    time.sleep(2.5)
    check("Uploads" not in a.s3.list_multipart_uploads(Bucket="gone"), "an abandoned upload is still listed")
    status, _, body = a.raw("PUT", "/gone/k", "partNumber=2&uploadId=" + upload, b"late")
    check((status, error_code(body)) == (404, "NoSuchUpload"), "a part of an expired upload %r" % body)


def main():
    case, endpoint = sys.argv[1:3]
    globals()[case.replace("-", "_")](Appliance(endpoint), *sys.argv[3:])
    if case not in ("crash-begin", "make-parts"):
        print("ok")


main()
