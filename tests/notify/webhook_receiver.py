"""A webhook receiver: answers 503 to its first FAILS requests, then 200.
Each request is appended to LOG as one JSON line (status answered,
Idempotency-Key, body). Prints "ready" once it listens."""
import http.server
import json
import sys

port, fails, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
seen = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        seen[0] += 1
        status = 503 if seen[0] <= fails else 200
        with open(log, "a") as f:
            f.write(json.dumps({
                "status": status,
                "key": self.headers.get("Idempotency-Key"),
                "auth": self.headers.get("Authorization"),
                "type": self.headers.get("Content-Type"),
                "body": json.loads(body),
            }) + "\n")
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", port), Handler)
print("ready", flush=True)
server.serve_forever()
