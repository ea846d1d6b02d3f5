#!/usr/bin/env bash
# Makes decodable sample transponders for the virtual card with ffmpeg (Debian package ffmpeg)
# and a sample sky that uses them (docs/virtual-card.md, "Playing a recorded service").
#
#   scripts/make-sample-streams.sh [FOLDER]    (default build/samples)
#
# In FOLDER: sample-1.ts and sample-2.ts (188-byte packets) and sample-3.m2ts (192-byte M2TS
# packets), each one service of MPEG-2 video (test pictures) and MPEG-1 audio layer II (a tone)
# at a constant 4 Mbit/s, and sample.sky: the built-in sky's first satellite with the three
# files as transponders of their own. SAMPLE_SECONDS sets their length (default 10).
set -euo pipefail
folder=${1:-build/samples}
seconds=${SAMPLE_SECONDS:-10}
command -v ffmpeg >/dev/null || { echo "make-sample-streams: ffmpeg is missing (Debian package ffmpeg)" >&2; exit 1; }
mkdir -p "$folder"

# sample FILE TSID SID NAME PICTURES TONE [ffmpeg options]
sample() {
    local file=$1 tsid=$2 sid=$3 name=$4 pictures=$5 tone=$6
    shift 6
    ffmpeg -nostdin -v error -y \
        -f lavfi -i "$pictures=size=720x576:rate=25:duration=$seconds" \
        -f lavfi -i "sine=frequency=$tone:sample_rate=48000:duration=$seconds" \
        -c:v mpeg2video -b:v 2500k -maxrate 2500k -bufsize 1835k -g 12 -pix_fmt yuv420p \
        -c:a mp2 -b:a 192k -f mpegts -muxrate 4000k \
        -mpegts_transport_stream_id "$tsid" -mpegts_original_network_id 1 \
        -mpegts_service_id "$sid" -metadata service_provider=OLVantra \
        -metadata service_name="$name" "$@" "$folder/$file"
}

sample sample-1.ts 11 1101 "OLV Sample Bars" smptehdbars 440
sample sample-2.ts 12 1201 "OLV Sample Pattern" testsrc2 660
sample sample-3.m2ts 13 1301 "OLV Sample M2TS" testsrc 880 -mpegts_m2ts_mode 1

cat >"$folder/sample.sky" <<'EOF'
# The built-in sky's first satellite with three recorded transponders (files beside this one).
lnb low=9750000 high=10600000 switch=11700000
satellite port=1 position=19.2E network=1 onid=1 name="OLV Sky 19.2E"
transponder frequency=10744000 polarisation=H symbol-rate=22000 system=DVB-S fec=5/6 tsid=1
service id=101 name="OLV One"
service id=102 name="OLV Two"
transponder frequency=11303000 polarisation=H symbol-rate=22000 fec=5/6 tsid=11 level=-36.0 file=sample-1.ts
transponder frequency=11362000 polarisation=V symbol-rate=22000 fec=5/6 tsid=12 level=-38.5 file=sample-2.ts
transponder frequency=12603000 polarisation=H symbol-rate=22000 system=DVB-S2 modulation=8PSK fec=2/3 roll-off=0.25 tsid=13 level=-41.0 file=sample-3.m2ts play=once
EOF
echo "make-sample-streams: $folder/sample-1.ts, sample-2.ts, sample-3.m2ts and sample.sky (${seconds} s each)"
