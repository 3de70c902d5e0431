"""aiosmtpd with STARTTLS (the given certificate) and AUTH PLAIN/LOGIN for
one user, storing mail in a Maildir. Usage: PORT CERT KEY MAILDIR USER
PASSWORD. Prints "ready" once it listens; refuses AUTH before STARTTLS."""
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.handlers import Mailbox
from aiosmtpd.smtp import AuthResult

port, cert, key, maildir, user, password = sys.argv[1:7]
context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login.decode() == user and auth_data.password.decode() == password
    return AuthResult(success=ok, handled=False)  # handled: no answer would be sent


controller = Controller(Mailbox(maildir), hostname="127.0.0.1", port=int(port),
                        tls_context=context, require_starttls=True, authenticator=authenticator,
                        auth_require_tls=True)
controller.start()
print("ready", flush=True)
while True:
    time.sleep(3600)
