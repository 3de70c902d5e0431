"""Prints, as one JSON list in the order of arrival, the messages that
aiosmtpd's Mailbox handler stored in a Maildir: subject (decoded),
Message-ID, sender, recipients and body text."""
import email
import email.header
import email.policy
import json
import os
import sys

root = sys.argv[1]
found = []
for sub in ("new", "cur"):
    folder = os.path.join(root, sub)
    if not os.path.isdir(folder):
        continue
    for name in os.listdir(folder):
        # Python's Maildir names its files "<seconds>.M<microseconds>P...".
        sec, rest = name.split(".", 1)
        micro = rest[1:].split("P", 1)[0]
        with open(os.path.join(folder, name), "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        found.append((int(sec) * 1000000 + int(micro), {
            "subject": str(msg["subject"]),
            "message_id": str(msg["message-id"]),
            "from": str(msg["from"]),
            "to": str(msg["to"]),
            "body": msg.get_content(),
        }))
found.sort(key=lambda x: x[0])
print(json.dumps([m for _, m in found]))
