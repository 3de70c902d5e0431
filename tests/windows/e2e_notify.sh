#!/usr/bin/env bash
# K418Monitor.exe under Wine sending notifications with its libcurl to
# servers on Linux, on loopback: an alarm raised by a sensor far from its
# reference goes through the outbox file to a webhook receiver (which refuses
# the first request) with its Idempotency-Key, and by e-mail to Debian's
# aiosmtpd over STARTTLS (Schannel, the test certificate as ca_file) with
# AUTH; the test message reaches both.
#
# e2e_notify.sh PROGRAM_DIR — holds K418Monitor.exe and web/. Needs a display
# (the hidden window); uses the fixed port 8000 and free ports for the servers.
set -uo pipefail
programs=$1
here=$(dirname "$0")
source "$here/e2e_common.sh"

work=$(mktemp -d /tmp/k418-win-notify.XXXXXX)
scratch=$work
port=$(free_port)
# Refuses its first request (503), accepts the others.
python3 "$here/../notify/webhook_receiver.py" "$port" 1 "$work/hooks.jsonl" >"$work/receiver.out" 2>&1 &
started_pids+=($!)
check "the receiver listens" wait_for 20 grep -q ready "$work/receiver.out"
smtp_port=$(free_port)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
/usr/bin/python3 "$here/../notify/smtp_tls_auth.py" "$smtp_port" "$work/cert.pem" "$work/key.pem" \
  "$work/maildir" moniteur secret-de-test >"$work/smtp.out" 2>&1 &
started_pids+=($!)
check "the SMTP server listens" wait_for 20 grep -q ready "$work/smtp.out"

program_folder "$work" K418Monitor.exe
cat >"$work/config.yaml" <<YAML
version: "notify-e2e"
mode: real
profiles:
  sim: {}
  real:
    sampling: {period_s: 0.2}
    serial:
      mode: raw_tcp
      sensors:
        - name: s1
          address: "sim:0"
          reference: {x: 50, y: 0, at: "2026-01-01T00:00:00+00:00"}
          alarms:
            dx: {alert: 1, alarm: 2, hysteresis: 0.5}
logging: {directory: "log"}
notify:
  site: wine
  events: [alarm]
  retry_first_s: 0.1
  retry_max_s: 0.2
  email:
    server: "smtp://localhost:$smtp_port"
    starttls: required
    ca_file: "Z:$work/cert.pem"
    username: moniteur
    password: secret-de-test
    from: moniteur@site.test
    to: [astreinte@site.test]
  webhooks:
    - url: "http://127.0.0.1:$port/hook"
      headers: {Authorization: "Bearer jeton"}
YAML
stand_in_browser "$work"
cd "$work"

start_win "$work/K418Monitor.exe" monitor.out --config config.yaml
pid=$last_pid
check "the monitor answers" wait_for 90 serving
delivered() {  # requests answered 200 whose body has this kind
  python3 -c '
import json, sys
n = sum(1 for l in open("hooks.jsonl") if (r := json.loads(l))["status"] == 200
        and r["body"].get("kind") == sys.argv[1])
sys.exit(0 if n >= 1 else 1)' "$1" 2>/dev/null
}
check "the alarm arrives through the outbox" wait_for 60 delivered alarm
check "the alarm's key is its id, the header is passed on" python3 -c '
import json
r = [json.loads(l) for l in open("hooks.jsonl")]
a = [x for x in r if x["body"].get("kind") == "alarm"]
assert a[0]["key"] == a[0]["body"]["id"] and a[0]["auth"] == "Bearer jeton", a
assert a[0]["body"]["site"] == "wine" and a[0]["body"]["sensor"] == "s1", a'
check "the outbox file is in the logging folder" test -s log/notifications.outbox
mails() { /usr/bin/python3 "$here/../notify/read_maildir.py" "$work/maildir" 2>/dev/null; }
mail_count() { python3 -c 'import json, sys; sys.exit(0 if len(json.load(sys.stdin)) >= int(sys.argv[1]) else 1)' "$1" < <(mails); }
check "the alarm's e-mail arrives over STARTTLS" wait_for 60 mail_count 1
check "its subject names the site, sensor and level" \
  python3 -c 'import json, sys; m = json.load(sys.stdin); assert m[0]["subject"].startswith("[K418 wine] ALARME s1 |ΔX|"), m' < <(mails)
test1=$(curl -s -m 30 -X POST -d '{}' http://127.0.0.1:8000/notifications/test)
check "a test message is answered per channel" grep -q '"channel":"webhook:0"' <<<"$test1"
check "the test message arrives" wait_for 20 delivered test
check "the test e-mail arrives" wait_for 20 mail_count 2
check "both channels answered ok" grep -q '"channel":"email","ok":true' <<<"$test1"
status=$(curl -s -m 5 http://127.0.0.1:8000/status)
check "/status: notifications enabled" grep -q '"notify":{"enabled":true' <<<"$status"
check "/status: the first refusal is named" grep -q '"last_error":"webhook:0 : HTTP 503"' <<<"$status"

# Ended as an operator would (taskkill without /F), so that port 8000 is free
# for the next test once this one is done.
stop_monitor "$(winpid_in_log K418Monitor.log 1)" "$pid"
check "the monitor ends" bash -c "! kill -0 $pid 2>/dev/null"
check "port 8000 is free again" wait_for 20 port_closed 8000

if ((failures)); then
  echo "---- /status"
  echo "$status"
  echo "---- test: $test1"
fi
finish "$work" hooks.jsonl receiver.out smtp.out monitor.out K418Monitor.log K418Monitor-backend.log
