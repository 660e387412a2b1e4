#!/bin/bash
# Conformance of the simulated phone with independent clients: Debian's
# libimobiledevice-utils talk to it through its multiplexer socket exactly as
# they talk to a real phone behind usbmuxd. Every check also looks at what the
# simulator saw (events.jsonl), because some of these tools report success even
# when their TLS session failed.
#
# Usage: tests/sim/conformance.sh        (exit status 0 when every check passed)
set -u

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PY=/usr/bin/python3
for tool in idevice_id ideviceinfo idevicename idevicepair idevicesyslog idevicecrashreport; do
  if ! command -v "$tool" >/dev/null; then
    echo "conformance: $tool is missing (apt-get install libimobiledevice-utils)" >&2
    exit 1
  fi
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/sim-conformance.XXXXXX")"
SIM_PID=""
LOCKDOWN_DIR=/var/lib/lockdown
LOCKDOWN_EXISTED=0
[ -e "$LOCKDOWN_DIR" ] && LOCKDOWN_EXISTED=1

cleanup() {
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null
    wait "$SIM_PID" 2>/dev/null
  fi
  # The clients keep pair records through the multiplexer; should one ever fall
  # back to the system folder, take back what this run created there.
  if [ "$LOCKDOWN_EXISTED" = 0 ] && [ -e "$LOCKDOWN_DIR" ]; then
    echo "conformance: note: a client created $LOCKDOWN_DIR; removing it" >&2
    rm -rf "$LOCKDOWN_DIR"
  fi
  if [ -z "${KEEP_WORK:-}" ]; then rm -rf "$WORK"; else echo "conformance: work folder kept: $WORK" >&2; fi
}
trap cleanup EXIT

# A loopback address of our own for the network phone.
NET_ADDR="127.$(( (RANDOM % 200) + 20 )).$(( RANDOM % 250 + 1 )).$(( RANDOM % 250 + 2 ))"

UDID_A=00008110-001A2B3C4D5E6F70   # paired, on the cable
UDID_B=00008030-000A11112222333E   # not paired yet
UDID_C=00008101-000B22223333444F   # on the network, paired
UDID_D=00008120-000C33334444555A   # shows the Trust dialog once
UDID_E=00008120-000C33334444555B   # the user taps Don't Trust

mkdir -p "$WORK/crash/Retired" "$WORK/media/DCIM/100APPLE" "$WORK/home"
head -c 700000 /dev/urandom > "$WORK/crash/JetsamEvent-2024-05-01-101010.ips"
head -c 4097 /dev/urandom > "$WORK/crash/Retired/SpringBoard-2024-04-30-090909.ips"
printf 'panic string\n' > "$WORK/crash/panic-full-2024-04-29.ips"

cat > "$WORK/scenario.json" <<EOF
{
  "phones": [
    {"UDID": "$UDID_A", "DeviceName": "Conformance Alpha", "ProductType": "iPhone15,2", "ProductVersion": "17.5.1",
     "media_root": "media", "crash_root": "crash",
     "paired": {"pair_record_out": "alpha-pair.plist"},
     "lockdown": {"client_cert": "host_or_root"},
     "syslog": {"lines": ["conformance line one", "conformance line two", "conformance line three"]}},
    {"UDID": "$UDID_B", "DeviceName": "Conformance Beta", "lockdown": {"client_cert": "host_or_root"}},
    {"UDID": "$UDID_C", "DeviceName": "Conformance Network", "connection": "Network",
     "network_address": "$NET_ADDR", "network_address_format": "bsd",
     "paired": {}, "lockdown": {"client_cert": "host_or_root"}},
    {"UDID": "$UDID_D", "DeviceName": "Conformance Dialog", "pairing": {"pending": 1},
     "lockdown": {"client_cert": "host_or_root"}},
    {"UDID": "$UDID_E", "DeviceName": "Conformance Denied", "pairing": {"result": "UserDeniedPairing"}}
  ]
}
EOF

STATE="$WORK/state"
"$PY" "$HERE/phonesim.py" --scenario "$WORK/scenario.json" --socket "$WORK/usbmuxd" --state-dir "$STATE" \
  > "$WORK/sim.out" 2> "$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 1 200); do
  grep -q '^READY$' "$WORK/sim.out" 2>/dev/null && break
  kill -0 "$SIM_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^READY$' "$WORK/sim.out"; then
  echo "conformance: the simulator did not start" >&2
  cat "$WORK/sim.err" >&2
  exit 1
fi

