#!/usr/bin/env bash
# Builds everything and runs every test: the normal build with warnings as
# errors, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then a bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${HS_FUZZ_SECONDS:-20}

echo "== build (warnings as errors)"
cmake -S . -B build -DHS_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DHS_WERROR=ON -DHS_SANITIZE=ON -DHS_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build build-asan -j"$jobs"

echo "== fuzz targets (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DHS_FUZZ=ON -DHS_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_all

echo "== fuzz: ${fuzz_seconds}s per target"
HS_FUZZ_SEED=${HS_FUZZ_SEED:-1} bash scripts/fuzz.sh "$fuzz_seconds"

echo "== tests under the sanitizers"
ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs"
