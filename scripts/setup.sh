#!/bin/sh
# Installs the build prerequisites, builds the bridge and sends a "ping"
# through the built host, printing its reply.
set -eu
cd "$(dirname "$0")/.."

scripts/prerequisites.sh build
cmake --preset default -DRAVLO_BUILD_TESTS=OFF
cmake --build --preset default

# A frame is a 4-byte little-endian length and the JSON text.
printf '\021\000\000\000{"action":"ping"}' | build/native-messaging/ravlo-native-messaging | tail -c +5
echo