export USBMUXD_SOCKET_ADDRESS="UNIX:$WORK/usbmuxd"
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_CACHE_HOME="$WORK/home/.cache"

PASS=0
FAIL=0
ok()   { PASS=$((PASS + 1)); echo "ok   - $1"; }
bad()  { FAIL=$((FAIL + 1)); echo "FAIL - $1"; [ -n "${2:-}" ] && printf '       %s\n' "$2"; }

# events NAME [jq-like python predicate on e] -> count of matching events
events() {
  "$PY" - "$STATE/events.jsonl" "$1" "${2:-True}" <<'PYEOF'
import json, sys
path, name, pred = sys.argv[1], sys.argv[2], sys.argv[3]
n = 0
for line in open(path):
    e = json.loads(line)
    if e["event"] == name and eval(pred, {}, {"e": e}):
        n += 1
print(n)
PYEOF
}
mark() { wc -l < "$STATE/events.jsonl"; }
# events since a mark: write the tail to a file and count there
events_since() {
  local from=$1 name=$2 pred=${3:-True}
  tail -n +"$((from + 1))" "$STATE/events.jsonl" > "$WORK/events.part"
  "$PY" - "$WORK/events.part" "$name" "$pred" <<'PYEOF'
import json, sys
path, name, pred = sys.argv[1], sys.argv[2], sys.argv[3]
print(sum(1 for line in open(path) if (lambda e: e["event"] == name and eval(pred, {}, {"e": e}))(json.loads(line))))
PYEOF
}

# 1. Device lists.
out="$(timeout 20 idevice_id -l 2>&1)"
if grep -qx "$UDID_A" <<<"$out" && grep -qx "$UDID_B" <<<"$out" && ! grep -q "$UDID_C" <<<"$out"; then
  ok "idevice_id -l lists the phones on the cable"
else bad "idevice_id -l lists the phones on the cable" "$out"; fi
out="$(timeout 20 idevice_id -n 2>&1)"
if grep -qx "$UDID_C" <<<"$out"; then ok "idevice_id -n lists the network phone"; else bad "idevice_id -n lists the network phone" "$out"; fi

# 2. Values without a session.
m=$(mark)
out="$(timeout 20 ideviceinfo -u "$UDID_A" -s 2>&1)"
if grep -qx "UniqueDeviceID: $UDID_A" <<<"$out" && grep -qx "DeviceName: Conformance Alpha" <<<"$out" \
   && grep -qx "ProductType: iPhone15,2" <<<"$out" && [ "$(events_since "$m" lockdown.session_started)" = 0 ]; then
  ok "ideviceinfo -s reads values without a session"
else bad "ideviceinfo -s reads values without a session" "$out"; fi

# 3. Values inside a TLS session (the tool exits 0 even when TLS failed: ask the phone side).
m=$(mark)
out="$(timeout 20 ideviceinfo -u "$UDID_A" 2>&1)"
tls=$(events_since "$m" lockdown.tls_established "e['accepted'] and e['service'] == 'lockdown'")
insession=$(events_since "$m" lockdown.request "e['request'] == 'GetValue' and e['tls'] and e['in_session']")
if grep -q "^BluetoothAddress: " <<<"$out" && [ "$tls" -ge 1 ] && [ "$insession" -ge 1 ]; then
  ok "ideviceinfo reads session-only values over TLS (phone saw $insession request(s) inside TLS)"
else bad "ideviceinfo reads session-only values over TLS" "tls=$tls in-session=$insession out=$(head -3 <<<"$out")"; fi
cert=$(tail -n +"$((m + 1))" "$STATE/events.jsonl" | grep -o '"client_cert": "[a-z]*"' | head -1)
echo "       (client certificate presented by libimobiledevice: $cert)"

out="$(timeout 20 ideviceinfo -u "$UDID_A" -q com.apple.mobile.wireless_lockdown -k EnableWifiConnections 2>&1)"
if [ "$out" = "false" ]; then ok "ideviceinfo reads a value of the wireless lockdown domain"
else bad "ideviceinfo reads a value of the wireless lockdown domain" "$out"; fi

# 4. Name.
out="$(timeout 20 idevicename -u "$UDID_A" 2>&1)"
if [ "$out" = "Conformance Alpha" ]; then ok "idevicename"; else bad "idevicename" "$out"; fi

