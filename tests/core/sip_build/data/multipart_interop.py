#!/usr/bin/env python3
"""Reads and writes multipart bodies with Python's email package, for the
multipart interoperation test.

  multipart_interop.py read TYPE_FILE BODY_FILE
      prints one line per leaf part: content type, Content-ID (or -),
      disposition (or -), and the payload in hexadecimal, tab-separated.
  multipart_interop.py write DIRECTORY
      writes DIRECTORY/type and DIRECTORY/body (a multipart/mixed body with
      a nested multipart/alternative, CRLF line endings) and DIRECTORY/parts,
      the leaf parts it holds as content type and payload hex, one a line.
"""
import email
import email.encoders
import email.policy
import sys
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def read(type_file, body_file):
    with open(type_file, "rb") as f:
        content_type = f.read()
    with open(body_file, "rb") as f:
        body = f.read()
    message = email.message_from_bytes(b"Content-Type: " + content_type + b"\r\n\r\n" + body)
    if not message.is_multipart():
        print("not multipart")
        return 1
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        print("\t".join([part.get_content_type(), part.get("Content-ID", "-"),
                         part.get("Content-Disposition", "-"), payload.hex()]))
    return 0


def write(directory):
    sdp = b"v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    metadata = b'<?xml version="1.0"?>\r\n<recording xmlns="urn:ietf:params:xml:ns:recording:1"/>'
    outer = MIMEMultipart("mixed")
    inner = MIMEMultipart("alternative")
    inner.attach(MIMEText("plain words", "plain"))
    inner.attach(MIMEApplication(sdp, "sdp", _encoder=email.encoders.encode_7or8bit))
    outer.attach(inner)
    xml = MIMEApplication(metadata, "rs-metadata+xml", _encoder=email.encoders.encode_7or8bit)
    xml.add_header("Content-Disposition", "recording-session")
    xml.add_header("Content-ID", "<meta@example.com>")
    outer.attach(xml)
    whole = outer.as_bytes(policy=email.policy.SMTP)
    head, _, body = whole.partition(b"\r\n\r\n")
    content_type = outer["Content-Type"]
    with open(directory + "/type", "wb") as f:
        f.write(content_type.encode())
    with open(directory + "/body", "wb") as f:
        f.write(body)
    with open(directory + "/parts", "w") as f:
        f.write("text/plain\t" + b"plain words".hex() + "\n")
        f.write("application/sdp\t" + sdp.hex() + "\n")
        f.write("application/rs-metadata+xml\t" + metadata.hex() + "\n")
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "read":
        return read(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        return write(sys.argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
