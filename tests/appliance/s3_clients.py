"""boto3 against granary-appliance: the plain S3 operations with one signature version.

Usage: s3_clients.py ENDPOINT ACCESS_ID SECRET SIGNATURE BUCKET
SIGNATURE is "s3v4" or "s3" (version 2). Exits 77 when boto3 is missing, 0 when
every step behaved, 1 with the failing step on standard error otherwise.
"""
import sys

try:
    import boto3
    from botocore.config import Config
    from botocore.exceptions import ClientError
except ImportError:
    sys.exit(77)


def client(endpoint, access_id, secret, signature):
    return boto3.client(
        "s3", endpoint_url=endpoint, aws_access_key_id=access_id, aws_secret_access_key=secret,
        region_name="us-east-1",
        config=Config(signature_version=signature, s3={"addressing_style": "path"},
                      retries={"max_attempts": 1}))


def check(condition, what):
    if not condition:
        sys.stderr.write("failed: %s\n" % what)
        sys.exit(1)


def main():
    endpoint, access_id, secret, signature, bucket = sys.argv[1:6]
    s3 = client(endpoint, access_id, secret, signature)
    s3.create_bucket(Bucket=bucket)
    body = bytes(range(256)) * 64
    s3.put_object(Bucket=bucket, Key="dir/data.bin", Body=body, Metadata={"colour": "red"})
    s3.put_object(Bucket=bucket, Key="dir/sub/deeper.txt", Body=b"deeper")
    s3.put_object(Bucket=bucket, Key="top.txt", Body=b"top")

    head = s3.head_object(Bucket=bucket, Key="dir/data.bin")
    check(head["ContentLength"] == len(body), "head size")
    check(head["Metadata"].get("colour") == "red", "head metadata %r" % head["Metadata"])

    listing = s3.list_objects(Bucket=bucket, Prefix="dir/", Delimiter="/")
    keys = [entry["Key"] for entry in listing.get("Contents", [])]
    prefixes = [entry["Prefix"] for entry in listing.get("CommonPrefixes", [])]
    check(keys == ["dir/data.bin"], "listed keys %r" % keys)
    check(prefixes == ["dir/sub/"], "listed prefixes %r" % prefixes)

    got = s3.get_object(Bucket=bucket, Key="dir/data.bin")["Body"].read()
    check(got == body, "get body")
    ranged = s3.get_object(Bucket=bucket, Key="dir/data.bin", Range="bytes=10-19")["Body"].read()
    check(ranged == body[10:20], "ranged get")

    for key in ("dir/data.bin", "dir/sub/deeper.txt", "top.txt"):
        s3.delete_object(Bucket=bucket, Key=key)
    check("Contents" not in s3.list_objects(Bucket=bucket), "empty after deletes")
    s3.delete_bucket(Bucket=bucket)

    stranger = client(endpoint, access_id, secret + "-wrong", signature)
    try:
        stranger.list_buckets()
        check(False, "a wrong secret was accepted")
    except ClientError as error:
        code = error.response["Error"]["Code"]
        check(code == "SignatureDoesNotMatch", "wrong secret refused with %s" % code)
    print("ok")


main()
