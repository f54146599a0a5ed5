#!/usr/bin/env bash
# Runs the batch recipes exactly as the documents print them, on a folder of awkward names.
#
#   recipes_test.sh folder PROGRAM SAMPLE.jpg SOURCE_DIR [EMULATOR...]
#   recipes_test.sh machines PROGRAM SAMPLE.jpg SOURCE_DIR [EMULATOR...]
#
# Each recipe is read from docs/batch.md, between a `<!-- recipe: NAME -->` line and the end of
# the code block after it; README's and the manual page's copies must be the same text. The
# folder recipes run with xargs here. The machines recipe runs GNU parallel against a real sshd,
# started here on a loopback port with keys made for the run: its two "machines" are two host
# names for that sshd, whose logins run in a home folder of the test's own. Without sshd,
# parallel or rsync, or where sshd can't start, the machines case exits 77 (skipped).
#
# Every input must get a copy, or one line `failed: NAME: ...` on standard error and no copy;
# the originals stay as they were, nothing else is left behind, and the exit status is the one
# the documents give.
set -euo pipefail
mode=$1
program=$(realpath "$2")
sample=$(realpath "$3")
source_dir=$(realpath "$4")
emulator=("${@:5}")
skipped=77

work=$(mktemp -d)
sshd_pid=
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# The text of a recipe: the code block after its marker line.
recipe_in() {  # file, name
  awk -v marker="<!-- recipe: $2 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$1"
}
recipe() {
  local text
  text=$(recipe_in "$source_dir/docs/batch.md" "$1")
  [ -n "$text" ] || fail "docs/batch.md has no recipe named $1"
  printf '%s\n' "$text"
}
# The manual page's copy, with roff's escapes read back.
man_recipe() {
  sed -n '/^\.\\" recipe: '"$1"'$/,/^\.fi$/p' "$source_dir/man/picratio.1" | sed '1,2d;$d' |
    sed -e 's/\\(aq/'"'"'/g' -e 's/\\-/-/g' -e 's/\\e/\\/g'
}

# picratio on PATH, as a user has it: the built program, through the emulator of a cross build.
mkdir "$work/bin"
{
  printf '#!/bin/sh\nexec'
  printf ' %q' "${emulator[@]}" "$program"
  printf ' "$@"\n'
} >"$work/bin/picratio"
chmod +x "$work/bin/picratio"
export PATH="$work/bin:$PATH"
export HOME="$work/home"   # parallel keeps its cache under the home folder
mkdir "$HOME"

# The folder: a picture under each awkward name, a subfolder, a text file named .jpg, a file
# damaged in its header (fails), one cut short after it (decodes as far as it goes, status 0),
# and a file the recipes must not pick up.
make_photos() {
  local photos=$1 name
  mkdir -p "$photos/sub folder"
  for name in 'plain.jpg' 'with space.jpg' 'two  spaces.jpg' "it's.jpg" 'say "cheese".jpg' 'cost $5.jpg' \
      '-dash.jpg' 'back\slash.jpg' 'IMG_0001.JPG' 'pic.jpeg' 'sub folder/inner.jpg'; do
    cp "$sample" "$photos/$name"
  done
  echo 'not a picture' >"$photos/notes.jpg"
  head -c 200 "$sample" >"$photos/broken header.jpg"
  head -c 3000 "$sample" >"$photos/cut short.jpg"
  echo 'leave me' >"$photos/readme.txt"
}

