#!/usr/bin/env bash
# Runs the batch recipes exactly as docs/batch.md prints them, on a folder of awkward names.
#
#   recipes_test.sh folder PROGRAM SAMPLE.jpg SOURCE_DIR [EMULATOR...]
#   recipes_test.sh machines PROGRAM SAMPLE.jpg SOURCE_DIR [EMULATOR...]
#
# Each recipe is read from docs/batch.md, between a `<!-- recipe: NAME -->` line and the end of
# the code block after it. The folder recipes run with xargs here. The machines recipe runs
# GNU parallel and ssh against two real sshd, "machines" started here on loopback ports with
# keys made for the run, whose logins have a home and a shell of the test's own. Without sshd or
# parallel, a mount namespace for those logins, or where sshd can't start, the machines case
# exits 77 (skipped).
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

work=$(mktemp -d)
sshd_pids=()
cleanup() {
  local pid
  for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
skip() { printf 'SKIPPED: %s\n' "$*"; exit 77; }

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

# The folder: a picture under each awkward name (a line break too), a subfolder, a picture
# with an orientation, a text file named .jpg, a file damaged in its header (fails), one cut
# short after it (decodes as far as it goes, status 0), and a file the recipes must not pick up.
make_photos() {
  local photos=$1 name
  mkdir -p "$photos/sub folder"
  for name in 'plain.jpg' 'with space.jpg' 'two  spaces.jpg' "it's.jpg" 'say "cheese".jpg' 'cost $5.jpg' \
      '-dash.jpg' 'back\slash.jpg' $'new\nline.jpg' 'IMG_0001.JPG' 'pic.jpeg' 'sub folder/inner.jpg'; do
    cp "$sample" "$photos/$name"
  done
  # A picture its viewer turns, which its copy must carry: the sample with an APP1 segment of
  # 34 bytes (its length field, 2 + "Exif\0\0" 6 + a big-endian TIFF header 8 + an IFD of one
  # entry 2 + 12 + 4) right after its start marker, the entry Orientation (tag 0x0112, a SHORT,
  # one of them) = 6.
  { printf '\xff\xd8\xff\xe1\x00\x22Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06'
    printf '\x00\x00\x00\x00\x00\x00'; tail -c +3 "$sample"; } >"$photos/turned.jpg"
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

run_script() {  # script, then the folder it runs in; its stderr goes to errors
  (cd "$2" && bash "$1") 2>"$work/errors" >"$work/output"
}
run_recipe() {  # name, then the folder it runs in
  recipe "$1" >"$work/$1.sh"
  run_script "$work/$1.sh" "$2"
}

beside_copy() { local base=${2%.*}; printf '%s/%s-small.%s' "$1" "$base" "${2##*.}"; }
failing=('notes.jpg' 'broken header.jpg')

case $mode in
folder)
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
  for tool in /usr/sbin/sshd ssh ssh-keygen parallel unshare mount; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (openssh-server, openssh-client, parallel, util-linux)"
  done
  # Each machine is an sshd of its own on a loopback port, with Debian's default limits
  # (MaxStartups 10:30:100, MaxSessions 10) and keys made for the run. Its logins must not run
  # the machine's login files (a shell's start-up files, ~/.ssh/rc, /etc/ssh/sshrc), which may
  # print, fail or take their time: sshd runs in a mount namespace where the login's account,
  # as /etc/passwd gives it, has the test's own home and /bin/sh, which runs a command without
  # reading a start-up file, and sshrc is empty; /etc/shadow gives it no password, unlocked
  # (sshd refuses a locked account even to a key), and root's sshd finds its /run/sshd on a
  # fresh /run. Without root, the mounts are made as root of a user namespace, and sshd runs
  # as the user again in a second one inside it.
  user=$(id -un)
  remote_home="$work/remote"
  remote_tmp="$work/remote-tmp"
  mkdir "$remote_home" "$remote_tmp"
  awk -F: -v OFS=: -v user="$user" -v home="$remote_home" '$1 == user { $6 = home; $7 = "/bin/sh"; found = 1 } 1
    END { exit !found }' /etc/passwd >"$work/passwd" || skip "$user has no line in /etc/passwd to give a home of the test's own"
  printf '%s:*:1::::::\n' "$user" >"$work/shadow"
  if [ "$(id -u)" -eq 0 ]; then
    namespace=(unshare --mount)
    as_user=()
  else
    namespace=(unshare --user --map-root-user --mount)
    as_user=(unshare --user --map-user="$(id -u)" --map-group="$(id -g)")
  fi
  "${namespace[@]}" mount --bind "$work/passwd" /etc/passwd 2>"$work/unshare.log" ||
    skip "no mount namespace here to give sshd's logins a home of their own: $(cat "$work/unshare.log")"
  ssh_dir="$work/ssh"
  mkdir "$ssh_dir"
  ssh-keygen -q -t ed25519 -N '' -C picratio-test-client -f "$ssh_dir/client_key"
  cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
  start_sshd() {  # machine, port: starts its sshd in the background, true once it listens
    local dir="$ssh_dir/$1" pid
    mkdir -p "$dir"
    [ -f "$dir/host_key" ] || ssh-keygen -q -t ed25519 -N '' -C "picratio-test-$1" -f "$dir/host_key"
    cat >"$dir/sshd_config" <<END
ListenAddress 127.0.0.1
Port $2
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $ssh_dir/authorized_keys
AuthenticationMethods publickey
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PermitUserRC no
SetEnv PATH=$work/bin:/usr/bin:/bin TMPDIR=$remote_tmp
END
    "${namespace[@]}" sh -c 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/shadow &&
      { [ ! -e /etc/ssh/sshrc ] || mount --bind /dev/null /etc/ssh/sshrc; } &&
      mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd && shift 2 && exec "$@"' \
      sh "$work/passwd" "$work/shadow" "${as_user[@]}" /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
    pid=$!
    for _ in $(seq 100); do
      grep -q 'Server listening' "$dir/sshd.log" && { sshd_pids+=("$pid"); return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    return 1
  }
  machines=(big1 big2)
  declare -A port=()
  for machine in "${machines[@]}"; do
    for _ in $(seq 10); do
      port[$machine]=$((20000 + RANDOM % 40000))
      start_sshd "$machine" "${port[$machine]}" && continue 2
    done
    skip "sshd can't start here: $(cat "$ssh_dir/$machine/sshd.log")"
  done
  # The recipe's ssh: the test's machines and keys, and none of this machine's ssh settings.
  for machine in "${machines[@]}"; do
    printf 'Host %s\n  Port %s\n' "$machine" "${port[$machine]}"
  done >"$ssh_dir/ssh_config"
  cat >>"$ssh_dir/ssh_config" <<END
Host *
  HostName 127.0.0.1
  IdentityFile $ssh_dir/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $ssh_dir/known_hosts
  GlobalKnownHostsFile /dev/null
  LogLevel ERROR
END
  printf '#!/bin/sh\nexec %q -F %q "$@"\n' "$(command -v ssh)" "$ssh_dir/ssh_config" >"$work/bin/ssh"
  chmod +x "$work/bin/ssh"
  recipe machines | grep -q '^machines=' || fail "the machines recipe sets no machines= line"
  recipe machines | sed "s/^machines=.*/machines='$user@big1 $user@big2'/" >"$work/machines.sh"

  # Before the host keys are accepted, every file fails, each named on a line of its own.
  make_photos "$work/run/photos"
  inputs=$(cd "$work/run" && find photos -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -printf x | wc -c)
  status=0
  run_script "$work/machines.sh" "$work/run" || status=$?
  [ "$status" -eq "$inputs" ] || fail "with no host key accepted, status $status for $inputs files; stderr: $(cat "$work/errors")"
  [ "$(grep -c '^failed: photos/' "$work/errors")" -eq "$inputs" ] &&
    [ "$(grep -c 'Host key verification failed' "$work/errors")" -eq "$inputs" ] ||
    fail "with no host key accepted, not every file has its failed: line: $(cat "$work/errors")"
  left=$(find "$work/run" -name '*-small*' -o -name '.*')
  [ -z "$left" ] || fail "with no host key accepted, the run left $left"
  # Accepted once, as the documents say: ssh asks, the user checks the key and answers yes.
  for machine in "${machines[@]}"; do
    ssh -o StrictHostKeyChecking=accept-new "$user@$machine" true ||
      fail "no login to $machine: $(cat "$ssh_dir/$machine/sshd.log")"
  done

  # Then the awkward names and a hundred and twenty more, over the two machines.
  rm -rf "$work/run"
  make_photos "$work/run/photos"
  mkdir "$work/run/photos/many"
  for i in $(seq 120); do cp "$sample" "$work/run/photos/many/$i.jpg"; done
  mkdir "$work/originals" && cp -R "$work/run/photos/." "$work/originals"
  declare -A logins=()
  for machine in "${machines[@]}"; do
    logins[$machine]=$(grep -c 'Accepted publickey' "$ssh_dir/$machine/sshd.log")
  done
  status=0
  run_script "$work/machines.sh" "$work/run" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" ${#failing[@]} beside_copy "${failing[@]}"
  for machine in "${machines[@]}"; do
    [ "$(grep -c 'Accepted publickey' "$ssh_dir/$machine/sshd.log")" -gt "${logins[$machine]}" ] ||
      fail "no file went to $machine"
  done
  # The copies are the ones picratio makes here, what they carry included.
  for name in turned.jpg plain.jpg; do
    picratio "$work/originals/$name" "$work/here.jpg" 0.25
    cmp -s "$work/here.jpg" "$(beside_copy "$work/run/photos" "$name")" ||
      fail "the copy of $name from the machines is not the one picratio makes here"
  done
  left=$(find "$remote_home" "$remote_tmp" -mindepth 1)
  [ -z "$left" ] || fail "the machines keep files: $left"
  left=$(cd "$work/run/photos" && find . -mindepth 1 -name '.*')
  [ -z "$left" ] || fail "the run left hidden files beside the copies: $left"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "the $mode recipes did what the documents say"
