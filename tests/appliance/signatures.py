"""Hand-signed requests to granary-appliance, for what ordinary S3 clients never send.

Usage: signatures.py ENDPOINT ACCESS_ID SECRET CASE
Prints the HTTP status and the error code (or "-") of GET / signed as CASE:
  v4              every x-amz-* header signed
  v4-unsigned     an x-amz-meta-* header added after signing
  v2-zone-now     Date in the +0500 zone, showing the current time there
  v2-zone-wrong   Date labelled +0500 but showing the current UTC time
  v2-zone-named   Date in a named zone other than GMT
"""
import base64, datetime, hashlib, hmac, re, sys, urllib.request, urllib.error

endpoint, access_id, secret, case = sys.argv[1:5]
host = endpoint.split("://", 1)[1]
now = datetime.datetime.now(datetime.timezone.utc)
headers = {}

if case.startswith("v4"):
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = amz_date[:8]
    empty = hashlib.sha256(b"").hexdigest()
    signed = {"host": host, "x-amz-content-sha256": empty, "x-amz-date": amz_date, "x-amz-meta-a": "1"}
    names = sorted(signed)
    canonical = "\n".join(["GET", "/", "", "".join("%s:%s\n" % (n, signed[n]) for n in names), ";".join(names), empty])
    scope = "%s/us-east-1/s3/aws4_request" % day
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secret).encode()
    for part in (day, "us-east-1", "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    headers = {n: v for n, v in signed.items() if n != "host"}
    headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        access_id, scope, ";".join(names), signature)
    if case == "v4-unsigned":
        headers["x-amz-meta-tarvex-modtime"] = "1"
else:
    zone = datetime.timezone(datetime.timedelta(hours=5))
    shown = {"v2-zone-now": now.astimezone(zone), "v2-zone-wrong": now, "v2-zone-named": now}[case]
    label = "EST" if case == "v2-zone-named" else "+0500"
    date = shown.strftime("%a, %d %b %Y %H:%M:%S ") + label
    to_sign = "GET\n\n\n%s\n/" % date
    signature = base64.b64encode(hmac.new(secret.encode(), to_sign.encode(), hashlib.sha1).digest()).decode()
    headers = {"Date": date, "Authorization": "AWS %s:%s" % (access_id, signature)}

try:
    with urllib.request.urlopen(urllib.request.Request(endpoint + "/", headers=headers), timeout=60) as answer:
        print(answer.status, "-")
except urllib.error.HTTPError as error:
    code = re.search(r"<Code>([^<]*)</Code>", error.read().decode(errors="replace"))
    print(error.code, code.group(1) if code else "-")