# Checks a run: standard error, the exit status, and the files of the folder.
#   check photos stderr-file status expected-status copy-name-function [failing names...]
check_run() {
  local photos=$1 errors=$2 status=$3 expected=$4 copy_of=$5
  shift 5
  local -A failing=()
  local name input copy lines
  for name in "$@"; do failing[$name]=1; done
  [ "$status" -eq "$expected" ] || fail "exit status $status, the documents say $expected; stderr: $(cat "$errors")"
  while IFS= read -r -d '' input; do
    name=${input#"$photos/"}
    copy=$("$copy_of" "$photos" "$name")
    lines=$(grep -cF -- "failed: photos/$name: " "$errors" || true)
    if [ -n "${failing[$name]:-}" ]; then
      [ "$lines" -eq 1 ] || fail "$name: $lines lines 'failed: ...', expected one; stderr: $(cat "$errors")"
      [ ! -e "$copy" ] || fail "$name failed but left $copy"
    else
      [ "$lines" -eq 0 ] || fail "$name: reported as failed: $(cat "$errors")"
      [ -s "$copy" ] && [ "$(head -c 2 "$copy" | od -An -tx1 | tr -d ' ')" = ffd8 ] ||
        fail "$name: no JPEG copy at $copy"
    fi
    cmp -s "$input" "$work/originals/$name" || fail "$name was changed"
  done < <(cd "$work/originals" && find . -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -printf "$photos/%P\\0")
  # One line per failure, and nothing else on standard error.
  [ "$(wc -l <"$errors")" -eq $# ] || fail "stderr has other lines than one per failure: $(cat "$errors")"
  grep -v '^failed: ' "$errors" && fail "stderr has lines that are not failures"
  cmp -s "$work/originals/readme.txt" "$photos/readme.txt" || fail "readme.txt was changed"
  return 0
}

# The same text in README, docs/batch.md and the manual page, where each has it.
same_text() {  # name, files...
  local name=$1 file
  shift
  for file in "$@"; do
    if [ "${file##*.}" = 1 ]; then
      [ "$(man_recipe "$name")" = "$(recipe "$name")" ] || fail "the manual page's $name recipe differs from docs/batch.md's"
    else
      [ "$(recipe_in "$source_dir/$file" "$name")" = "$(recipe "$name")" ] || fail "$file's $name recipe differs from docs/batch.md's"
    fi
  done
}

run_recipe() {  # name, then the folder it runs in; the recipe's stderr goes to errors
  local name=$1 where=$2
  recipe "$name" >"$work/$name.sh"
  (cd "$where" && bash "$work/$name.sh") 2>"$work/errors" >"$work/output"
}

beside_copy() { local base=${2%.*}; printf '%s/%s-small.%s' "$1" "$base" "${2##*.}"; }
failing=('notes.jpg' 'broken header.jpg')

case $mode in
folder)
  same_text beside README.md man/picratio.1
  same_text into-folder

  # Each to NAME-small.EXT beside it: xargs exits 123 when any run failed, 0 when none did.
  make_photos "$work/run/photos"
  mkdir "$work/originals" && cp -R "$work/run/photos/." "$work/originals"
  status=0
  run_recipe beside "$work/run" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" 123 beside_copy "${failing[@]}"
  # Run again over the same folder: the copies are not picked up as inputs.
  status=0
  run_recipe beside "$work/run" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" 123 beside_copy "${failing[@]}"
  extra=$(cd "$work/run/photos" && find . -name '*-small-small*')
  [ -z "$extra" ] || fail "the second run scaled the copies: $extra"
  # A folder where every file is a picture: status 0, silent.
  rm -rf "$work/run" "$work/originals"
  make_photos "$work/run/photos"
  rm "$work/run/photos/notes.jpg" "$work/run/photos/broken header.jpg"
  mkdir "$work/originals" && cp -R "$work/run/photos/." "$work/originals"
  status=0
  run_recipe beside "$work/run" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" 0 beside_copy

  # Into out/, keeping the names, from the top of photos/ only.
  rm -rf "$work/run" "$work/originals"
  make_photos "$work/run/photos"
  rm -r "$work/run/photos/sub folder"
  mkdir "$work/run/out" "$work/originals" && cp -R "$work/run/photos/." "$work/originals"
  out_copy() { printf '%s/../out/%s' "$1" "$2"; }
  status=0
  run_recipe into-folder "$work/run" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" 123 out_copy "${failing[@]}"
  ;;

machines)
  same_text machines
  for tool in /usr/sbin/sshd ssh ssh-keygen parallel rsync unshare; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed (openssh-server, parallel, rsync)"; exit $skipped; }
  done
  # sshd as root wants its privilege-separation folder, /run/sshd, which only its service
  # makes: where there is none, sshd runs in a mount namespace of its own with a fresh /run.
  ssh_dir="$work/ssh"
  remote_home="$work/remote"
  mkdir -p "$ssh_dir" "$remote_home"
  ssh-keygen -q -t ed25519 -N '' -C picratio-test-host -f "$ssh_dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C picratio-test-client -f "$ssh_dir/client_key"
  cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
  start_sshd() {  # port: starts sshd in the background, true once it listens
    cat >"$ssh_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $1
HostKey $ssh_dir/host_key
PidFile none
AuthorizedKeysFile $ssh_dir/authorized_keys
AuthenticationMethods publickey
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
MaxStartups 200
MaxSessions 200
ForceCommand HOME=$remote_home PATH=$work/bin:/usr/bin:/bin; cd "\$HOME" && exec /bin/sh -c "\$SSH_ORIGINAL_COMMAND"
EOF
    : >"$ssh_dir/sshd.log"
    if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
      unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd &&
        exec /usr/sbin/sshd -D -e -f "$1"' sh "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.log" &
    else
      /usr/sbin/sshd -D -e -f "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.log" &
    fi
    sshd_pid=$!
    for _ in $(seq 50); do
      grep -q 'Server listening' "$ssh_dir/sshd.log" && return 0
      kill -0 "$sshd_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$sshd_pid" 2>/dev/null; wait "$sshd_pid" 2>/dev/null
    sshd_pid=
    return 1
  }
  started=
  for _ in $(seq 10); do
    port=$((20000 + RANDOM % 40000))
    if start_sshd "$port"; then started=1; break; fi
  done
  [ -n "$started" ] || {
    echo "SKIPPED: sshd can't start here: $(cat "$ssh_dir/sshd.log")"
    echo "(as root sshd needs /run/sshd, which its service makes, or a mount namespace: none in a chroot)"
    exit $skipped
  }
  cat >"$ssh_dir/ssh_config" <<EOF
