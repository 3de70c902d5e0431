"""Logins on the built K418Monitor, in a program folder of its own.

--add-user through a pseudo-terminal (no echo) and --add-token, then one
start with viewing open: the table of route x caller, the audit rows of the
requests in their order, the cross-site refusal kept; then a start with
viewers_need_login. No password nor token may appear in any answer, log,
audit row or export. Usage: access_e2e.py PROGRAM_DIR
"""

import http.client
import io
import json
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

PROGRAM_DIR = sys.argv[1]
PORT = 8000
PASSWORDS = {"vera": ("viewer", "vera-pw-7Qx2"), "otto": ("operator", "otto-pw-9Lk4"),
             "ada": ("admin", "ada-pw-3Zm8")}
failures = []
panel_secrets = []  # passwords and tokens made through the admin panel
answers = []  # every answer's head and body, searched for secrets


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def request(method, path, body=None, cookie=None, token=None, headers=None, keep=True):
    h = {"Host": "127.0.0.1:%d" % PORT}
    if body is not None:
        h["Content-Type"] = "application/json"
        body = json.dumps(body)
    if cookie:
        h["Cookie"] = cookie
    if token:
        h["Authorization"] = "Bearer " + token
    h.update(headers or {})
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    c.request(method, path, body=body, headers=h)
    r = c.getresponse()
    # A stream never ends: its head is enough, unless it is a refusal.
    data = b"" if path == "/stream" and r.status == 200 else r.read()
    c.close()
    if keep:
        answers.append(str(r.getheaders()).encode() + data)
    return r.status, r.getheader("Set-Cookie") or "", data


