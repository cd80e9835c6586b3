#!/usr/bin/env bash
# Inside with-services.sh: see run.sh.
set -euo pipefail
dir="$1"
seconds="$2"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

# 20 sources in all: 18 more microphones beside tolvarin_mic and the monitors.
for i in $(seq 1 17); do
  pactl load-module module-remap-source master=tolvarin_mic_feed.monitor source_name=bench_mic_$i \
    source_properties=device.description=Bench$i >/dev/null
done
echo "== sources: $(pactl list short sources | wc -l)"
"$dir/tolvarin_bench_audio" --benchmark_min_time=0.2
for i in $(seq 1 17); do pactl unload-module module-remap-source 2>/dev/null || true; done
pactl load-module module-remap-source master=tolvarin_mic_feed.monitor source_name=tolvarin_mic \
  source_properties=device.description=Microphone >/dev/null
pactl set-default-source tolvarin_mic

espeak-ng -w "$work/speech.wav" "This is a benchmark of the microphone capture, speaking for a while."
sox -n -r 48000 -c 1 -b 16 "$work/tone.wav" synth 5 sine 1000 vol 0.5
(while true; do paplay -d tolvarin_mic_feed "$work/speech.wav"; done) &
(while true; do paplay -d tolvarin_speakers "$work/tone.wav"; done) &

"$dir/tolvarin-audio-probe" capture --mic --system --seconds "$seconds" >"$work/out.jsonl" &
probe=$!
sleep 2
ticks=$(getconf CLK_TCK)
read -r start_cpu < <(awk '{print $14 + $15}' "/proc/$probe/stat")
rss() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$probe/status"; }
start_rss=$(rss VmRSS) start_anon=$(rss RssAnon) start_shmem=$(rss RssShmem)
start_time=$(date +%s.%N)
sleep $((seconds - 4))
end_cpu=$(awk '{print $14 + $15}' "/proc/$probe/stat")
end_rss=$(rss VmRSS) end_anon=$(rss RssAnon) end_shmem=$(rss RssShmem)
end_time=$(date +%s.%N)
wait "$probe"
echo "== probe capture --mic --system, ${seconds} s"
awk -v c0="$start_cpu" -v c1="$end_cpu" -v t0="$start_time" -v t1="$end_time" -v hz="$ticks" \
  'BEGIN { printf "cpu: %.2f%% of one core\n", 100 * (c1 - c0) / hz / (t1 - t0) }'
echo "rss: ${start_rss} kB -> ${end_rss} kB (growth $((end_rss - start_rss)) kB)"
# The probe's own memory, and the pages of the sound server's shared audio pool it has read so far
# (they belong to the server and count in the RSS of every client that maps them).
echo "  own (anonymous): ${start_anon} kB -> ${end_anon} kB (growth $((end_anon - start_anon)) kB)"
echo "  server's shared pool: ${start_shmem} kB -> ${end_shmem} kB"
grep '"event":"opened"\|"event":"failed"' "$work/out.jsonl"
tail -n 1 "$work/out.jsonl"
