#!/usr/bin/env bash
# The main job: the station at work. Installs what is missing, builds, lays
# out a station directory with `hollowstave init`, installs two firmware
# packages with `hollowstave package add` (a first package carrying a boot
# loader, and the main firmware), runs `hollowstave run` while simulated
# terminals arrive one after another (one flashed, one that needs a
# boot-loader update and gets its second run, one whose partition is
# locked), stops it, shows `records` and `yield`, and finally checks every
# flashed partition against its image and reports the time and throughput.
# Exits non-zero when anything differs from what a good station does.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target hollowstave Hollowstave_2 hs-devsim >/dev/null

work=$(mktemp -d /tmp/hollowstave-demo-XXXXXX)
pids=()
keep=0  # a failed demo leaves its folder to look at
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ "$keep" -eq 1 ] || rm -rf "$work"
}
trap cleanup EXIT
export HOLLOWSTAVE_DEVICE_DIR="$work/devices" HOLLOWSTAVE_STATION_DIR="$work/stations"
hs=build/bin/hollowstave
station="$work/station"

echo "== hollowstave init $station"
"$hs" init "$station" --caption "Demo Station" | sed 's/^/  /'

# Two firmware zips. The first package holds a boot loader (group boot=1,
# version V2.2): a terminal with an older one is updated and restarted into
# it before anything else. The main firmware: boot and vendor of random
# bytes; a 96 MiB system image, a third of it zeros, larger than the
# terminals' 32 MiB download limit, so it goes as sparse pieces; a small
# userdata image.
python3 - "$work" <<'PY'
import os, sys, zipfile
work = sys.argv[1]
mib = 1 << 20
def ini(*lines):
    return "".join(l + "\r\n" for l in lines)
def package(name, config, images):
    folder = os.path.join(work, "images", name)
    os.makedirs(folder)
    with zipfile.ZipFile(os.path.join(work, name + ".zip"), "w") as z:
        z.writestr("newconfig.ini", config)
        for image, chunks in images.items():
            data = b"".join(chunks)
            with open(os.path.join(folder, image), "wb") as f:
                f.write(data)
            z.writestr(image, data, zipfile.ZIP_STORED)
package("first", ini(
    "[GROUPCOUNT]", "count=1",
    "[GROUP0]", "ver=M50*V2.2", "boot=1", "count=1", "FILE0=aboot.img",
    "[FILECOUNT]", "count=1",
    "[FILE0]", "sector=aboot", "fullname=aboot.img",
    "[VERSION]", r"PACKNAME=D:\fw\BOOT_M50_V2.2.zip"),
    {"aboot.img": [os.urandom(mib)]})
package("firmware", ini(
    "[GROUPCOUNT]", "count=2",
    "[GROUP0]", "ver=M60*V2.1.0", "count=1", "FILE0=boot.img",
    "[GROUP1]", "ver=M50*V2.1.0", "count=4", "FILE0=boot.img", "FILE1=vendor.img",
    "FILE2=system.img", "FILE3=userdata.img",
    "[FILECOUNT]", "count=4",
    "[FILE0]", "sector=boot", "fullname=boot.img", "ver=2.1.0",
    "[FILE1]", "sector=vendor", "fullname=vendor.img", "ver=2.1.0",
    "[FILE2]", "sector=system", "fullname=system.img", "ver=2.1.0",
    "[FILE3]", "sector=userdata", "fullname=userdata.img",
    "[VERSION]", r"PACKNAME=D:\fw\FW_M50_V2.1.0.zip"),
    {"boot.img": [os.urandom(8 * mib)], "vendor.img": [os.urandom(16 * mib)],
     "system.img": [os.urandom(mib) if i % 3 else bytes(mib) for i in range(96)],
     "userdata.img": [os.urandom(2 * mib)]})
PY
echo "== hollowstave package add"
"$hs" package add "$station" "$work/first.zip" --first | sed 's/^/  /'
"$hs" package add "$station" "$work/firmware.zip" | sed 's/^/  /'
"$hs" package list "$station" | sed 's/^/  /'

# serial, boot version, extra options: up-to-date terminals, one with an
# old boot loader, one whose system partition is locked.
terminals=(
  "DEMO0001|M50*V2.2|"
  "DEMO0002|M50*V2.1|--bootloader-version M50*V2.2"
  "DEMO0003|M50*V2.2|--fault fail flash:system value=partition locked"
  "DEMO0004|M50*V2.2|"
)
expected="DEMO0001:done DEMO0002:bootloader_updated DEMO0002:done DEMO0003:failed DEMO0004:done"
runs_expected=5