def wait_ready(proc, limit=20):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        check(proc.poll() is None, "the monitor ended early")
        if proc.poll() is not None:
            return False
        try:
            if request("GET", "/healthz", keep=False)[0] == 200:
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def add_user(folder, name, role, first, second):
    """Runs --add-user on a pseudo-terminal; returns (status, screen)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(folder)
        os.execv(os.path.join(folder, "K418Monitor"),
                 ["K418Monitor", "-c", "config.yaml", "--add-user", name, "--role", role])
    screen = b""

    def read_until(marker):
        nonlocal screen
        while marker not in screen:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                return
            if not chunk:
                return
            screen += chunk

    read_until(b"Mot de passe pour")
    os.write(fd, first.encode() + b"\n")
    read_until(b"(encore)")
    os.write(fd, second.encode() + b"\n")
    read_until(b"\x00")  # to the end
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), screen.decode("utf-8", "replace")


def start(folder):
    env = {k: v for k, v in os.environ.items() if k not in ("K418_CONFIG", "NO_AUTO_OPEN")}
    env["PATH"] = os.path.join(folder, "bin") + ":" + env.get("PATH", "")
    out = open(os.path.join(folder, "monitor.out"), "ab")
    return subprocess.Popen([os.path.join(folder, "K418Monitor"), "-c", "config.yaml"],
                            cwd=folder, env=env, stdout=out, stderr=subprocess.STDOUT)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    folder = tempfile.mkdtemp(prefix="k418-access-")
    try:
        shutil.copy2(os.path.join(PROGRAM_DIR, "K418Monitor"), folder)
        shutil.copytree(os.path.join(PROGRAM_DIR, "web"), os.path.join(folder, "web"))
        os.makedirs(os.path.join(folder, "bin"))
        with open(os.path.join(folder, "bin", "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(folder, "bin", "xdg-open"), 0o755)
        cfg_path = os.path.join(folder, "config.yaml")
        with open(cfg_path, "w") as f:
            f.write("mode: sim\nsampling:\n  period_s: 10\nlogging:\n  directory: ./log\n")
        run(folder, cfg_path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def run(folder, cfg_path):
    exe = os.path.join(folder, "K418Monitor")
    bad = subprocess.run([exe, "--add-usr", "x"], cwd=folder, capture_output=True, text=True)
    check(bad.returncode == 2 and "Usage" in bad.stderr and "--add-user" in bad.stderr,
          "an unknown option is a usage error (exit 2, usage text): %r" % bad.stderr[-300:])

    # Two different passwords change nothing.
    before = open(cfg_path).read()
    rc, screen = add_user(folder, "vera", "viewer", "one-password", "another-one")
    check(rc == 1 and "diffèrent" in screen, "different passwords refused: %r" % screen)
    check(open(cfg_path).read() == before, "the file unchanged after a refusal")
    for name, (role, pw) in PASSWORDS.items():
        rc, screen = add_user(folder, name, role, pw, pw)
        check(rc == 0, "--add-user %s: %r" % (name, screen))
        check(pw not in screen, "the password is not echoed: %r" % screen)
    check(os.path.exists(cfg_path + ".bak"), "the previous file kept as .bak")
    tok = subprocess.run([exe, "-c", "config.yaml", "--add-token", "scraper", "--role", "viewer"],
                         cwd=folder, capture_output=True, text=True)
    m = re.search(r"^([0-9a-f]{64})$", tok.stdout, re.M)
    check(tok.returncode == 0 and m, "--add-token prints the token: %r" % tok.stdout)
    token = m.group(1) if m else "none"
    cfg_text = open(cfg_path).read()
    check("$argon2id$" in cfg_text and "role: operator" in cfg_text, "hashes written")

    proc = start(folder)
    try:
        check(wait_ready(proc), "the monitor serves")
        cookies = run_open_viewing(folder, token)
        run_admin_panel(cfg_path, cookies)
    finally:
        stop(proc)

    with open(cfg_path) as f:
        text = f.read()
    with open(cfg_path, "w") as f:
        f.write(text.replace("access:\n", "access:\n  viewers_need_login: true\n", 1))
    proc = start(folder)
    try:
        check(wait_ready(proc), "the monitor serves with viewers_need_login")
        run_closed_viewing(token)
    finally:
        stop(proc)

    secrets = [pw for _, pw in PASSWORDS.values()] + [token] + panel_secrets
    files = []
    for root, _, names in os.walk(folder):
        for n in names:
            if n.endswith((".log", ".csv", ".out", ".txt")) or ".log." in n:
                files.append(os.path.join(root, n))
    check(any(f.endswith("audit.csv") for f in files), "audit.csv written")
    for path in files:
        data = open(path, "rb").read()
        for s in secrets:
            check(s.encode() not in data, "no secret in %s" % os.path.relpath(path, folder))
        if path.endswith("audit.csv"):
            check(b"$argon2id$" not in data, "no password hash in the audit trail")
    for s in secrets:
        check(not any(s.encode() in a for a in answers), "no secret in any answer")


def login_all():
    cookies = {}
    for name, (_, pw) in PASSWORDS.items():
        status, set_cookie, _ = request("POST", "/login", {"name": name, "password": pw})
        check(status == 200 and "HttpOnly" in set_cookie and "SameSite=Strict" in set_cookie,
              "login %s: %d %s" % (name, status, set_cookie))
        cookies[name] = set_cookie.split(";")[0]
    return cookies


def run_open_viewing(folder, token):
    cookies = login_all()
    status, _, data = request("GET", "/status")
    sensor = json.loads(data)["sensors"][0]["name"]
    callers = [("anonyme", {}), ("vera", {"cookie": cookies["vera"]}),
               ("otto", {"cookie": cookies["otto"]}), ("ada", {"cookie": cookies["ada"]}),
               ("scraper", {"token": token})]
    # route: statuses for anonymous, viewer, operator, admin, token (viewer).
    table = [
        ("GET", "/status", None, [200, 200, 200, 200, 200]),
        ("GET", "/", None, [200, 200, 200, 200, 200]),
        ("GET", "/audit", None, [200, 200, 200, 200, 200]),
        ("GET", "/config/current", None, [200, 200, 200, 200, 200]),
        ("POST", "/sensor/%s/stop" % sensor, None, [401, 401, 200, 200, 401]),
        ("POST", "/sensor/%s/start" % sensor, None, [401, 401, 200, 200, 401]),
        ("POST", "/config/sampling", {"period_s": 2}, [401, 401, 200, 200, 401]),
        ("POST", "/config/sampling", {"period_s": "x"}, [401, 401, 400, 400, 401]),
        ("POST", "/config/reload", None, [401, 401, 200, 200, 401]),
    ]
    posts = []
    for method, path, body, expected in table:
        for (name, cred), want in zip(callers, expected):
            status, _, data = request(method, path, body, **cred)
            check(status == want, "%s %s as %s: %d, expected %d (%s)"
                  % (method, path, name, status, want, data[:200]))
            if status == 401:
                check("rôle « operator »" in data.decode(), "the 401 names the role: %r" % data)
            if method == "POST":
                posts.append((name, path, status))
    status, _, data = request("GET", "/status", cookie=cookies["otto"])
    check(json.loads(data)["access"] == {"enabled": True, "user": "otto", "role": "operator"},
          "/status' access member: %s" % data[-200:])
    # The cross-site refusal stays, signed in or not.
    status, _, _ = request("POST", "/sensor/%s/stop" % sensor, cookie=cookies["ada"],
                           headers={"Origin": "http://evil.example"})
    check(status == 403, "cross-site POST refused: %d" % status)
    posts.append(("anonyme", "/sensor/%s/stop" % sensor, 403))
    status, cleared, _ = request("POST", "/logout", cookie=cookies["otto"])
    posts.append(("otto", "/logout", 200))
    check("Max-Age=0" in cleared, "logout clears the cookie")
    status, _, _ = request("POST", "/config/sampling", {"period_s": 3}, cookie=cookies["otto"])
    check(status == 401, "a session ends at logout: %d" % status)
    posts.append(("anonyme", "/config/sampling", 401))

    # The audit rows: the logins, then every POST above in its order.
    expected = [(n, "POST /login", 200) for n in PASSWORDS] + [(u, "POST " + p, s) for u, p, s in posts]
    rows = []
    end = time.monotonic() + 10
    while time.monotonic() < end:
        rows = json.loads(request("GET", "/audit")[2])["rows"]
        if len(rows) >= len(expected):
            break
        time.sleep(0.05)
    got = [(r["user"], r["route"], int(r["status"])) for r in rows]
    check(got == expected, "audit rows:\n%s\nexpected:\n%s" % (got, expected))
    changes = [r["change"] for r in rows if r["route"] == "POST /config/sampling" and r["status"] == "200"]
    check(len(changes) == 2 and changes[0] == "/sampling/period_s: 10 → 2.0",
          "the change old → new: %r" % changes)
    logins = [r["change"] for r in rows if r["route"] == "POST /login"]
    check(all('"password":"***"' in c for c in logins), "login rows hide the password: %r" % logins)
    day = rows[0]["time"][:10] if rows else "2000-01-01"
    status, _, data = request("GET", "/logs/zip?from=%s&to=%s&audit=1" % (day, day))
    names = zipfile.ZipFile(io.BytesIO(data)).namelist() if status == 200 else []
    check("audit.csv" in names, "the ZIP export holds audit.csv: %d %s" % (status, names))
    if "audit.csv" in names:
        text = zipfile.ZipFile(io.BytesIO(data)).read("audit.csv")
        answers.append(text)
        check(text.count(b"\n") == len(rows) + 1, "every row of the day in the export")
    return cookies


def run_admin_panel(cfg_path, cookies):
    """The admin routes: who may call them, their refusals, applied at once."""
    ada = {"cookie": cookies["ada"]}
    otto = request("POST", "/login", {"name": "otto", "password": PASSWORDS["otto"][1]})[1]
    otto = otto.split(";")[0]  # signed out above
    new_pw = "nina-pw-5Rt1"
    panel_secrets.append(new_pw)
    table = [  # body, caller, expected status
        ({"name": "nina", "role": "operator", "password": new_pw, "password2": new_pw},
         {"cookie": cookies["vera"]}, 401),
        ({"name": "nina", "role": "operator", "password": new_pw, "password2": new_pw},
         {"cookie": otto}, 401),
        ({"name": "nina", "role": "operator", "password": new_pw, "password2": new_pw + "x"},
         ada, 422),
        ({"name": "nina", "role": "operator", "password": "short", "password2": "short"},
         ada, 422),
        ({"name": "nina", "role": "chief", "password": new_pw, "password2": new_pw}, ada, 422),
        ({"name": "", "role": "operator", "password": new_pw, "password2": new_pw}, ada, 422),
        ({"name": "ni\nna", "role": "operator", "password": new_pw, "password2": new_pw},
         ada, 422),
    ]
    file_before = open(cfg_path).read()
    for body, cred, want in table:
        status, _, data = request("POST", "/access/users", body, **cred)
        check(status == want, "POST /access/users %r: %d, expected %d (%s)"
              % ({k: v for k, v in body.items() if "password" not in k}, status, want, data[:200]))
    check(open(cfg_path).read() == file_before, "refused additions leave the file")
    check(request("GET", "/access/accounts", cookie=cookies["vera"])[0] == 401,
          "a viewer cannot list the accounts")

    status, _, data = request("POST", "/access/users", {"name": "nina", "role": "operator",
                                                        "password": new_pw, "password2": new_pw},
                              **ada)
    check(status == 200, "an admin adds an operator: %d %s" % (status, data[:200]))
    status, set_cookie, _ = request("POST", "/login", {"name": "nina", "password": new_pw})
    check(status == 200, "the new operator signs in at once: %d" % status)
    nina = set_cookie.split(";")[0]
    check(request("POST", "/config/sampling", {"period_s": 2}, cookie=nina)[0] == 200,
          "the new operator changes the period")

    status, _, data = request("POST", "/access/tokens", {"name": "grafana", "role": "viewer"},
                              keep=False, **ada)
    token = json.loads(data).get("token", "") if status == 200 else ""
    check(status == 200 and re.fullmatch(r"[0-9a-f]{64}", token), "a token made: %r" % data)
    panel_secrets.append(token)
    check(request("GET", "/status", token=token)[0] == 200, "the new token works at once")

    status, _, data = request("GET", "/access/accounts", **ada)
    listed = json.loads(data) if status == 200 else {}
    check(listed.get("users") == [{"name": n, "role": r} for n, r in
                                  [("vera", "viewer"), ("otto", "operator"), ("ada", "admin"),
                                   ("nina", "operator")]]
          and listed.get("tokens") == [{"name": "scraper", "role": "viewer"},
                                       {"name": "grafana", "role": "viewer"}],
          "the accounts, names and roles: %s" % data[:400])
    check(b"hash" not in data and b"argon2" not in data, "no hash in the listing")

    # The last admin stays: neither removed nor demoted.
    status, _, _ = request("POST", "/access/users/remove", {"name": "ada"}, **ada)
    check(status == 409, "removing the last admin refused: %d" % status)
    status, _, _ = request("POST", "/access/users", {"name": "ada", "role": "operator",
                                                     "password": new_pw, "password2": new_pw},
                           **ada)
    check(status == 409, "demoting the last admin refused: %d" % status)
    check(request("POST", "/access/users/remove", {"name": "nobody"}, **ada)[0] == 404,
          "removing an unknown user: 404")

    check(request("POST", "/access/users/remove", {"name": "nina"}, **ada)[0] == 200,
          "an operator removed")
    check(request("POST", "/config/sampling", {"period_s": 3}, cookie=nina)[0] == 401,
          "the removed user's session ends")
    check(request("POST", "/login", {"name": "nina", "password": new_pw})[0] == 401,
          "the removed user cannot sign in")
    check(request("POST", "/access/tokens/remove", {"name": "grafana"}, **ada)[0] == 200,
          "a token removed")
    status, _, data = request("GET", "/status", token=token)
    check(status == 200 and json.loads(data)["access"]["user"] is None,
          "the removed token names nobody: %s" % data[-120:])
    text = open(cfg_path).read()
    check("nina" not in text and "grafana" not in text, "the removals are in the file")

    # A hand edit meanwhile: the panel refuses to overwrite it.
    with open(cfg_path, "a") as f:
        f.write("# edited by hand\n")
    status, _, _ = request("POST", "/access/tokens", {"name": "late", "role": "viewer"}, **ada)
    check(status == 409, "an edit over a hand-edited file: %d" % status)


def run_closed_viewing(token):
    for path in ["/status", "/stream", "/audit"]:
        status, _, data = request("GET", path)
        check(status == 401 and "rôle « viewer »" in data.decode(),
              "anonymous GET %s with viewers_need_login: %d" % (path, status))
    for path in ["/", "/healthz", "/static/login.js"]:
        check(request("GET", path)[0] == 200, "%s stays open (the login form)" % path)
    check(request("GET", "/stream", token=token)[0] == 200, "the token's viewer opens the stream")
    cookies = login_all()
    check(request("GET", "/status", cookie=cookies["vera"])[0] == 200, "a viewer reads /status")


main()
print("%d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
sys.exit(1 if failures else 0)
