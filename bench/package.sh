#!/usr/bin/env bash
# Package reading: korvane-cli --check on a 200 MB image, against unzip -p of the same
# archive and md5sum of the image (programs that read every byte once), with peak memory; the
# archive signed with minisign and checked against its key, against the unsigned check;
# and the memory of descriptors up to the 1 MiB limit and beyond it.
#   bench/package.sh BUILD_DIR [IMAGE_MB]
set -euo pipefail
build=${1:?usage: bench/package.sh BUILD_DIR [IMAGE_MB]}
mb=${2:-200}
cli="$build/cli/korvane-cli"
runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fastest of $runs runs of a command (seconds), and its peak resident memory (KiB).
measure() {
  local best="" peak=0 line seconds kib
  for _ in $(seq "$runs"); do
    /usr/bin/time -o "$work/time" -f "TIME %e %M" "$@" >/dev/null 2>&1 || true
    line=$(grep '^TIME' "$work/time" | tail -1)
    seconds=$(echo "$line" | cut -d' ' -f2)
    kib=$(echo "$line" | cut -d' ' -f3)
    if [ -z "$best" ] || awk "BEGIN{exit !($seconds < $best)}"; then best=$seconds; fi
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  echo "$best $peak"
}

ratio() { awk "BEGIN{ if ($2 > 0) printf \"%.2f\", $1 / $2; else print \"-\" }"; }
mib() { awk "BEGIN{ printf \"%.0f\", $1 / 1024 }"; }

image="$work/fw.bin"
bytes=$((mb * 1000 * 1000))
# Pseudo-random bytes (FE and FF included) that deflate cannot shrink much, as a real image.
head -c "$bytes" /dev/urandom >"$image"
cat >"$work/fw.ini" <<'EOF'
BIN_FILE=fw.bin
PROT_VER=0
FAM_ID=1
RX_ADD=16
NUM_DEV=1
START_BAUD=115200
PROG_BAUD=230400
BYTE_x_PAYL=125
PAYL_x_PCK=30
EOF
(cd "$work" && zip -q -1 fw.zip fw.ini fw.bin)
"$cli" --check "$work/fw.ini" | grep -q '^PACKETS=' || { echo "the .ini package is refused" >&2; exit 1; }
"$cli" --check "$work/fw.zip" | grep -q '^PACKETS=' || { echo "the .zip package is refused" >&2; exit 1; }

cat "$image" >/dev/null  # into the page cache, for every program alike
read -r ini_s ini_kib < <(measure "$cli" --check "$work/fw.ini")
read -r md5_s _ < <(measure md5sum "$image")
read -r zip_s zip_kib < <(measure "$cli" --check "$work/fw.zip")
read -r unzip_s _ < <(measure unzip -p "$work/fw.zip" fw.bin)

# The same archive signed (minisign's default: the archive's BLAKE2b-512) and checked against
# the key that signed it, to the plain --check.
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
minisign -S -s "$work/release.key" -m "$work/fw.zip" -t "bench" >/dev/null
"$cli" --check --trust "$work/release.pub" "$work/fw.zip" | grep -q '^SIGNATURE=verified' ||
  { echo "the signed .zip package is not verified" >&2; exit 1; }
read -r signed_s signed_kib < <(measure "$cli" --check --trust "$work/release.pub" "$work/fw.zip")

image_mib=$(awk "BEGIN{ printf \"%.0f\", $bytes / 1048576 }")
echo "Image: $mb MB ($image_mib MiB), fastest of $runs runs; $(nproc) cores, $(. /etc/os-release && echo "$PRETTY_NAME")"
printf '  %-34s %7s s   peak %5s MiB\n' "korvane-cli --check fw.ini" "$ini_s" "$(mib "$ini_kib")"
printf '  %-34s %7s s\n' "md5sum fw.bin" "$md5_s"
printf '  %-34s %7s s   peak %5s MiB\n' "korvane-cli --check fw.zip" "$zip_s" "$(mib "$zip_kib")"
printf '  %-34s %7s s\n' "unzip -p fw.zip fw.bin" "$unzip_s"
printf '  %-34s %7s s   peak %5s MiB\n' "korvane-cli --check, signed fw.zip" "$signed_s" "$(mib "$signed_kib")"
echo "  .ini: $(ratio "$ini_s" "$md5_s") x md5sum (goal: at most 1.0)"
echo "  .zip: $(ratio "$zip_s" "$unzip_s") x unzip -p (goal: at most 1.3)"
echo "  signed .zip: $(ratio "$signed_s" "$zip_s") x the unsigned --check (goal: at most 1.10), peak" \
     "$(mib "$signed_kib") MiB against $(mib "$zip_kib") MiB"
# The check holds the image it will send, read once; an archive's own bytes besides it until
# the image is out of them and both are hashed.
zip_mib=$(awk "BEGIN{ printf \"%.0f\", $(stat -c %s "$work/fw.zip") / 1048576 }")
echo "  peak: .ini $(mib "$ini_kib") MiB (goal: at most 1.1 x image + 16 MiB =" \
     "$(awk "BEGIN{ printf \"%.0f\", $image_mib * 1.1 + 16 }") MiB), .zip $(mib "$zip_kib") MiB (goal: at most" \
     "archive + 1.1 x image + 16 MiB = $(awk "BEGIN{ printf \"%.0f\", $zip_mib + $image_mib * 1.1 + 16 }") MiB)"

# Descriptors: at the limit (1 MiB, one long line) and far beyond it (230 MB that deflates to
# a few hundred KB), both with a small image.
head -c 4096 /dev/urandom >"$work/small.bin"
{
  printf 'BIN_FILE=small.bin\nPROT_VER=0\nFAM_ID=1\nRX_ADD=16\nNUM_DEV=1\nSTART_BAUD=9600\nPROG_BAUD=9600\n'
  printf 'BYTE_x_PAYL=64\nPAYL_x_PCK=2\n'
} >"$work/head.ini"
mkdir "$work/limit" "$work/huge"
{ cat "$work/head.ini"; head -c $((1048576 - $(stat -c %s "$work/head.ini") - 1)) /dev/zero | tr '\0' ' '; echo; } \
  >"$work/limit/fw.ini"
{ cat "$work/head.ini"; head -c 230000000 /dev/zero | tr '\0' ' '; echo; } >"$work/huge/fw.ini"
for d in limit huge; do cp "$work/small.bin" "$work/$d/small.bin"; (cd "$work/$d" && zip -q -9 fw.zip fw.ini small.bin); done
read -r lim_s lim_kib < <(measure "$cli" --check "$work/limit/fw.zip")
read -r huge_s huge_kib < <(measure "$cli" --check "$work/huge/fw.zip")
echo "Descriptors (image of 4 KiB):"
printf '  %-34s %7s s   peak %5s MiB   (%s bytes archived)\n' "1 MiB descriptor, read" "$lim_s" "$(mib "$lim_kib")" \
  "$(stat -c %s "$work/limit/fw.zip")"
printf '  %-34s %7s s   peak %5s MiB   (%s bytes archived): %s\n' "230 MB descriptor, refused" "$huge_s" \
  "$(mib "$huge_kib")" "$(stat -c %s "$work/huge/fw.zip")" "$("$cli" --check "$work/huge/fw.zip" 2>/dev/null | head -1)"