# 5. Pairing a new host, then validating it.
m=$(mark)
out="$(timeout 30 idevicepair -u "$UDID_B" pair 2>&1)"
if grep -q "^SUCCESS: Paired with device $UDID_B" <<<"$out" \
   && [ "$(events_since "$m" pair.success "e['phone'] == '$UDID_B'")" = 1 ] \
   && [ "$(events_since "$m" usbmux.save_pair_record "e['id'] == '$UDID_B'")" -ge 1 ] \
   && [ "$(events_since "$m" pair.request "e['checks'].get('device_cert_holds_device_key') and e['checks'].get('device_cert_signed_by_root')")" = 1 ]; then
  ok "idevicepair pair (certificates checked, record saved through the multiplexer)"
else bad "idevicepair pair" "$out"; fi
m=$(mark)
out="$(timeout 30 idevicepair -u "$UDID_B" validate 2>&1)"
if grep -q "^SUCCESS: Validated pairing with device $UDID_B" <<<"$out" \
   && [ "$(events_since "$m" lockdown.tls_established "e['phone'] == '$UDID_B' and e['accepted']")" -ge 1 ]; then
  ok "idevicepair validate (TLS session with the new pair record)"
else bad "idevicepair validate" "$out"; fi

# 6. The Trust dialog, and a refusal.
out1="$(timeout 30 idevicepair -u "$UDID_D" pair 2>&1)"; rc1=$?
out2="$(timeout 30 idevicepair -u "$UDID_D" pair 2>&1)"; rc2=$?
if [ $rc1 -ne 0 ] && grep -qi "trust" <<<"$out1" && [ $rc2 -eq 0 ] && grep -q "^SUCCESS" <<<"$out2"; then
  ok "idevicepair pair: pending dialog first, success on the retry"
else bad "idevicepair pair: pending dialog first, success on the retry" "1: $out1 | 2: $out2"; fi
out="$(timeout 30 idevicepair -u "$UDID_E" pair 2>&1)"; rc=$?
if [ $rc -ne 0 ] && grep -qi "denied" <<<"$out"; then ok "idevicepair pair: the user denies"
else bad "idevicepair pair: the user denies" "$out"; fi

# 7. Syslog relay.
m=$(mark)
out="$(timeout 4 idevicesyslog -u "$UDID_A" --no-colors 2>&1)"
if grep -q "conformance line one" <<<"$out" && grep -q "conformance line three" <<<"$out" \
   && [ "$(events_since "$m" syslog.connect)" -ge 1 ]; then
  ok "idevicesyslog reads the relay's lines"
else bad "idevicesyslog reads the relay's lines" "$out"; fi

# 8. A byte-exact copy over AFC (the crash-report copy service).
mkdir -p "$WORK/copied"
m=$(mark)
out="$(timeout 60 idevicecrashreport -u "$UDID_A" -k "$WORK/copied" 2>&1)"; rc=$?
same=1
for f in JetsamEvent-2024-05-01-101010.ips Retired/SpringBoard-2024-04-30-090909.ips panic-full-2024-04-29.ips; do
  cmp -s "$WORK/crash/$f" "$WORK/copied/$f" || { same=0; echo "       differs or missing: $f"; }
done
if [ $rc -eq 0 ] && [ $same = 1 ] && [ "$(events_since "$m" afc.connect "e['service'] == 'crash_afc'")" -ge 1 ]; then
  ok "idevicecrashreport copies every file byte for byte over AFC"
else bad "idevicecrashreport copies every file byte for byte over AFC" "$out"; fi

# 9. The network phone, straight over TCP to its lockdown port.
m=$(mark)
out="$(timeout 20 ideviceinfo -n -u "$UDID_C" -k UniqueDeviceID 2>&1)"
if [ "$out" = "$UDID_C" ] && [ "$(events_since "$m" lockdown.tls_established "e['via'] == 'tcp' and e['accepted']")" -ge 1 ]; then
  ok "ideviceinfo -n reaches the network phone at $NET_ADDR:62078 with a TLS session"
else bad "ideviceinfo -n reaches the network phone" "$out"; fi

# Nothing went to the system's pair-record folder.
if [ "$LOCKDOWN_EXISTED" = 0 ] && [ -e "$LOCKDOWN_DIR" ]; then
  bad "no client wrote to $LOCKDOWN_DIR"
else ok "no client wrote to the system pair-record folder"; fi

if [ "$(events sim.error)" != 0 ]; then bad "the simulator reported internal errors" "$(grep sim.error "$STATE/events.jsonl" | head -3)"; fi

echo
echo "conformance: $PASS passed, $FAIL failed"
[ "$FAIL" = 0 ]
