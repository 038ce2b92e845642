#!/usr/bin/env bash
# The main job: installs what is missing, builds, lays out a station
# directory with a realistic firmware package, starts a simulated terminal
# and a station, and runs a worker with the command line a station uses.
# Shows the station's view while it runs, then checks the terminal's
# partitions against the images and reports the time and throughput.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target Hollowstave_2 hs-devsim hs-station hs-packages >/dev/null

work=$(mktemp -d /tmp/hollowstave-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOLLOWSTAVE_DEVICE_DIR="$work/devices" HOLLOWSTAVE_STATION_DIR="$work/stations"
station="$work/station"
mkdir -p "$station/log" "$station/unzip/1"

echo "== station directory $station"
caption="Demo Station"
printf '[PARA]\r\ncaption=%s\r\nQVRTLOG=1\r\n' "$caption" >"$station/para.ini"
printf '%s\r\n' '[GROUPCOUNT]' 'count=2' \
  '[GROUP0]' 'ver=M60*V2.1.0' 'count=1' 'FILE0=boot.img' \
  '[GROUP1]' 'ver=M50*V2.1.0' 'count=4' 'FILE0=boot.img' 'FILE1=vendor.img' \
  'FILE2=system.img' 'FILE3=userdata.img' \
  '[FILECOUNT]' 'count=4' \
  '[FILE0]' 'sector=boot' 'fullname=boot.img' 'ver=2.1.0' \
  '[FILE1]' 'sector=vendor' 'fullname=vendor.img' 'ver=2.1.0' \
  '[FILE2]' 'sector=system' 'fullname=system.img' 'ver=2.1.0' \
  '[FILE3]' 'sector=userdata' 'fullname=userdata.img' \
  '[VERSION]' 'PACKNAME=D:\fw\FW_M50_V2.1.0.zip' >"$station/unzip/1/newconfig.ini"
# Images: boot and vendor of random bytes; a 96 MiB system image, a third of
# it zeros, larger than the terminal's 32 MiB download limit, so it goes as
# sparse pieces; a small userdata image.
python3 - "$station/unzip/1" <<'PY'
import os, sys
d = sys.argv[1]
def write(name, chunks):
    with open(os.path.join(d, name), "wb") as f:
        for c in chunks:
            f.write(c)
mib = 1 << 20
write("boot.img", [os.urandom(8 * mib)])
write("vendor.img", [os.urandom(16 * mib)])
write("system.img", [os.urandom(mib) if i % 3 else bytes(mib) for i in range(96)])
write("userdata.img", [os.urandom(2 * mib)])
PY
ln -s "$(realpath build/bin/Hollowstave_2)" "$station/Hollowstave_2"
build/bin/hs-packages "$station" 0 1 | sed 's/^/  /'

echo "== simulated terminal and station"
build/bin/hs-devsim --serial DEMO0001 --var version='M50*V2.0.9' --var product=M50 \
  --var secure=yes --max-download 0x2000000 --partitions "$work/terminal" \
  --transcript "$work/transcript.txt" >"$work/devsim.out" 2>"$work/devsim.err" &
pids+=($!)
build/bin/hs-station --caption "$caption" --output "$work/station.jsonl" 2>"$work/station.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^ready' "$work/devsim.out" 2>/dev/null && grep -q '"ready"' "$work/station.jsonl" 2>/dev/null && break
  sleep 0.05
done
device='\\?\usb#vid_18d1&pid_4ee0#DEMO0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}'
echo "  terminal: $device (download limit 32 MiB)"
echo "  station:  \"$caption\""

echo "== worker: $station/Hollowstave_2 @$device,0,1,1"
python3 scripts/station_view.py "$work/station.jsonl" --timeout 300 &
view=$!
start=$(date +%s.%N)
"$station/Hollowstave_2" "@$device,0,1,1" >"$work/worker.out" 2>"$work/worker.err"
end=$(date +%s.%N)
view_status=0
wait "$view" || view_status=$?
kill "${pids[0]}" 2>/dev/null || true

echo "== what the worker printed (fastboot console)"
sed 's/^/  /' "$work/worker.err"
echo "== terminal's commands"
cut -f1 "$work/transcript.txt" | sed 's/^/  /'
echo "== run log"
sed 's/^/  /' "$station"/log/*/android_firm.txt

echo "== terminal's partitions against the images"
ok=1
total=0
for img in boot vendor system userdata; do
  part=$img
  if cmp -s "$station/unzip/1/$img.img" "$work/terminal/$part"; then
    echo "  $part: identical to $img.img ($(stat -c %s "$work/terminal/$part") bytes)"
  else
    echo "  $part: DIFFERS from $img.img"
    ok=0
  fi
  total=$((total + $(stat -c %s "$station/unzip/1/$img.img")))
done
python3 -c "import sys; t=float(sys.argv[2])-float(sys.argv[1]); b=int(sys.argv[3]); print('== run took %.2f s for %.0f MiB of images: %.1f MiB/s' % (t, b/2**20, b/2**20/t))" "$start" "$end" "$total"
if [ "$ok" -ne 1 ] || [ "$view_status" -ne 0 ]; then
  echo "demo: the run did not end as expected" >&2
  exit 1
fi
echo "demo: all partitions verified"
