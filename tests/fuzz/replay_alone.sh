#!/bin/sh
# A finding must replay alone the way it ran amid millions of other inputs:
# replays a corpus once in one process and then each input in a process of
# its own, and fails when any input made the code send something else
# (replay_main.cpp prints a digest of what each input sent).
#
# usage: replay_alone.sh REPLAY_PROGRAM CORPUS_DIR
set -eu
program=$1
corpus=$2
export QUORIN_REPLAY_DIGEST=1
# The replay program takes a directory's files in byte order; so does C.
export LC_ALL=C
digests() { "$@" 2>&1 >/dev/null | grep '^replay: digest ' || true; }
together=$(digests "$program" "$corpus")
alone=""
for input in "$corpus"/*; do
  alone="$alone$(digests "$program" "$input")
"
done
if [ "$together" != "$(printf '%s' "$alone" | sed '/^$/d')" ]; then
  echo "replay_alone: inputs of $corpus send other bytes alone than amid the others"
  echo "together:"
  echo "$together"
  echo "alone:"
  printf '%s' "$alone"
  exit 1
fi
count=$(printf '%s\n' "$together" | grep -c . || true)
[ "$count" -gt 0 ] || { echo "replay_alone: no inputs in $corpus"; exit 1; }
echo "replay_alone: $count inputs of $corpus send the same alone"
