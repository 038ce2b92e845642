#!/usr/bin/env bash
# The main job: installs what is missing, builds, lays out a sample station
# directory and starts a worker over it the way a station would, then shows
# what the worker loaded and what it traced.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target Hollowstave_2 hs-inspect >/dev/null

station=$(mktemp -d /tmp/hollowstave-demo-XXXXXX)
trap 'rm -rf "$station"' EXIT
mkdir -p "$station/unzip/0" "$station/unzip/1" "$station/log"
printf '[PARA]\r\ncaption=Demo Station\r\nQVRTLOG=1\r\n[NewArdLogic]\r\ncount=1\r\nmodel1=M50\r\n' \
  >"$station/para.ini"
printf '%s\r\n' '[GROUPCOUNT]' 'count=1' '[GROUP0]' 'ver=M50*V1.0.0' 'count=1' 'boot=1' \
  'FILE0=aboot.img' '[FILECOUNT]' 'count=1' '[FILE0]' 'sector=aboot' 'fullname=aboot.img' \
  'ver=1.0.0' '[VERSION]' 'PACKNAME=D:\fw\BOOT_M50_V1.0.0.zip' >"$station/unzip/0/newconfig.ini"
printf '%s\r\n' '[GROUPCOUNT]' 'count=2' \
  '[GROUP0]' 'ver=M50*V2.1.0' 'count=3' 'FILE0=boot.img' 'FILE1=system.img' 'FILE2=userdata.img' \
  '[GROUP1]' 'ver=M60*V2.1.0' 'count=1' 'FILE0=boot.img' \
  '[FILECOUNT]' 'count=3' \
  '[FILE0]' 'sector=boot' 'fullname=boot.img' 'ver=2.1.0' \
  '[FILE1]' 'sector=system' 'fullname=system.img' 'ver=2.1.0' \
  '[FILE2]' 'sector=userdata' 'fullname=userdata.img' \
  '[VERSION]' 'PACKNAME=D:\fw\FW_M50_V2.1.0.zip' >"$station/unzip/1/newconfig.ini"

# A station places the worker in its own directory: that directory is the
# worker's base directory.
ln -s "$(realpath build/bin/Hollowstave_2)" "$station/Hollowstave_2"

echo "== what a worker loads from $station"
build/bin/hs-inspect "$station" 1 1

device='\\?\usb#vid_18d1&pid_4ee0#DEMO0001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}'
echo "== worker start-up: $station/Hollowstave_2 @$device,1,1,3"
HOLLOWSTAVE_TRACE_FILE="$station/trace.txt" "$station/Hollowstave_2" "@$device,1,1,3"
echo "== debug trace"
cat "$station/trace.txt"
