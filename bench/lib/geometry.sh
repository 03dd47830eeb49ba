# Sourced by the benchmarks that run the wire geometries (wire.sh, window.sh): with $build
# and $work set, it makes $work/image.bin (a fixed 64 KiB image: the demo image, then its
# beginning again) and defines write_package PAYLOAD FRAMES SPEED, which writes
# $work/bench.ini for one device at 0x10 at one speed.

{ cat "$build/examples/demo.bin"; head -c $((65536 - $(stat -c %s "$build/examples/demo.bin"))) "$build/examples/demo.bin"; } >"$work/image.bin"

write_package() {  # PAYLOAD FRAMES SPEED
  cat >"$work/bench.ini" <<INI
[Package]
VERSION_0=1
VERSION_1=0
DEV_ID=BENCH
BIN_FILE=image.bin
FILE_TYP=0x01
[Link]
PROT_VER=0
FAM_ID=0x01
START_BAUD=$3
PROG_BAUD=$3
BYTE_x_PAYL=$1
PAYL_x_PCK=$2
REPEAT_PACKETS=N
DEVICE_ANSWER_TIMEOUT=1000
[Devices]
RX_ADD=0x10
NUM_DEV=1
ADD_INCR=0
[Closing]
SEND_WRITE_FLASH_COMM=N
AUTO_SW_RESET=N
AUTO_RESET_TIME_OUT=2000
INI
}
