#!/usr/bin/env bash
# Writes the media files the mirovex tests decode, and beside each FILE the
# PCM that ffmpeg itself decodes from it (FILE.ref: s16le or f32le, whichever
# the library is expected to deliver). Usage: make_media.sh DIR
# Runs once per DIR; concurrent callers wait for the first.
set -euo pipefail
dir=$1
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
# The marker names this script's version, so an edited script remakes the files.
done_marker=".done-$(sha1sum "$0" | cut -c1-12)"
[ -f "$dir/$done_marker" ] && exit 0
cd "$dir"
rm -f .done-*
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Sources: 2.5 s of stereo at 44100 Hz, two tones sweeping apart so that
# every channel and every sample differs.
sox -n -r 44100 -c 2 -b 16 src16.wav synth 2.5 sine 300-2000 sine 440-3000 gain -3
sox -n -r 44100 -c 2 -b 24 -e signed-integer src24.wav synth 2.5 sine 300-2000 sine 440-3000 gain -3

ff -i src16.wav -c:a pcm_s16le -metadata title="Quenvo test" list.wav
ff -i src16.wav -c:a pcm_u8 u8.wav
ff -i src24.wav -c:a pcm_s24le s24.wav
ff -i src24.wav -c:a pcm_s32le s32.wav
ff -i src24.wav -c:a pcm_f32le f32.wav
ff -i src16.wav -c:a libmp3lame -b:a 128k a.mp3
ff -i src16.wav -c:a libvorbis -q:a 4 a.ogg
ff -i src16.wav -c:a libopus -b:a 96k a.opus
ff -i src16.wav -c:a flac a.flac
ff -i src24.wav -c:a flac a24.flac
ff -i src16.wav -c:a aac -b:a 128k aac.m4a
ff -i src16.wav -c:a alac alac.m4a
# Six channels (5.1) at 48 kHz, lossless and as film sound has it.
sox -n -r 48000 -c 6 -b 16 six.wav synth 2.5 sine 200 sine 300 sine 400 sine 500 sine 600 sine 700 gain -9
ff -i six.wav -c:a flac six.flac
ff -i six.wav -c:a ac3 -b:a 384k six.ac3
rm -f six.wav

# A stream whose format changes on the way: 44100 Hz stereo, then 22050 Hz
# mono, as concatenated MP3 files have it.
sox -n -r 22050 -c 1 -b 16 mono22.wav synth 1.5 sine 800 gain -6
ff -i src16.wav -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 part1.mp3
ff -i mono22.wav -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 part2.mp3
cat part1.mp3 part2.mp3 > chain.mp3
rm -f part1.mp3 part2.mp3 mono22.wav
# Video first, audio second.
ff -f lavfi -i testsrc=size=64x48:rate=10:duration=2.5 -i src16.wav \
   -map 0:v -map 1:a -c:v mpeg4 -c:a flac av.mkv

for f in list.wav u8.wav a.flac alac.m4a av.mkv six.flac; do
  ff -i "$f" -map 0:a:0 -c:a pcm_s16le -f s16le "$f.ref"
done
for f in s24.wav s32.wav f32.wav a24.flac a.mp3 a.ogg a.opus aac.m4a six.ac3; do
  ff -i "$f" -map 0:a:0 -c:a pcm_f32le -f f32le "$f.ref"
done
touch "$done_marker"