echo "== hollowstave run $station, terminals arriving"
# On a terminal the station draws its live table; otherwise it prints a
# line per event.
"$hs" run "$station" 2>"$work/station.err" &
station_pid=$!
pids+=("$station_pid")
start=$(date +%s.%N)
mkdir -p "$work/terminals"
for t in "${terminals[@]}"; do
  IFS='|' read -r serial version extra <<<"$t"
  args=(--serial "$serial" --var "version=$version" --var product=M50 --var secure=yes
        --max-download 0x2000000 --partitions "$work/terminals/$serial" --bus
        --transcript "$work/$serial.transcript")
  case "$extra" in
    --fault*) args+=(--fault "${extra#--fault }") ;;
    ?*) read -r -a more <<<"$extra"; args+=("${more[@]}") ;;
  esac
  build/bin/hs-devsim "${args[@]}" >"$work/$serial.out" 2>"$work/$serial.err" &
  pids+=($!)
  sleep 0.5  # the next terminal is plugged in half a second later
done

# Every expected run recorded, within a bound.
records_json() { "$hs" records "$station" --format json 2>/dev/null || echo '[]'; }
count_runs() { python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  [ "$(records_json | count_runs)" -ge "$runs_expected" ] && break
  kill -0 "$station_pid" 2>/dev/null || break
  sleep 0.2
done
kill -TERM "$station_pid" 2>/dev/null || true
station_status=0
wait "$station_pid" || station_status=$?
echo
echo "== the station stopped (exit code $station_status)"

echo "== hollowstave records"
"$hs" records "$station" | sed 's/^/  /'
echo "== hollowstave yield"
"$hs" yield "$station" | sed 's/^/  /'

echo "== terminals' partitions against the images"
ok=1
got=$(records_json | python3 -c '
import json, sys
print(" ".join("%s:%s" % (r["serial"], r["result"]) for r in json.load(sys.stdin)))')
if [ "$(tr ' ' '\n' <<<"$got" | sort | xargs)" != "$(tr ' ' '\n' <<<"$expected" | sort | xargs)" ]; then
  echo "  runs recorded: $got; expected: $expected"
  ok=0
fi
total=0
for t in "${terminals[@]}"; do
  serial=${t%%|*}
  for part in aboot boot vendor system userdata; do
    file="$work/terminals/$serial/$part"
    [ "$part" = aboot ] && image="$work/images/first/$part.img" || image="$work/images/firmware/$part.img"
    if [ ! -e "$file" ]; then
      # The locked terminal stops at its system partition.
      if [ "$serial" = DEMO0003 ] && { [ "$part" = system ] || [ "$part" = userdata ]; }; then
        echo "  $serial $part: not flashed (as expected)"
      else
        echo "  $serial $part: MISSING"
        ok=0
      fi
    elif cmp -s "$image" "$file"; then
      size=$(stat -c %s "$file")
      total=$((total + size))
      echo "  $serial $part: identical to $(basename "$image") ($size bytes)"
    else
      echo "  $serial $part: DIFFERS from $(basename "$image")"
      ok=0
    fi
  done
done
# From the first terminal's arrival to the end of the last recorded run
# (the half seconds between arrivals included); the runs' own time is the
# sum of their recorded durations.
records_json | python3 -c "
import datetime, json, sys
runs = json.load(sys.stdin)
if not runs:
    sys.exit()
def ended(r):
    started = datetime.datetime.fromisoformat(r['started_at'].replace('Z', '+00:00'))
    return started.timestamp() + r['duration_ms'] / 1000
t = max(map(ended, runs)) - float(sys.argv[1]); b = int(sys.argv[2]) / 2**20
busy = sum(r['duration_ms'] for r in runs) / 1000
print('== %.0f MiB of partitions verified; %.2f s from the first arrival to the last record '
      '(%.1f MiB/s); %.2f s of worker runs (%.1f MiB/s per port)' % (b, t, b / t, busy, b / busy))
" "$start" "$total"
if [ "$ok" -ne 1 ] || [ "$station_status" -ne 0 ]; then
  keep=1
  echo "demo: the station did not end as expected; its folder stays: $work" >&2
  sed 's/^/  /' "$work/station.err" >&2
  exit 1
fi
echo "demo: all partitions verified"