Host big1 big2
  HostName 127.0.0.1
  Port $port
  IdentityFile $ssh_dir/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $ssh_dir/known_hosts
  StrictHostKeyChecking accept-new
  BatchMode yes
  LogLevel ERROR
EOF
  export PARALLEL_SSH="ssh -F $ssh_dir/ssh_config"
  user=$(id -un)
  [ "$(ssh -F "$ssh_dir/ssh_config" "$user@big1" 'command -v picratio')" = "$work/bin/picratio" ] ||
    { echo "SKIPPED: no login through the test's sshd: $(cat "$ssh_dir/sshd.log")"; exit $skipped; }

  # The recipe with the test's two machines in its list, and nothing else changed.
  recipe machines | grep -q '^machines=' || fail "the machines recipe sets no machines= line"
  make_photos "$work/run/photos"
  mkdir "$work/originals" && cp -R "$work/run/photos/." "$work/originals"
  recipe machines | sed "s/^machines=.*/machines=$user@big1,$user@big2/" >"$work/machines.sh"
  # A file of the login's own under the same name as one sent there: it must stay.
  mkdir "$remote_home/photos" && echo "the login's own file" >"$remote_home/photos/plain.jpg"
  status=0
  (cd "$work/run" && bash "$work/machines.sh") 2>"$work/errors" >"$work/output" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" ${#failing[@]} beside_copy "${failing[@]}"
  # The work ran over there, and nothing is left there but the login's own file.
  grep -q 'Accepted publickey' "$ssh_dir/sshd.log" || fail "no login reached sshd"
  [ "$(cat "$remote_home/photos/plain.jpg" 2>&1)" = "the login's own file" ] ||
    fail "the login's own photos/plain.jpg was overwritten or removed"
  left=$(cd "$remote_home" && find . -mindepth 1 ! -path ./photos ! -path ./photos/plain.jpg \
    ! -path './.parallel' ! -path './.parallel/tmp' ! -path './.parallel/tmp/sshlogin*')
  [ -z "$left" ] || fail "the machines keep files: $left"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "the $mode recipes did what the documents say"
