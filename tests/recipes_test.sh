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
# the documents give. A file that can't be read is among the inputs, and the files that failed
# are run again through the recipe for that. The machines case also stops one machine (SIGSTOP
# on its sshd and everything under it) during a batch, which must then end within seconds, with
# short ssh timeouts set where the recipe takes ssh's options. It takes about 15 s.
set -euo pipefail
mode=$1
program=$(realpath "$2")
sample=$(realpath "$3")
source_dir=$(realpath "$4")
emulator=("${@:5}")

work=$(mktemp -d)
sshd_pids=()
stopped=()   # the processes of a machine the test has stopped
cleanup() {
  local pid
  [ ${#stopped[@]} -eq 0 ] || kill -CONT "${stopped[@]}" 2>/dev/null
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
# A recipe run again on the files named by the failed: lines of failed.log, in the folder it
# runs in, as docs/batch.md says: the function defined, and piped into after the find line.
failed_again() {  # the text of a recipe
  recipe only-failed
  printf '%s\n' "$1" | sed '/^find /s/ |$/ | only_failed failed.log |/'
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
# The recipes run as a user whom a file of mode 000 refuses: as root, in a user namespace that
# maps no user, where root's files keep their owner's bits and root's rights over them are gone.
unprivileged=()
if [ "$(id -u)" -eq 0 ]; then
  unprivileged=(unshare --user)
  "${unprivileged[@]}" true 2>/dev/null || unprivileged=(none)
fi

# The folder: a picture under each awkward name (a line break too), a subfolder, a picture
# with an orientation, a text file named .jpg, a file damaged in its header (fails), one cut
# short after it (decodes as far as it goes, status 0), a file the recipes must not pick up,
# and, where the recipes can be run as a user it refuses, a file that can't be read.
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
  if [ "${unprivileged[*]}" != none ]; then
    cp "$sample" "$photos/locked.jpg"
  fi
}
# Keeps a copy of the folder's files as they were, then makes the unreadable file unreadable.
# The copy keeps their times, by which the check tells an unreadable file unchanged when the
# test itself can't read it (not being root).
keep_originals() {
  mkdir "$work/originals" && cp -a "$work/run/photos/." "$work/originals"
  lock_file
}
lock_file() { [ ! -e "$work/run/photos/locked.jpg" ] || chmod 000 "$work/run/photos/locked.jpg"; }

# How many times standard error (file $1) names photos/$2 as failed: the text counted whole,
# since a name may hold a line break.
failures_of() {
  local text needle="failed: photos/$2: " rest
  text=$(cat "$1")
  rest=${text//"$needle"/}
  echo $(((${#text} - ${#rest}) / ${#needle}))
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
    lines=$(failures_of "$errors" "$name")
    if [ -n "${failing[$name]:-}" ]; then
      [ "$lines" -eq 1 ] || fail "$name: $lines lines 'failed: ...', expected one; stderr: $(cat "$errors")"
      [ ! -e "$copy" ] || fail "$name failed but left $copy"
    else
      [ "$lines" -eq 0 ] || fail "$name: reported as failed: $(cat "$errors")"
      [ -s "$copy" ] && [ "$(head -c 2 "$copy" | od -An -tx1 | tr -d ' ')" = ffd8 ] ||
        fail "$name: no JPEG copy at $copy"
    fi
    if [ -r "$input" ]; then
      cmp -s "$input" "$work/originals/$name" || fail "$name was changed"
    else
      [ "$(stat -c %s.%Y -- "$input")" = "$(stat -c %s.%Y -- "$work/originals/$name")" ] || fail "$name was changed"
    fi
  done < <(cd "$work/originals" && find . -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -printf "$photos/%P\\0")
  # One line per failure, and nothing else on standard error.
  [ "$(wc -l <"$errors")" -eq $# ] || fail "stderr has other lines than one per failure: $(cat "$errors")"
  grep -v '^failed: ' "$errors" && fail "stderr has lines that are not failures"
  cmp -s "$work/originals/readme.txt" "$photos/readme.txt" || fail "readme.txt was changed"
  return 0
}

run_script() {  # script, then the folder it runs in; its stderr goes to errors
  if [ "${unprivileged[*]}" = none ]; then
    (cd "$2" && bash "$1") 2>"$work/errors" >"$work/output"
  else
    (cd "$2" && "${unprivileged[@]}" bash "$1") 2>"$work/errors" >"$work/output"
  fi
}
run_recipe() {  # name, then the folder it runs in
  recipe "$1" >"$work/$1.sh"
  run_script "$work/$1.sh" "$2"
}

beside_copy() { local base=${2%.*}; printf '%s/%s-small.%s' "$1" "$base" "${2##*.}"; }
failing=('notes.jpg' 'broken header.jpg')
[ "${unprivileged[*]}" = none ] && echo "note: no user namespace to run as a user a file of mode 000 refuses: no unreadable file"
[ "${unprivileged[*]}" = none ] || failing+=('locked.jpg')
# Runs a recipe again on the files that failed, as docs/batch.md says, once the unreadable file
# is made readable: it gets its copy, the two that fail for a reason of their own fail again,
# and a file that had its copy is not scaled again (its copy keeps its inode, since picratio
# replaces a file by a rename).
check_failed_again() {  # photos, recipe text, expected status, copy-name-function
  local photos=$1 text=$2 expected=$3 copy_of=$4 name status=0
  local -A inode=()
  while IFS= read -r -d '' name; do
    [ "$(failures_of "$work/errors" "$name")" -gt 0 ] ||
      inode[$name]=$(stat -c %i -- "$("$copy_of" "$photos" "$name")")
  done < <(cd "$work/originals" && find . -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -printf '%P\0')
  [ ! -e "$photos/locked.jpg" ] || chmod 644 "$photos/locked.jpg"
  cp "$work/errors" "$photos/../failed.log"
  failed_again "$text" >"$work/again.sh"
  run_script "$work/again.sh" "$photos/.." || status=$?
  rm "$photos/../failed.log"
  check_run "$photos" "$work/errors" "$status" "$expected" "$copy_of" 'notes.jpg' 'broken header.jpg'
  for name in "${!inode[@]}"; do
    [ "$(stat -c %i -- "$("$copy_of" "$photos" "$name")")" = "${inode[$name]}" ] ||
      fail "$name had its copy and was scaled again"
  done
}

case $mode in
folder)
  # Each to NAME-small.EXT beside it: xargs exits 123 when any run failed, 0 when none did.
  make_photos "$work/run/photos"
  keep_originals
  status=0
  run_recipe beside "$work/run" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" 123 beside_copy "${failing[@]}"
  # Run again over the same folder: the copies are not picked up as inputs.
  status=0
  run_recipe beside "$work/run" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" 123 beside_copy "${failing[@]}"
  extra=$(cd "$work/run/photos" && find . -name '*-small-small*')
  [ -z "$extra" ] || fail "the second run scaled the copies: $extra"
  # Then only the files that failed.
  check_failed_again "$work/run/photos" "$(recipe beside)" 123 beside_copy
  # A folder where every file is a picture: status 0, silent.
  rm -rf "$work/run" "$work/originals"
  make_photos "$work/run/photos"
  rm -f "$work/run/photos/notes.jpg" "$work/run/photos/broken header.jpg" "$work/run/photos/locked.jpg"
  keep_originals
  status=0
  run_recipe beside "$work/run" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" 0 beside_copy

  # Into out/, keeping the names, from the top of photos/ only.
  rm -rf "$work/run" "$work/originals"
  make_photos "$work/run/photos"
  rm -r "$work/run/photos/sub folder"
  mkdir "$work/run/out" && keep_originals
  out_copy() { printf '%s/../out/%s' "$1" "$2"; }
  status=0
  run_recipe into-folder "$work/run" || status=$?
  check_run "$work/run/photos" "$work/errors" "$status" 123 out_copy "${failing[@]}"
  check_failed_again "$work/run/photos" "$(recipe into-folder)" 123 out_copy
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
END
  printf '#!/bin/sh\nexec %q -F %q "$@"\n' "$(command -v ssh)" "$ssh_dir/ssh_config" >"$work/bin/ssh"
  chmod +x "$work/bin/ssh"
  # The test's machines, and timeouts of a few seconds instead of the recipe's minute.
  recipe machines >"$work/machines.recipe"
  for line in machines ssh_options; do
    grep -q "^$line=" "$work/machines.recipe" || fail "the machines recipe sets no $line= line"
  done
  sed -e "s/^machines=.*/machines='$user@big1 $user@big2'/" \
    -e "s/^ssh_options=.*/ssh_options='-o ConnectTimeout=2 -o ServerAliveInterval=1 -o ServerAliveCountMax=2'/" \
    "$work/machines.recipe" >"$work/machines.sh"

  # Before the host keys are accepted, every file fails, each named on a line of its own.
  make_photos "$work/run/photos"
  lock_file
  inputs=$(cd "$work/run" && find photos -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -printf x | wc -c)
  status=0
  run_script "$work/machines.sh" "$work/run" || status=$?
  [ "$status" -eq "$inputs" ] || fail "with no host key accepted, status $status for $inputs files; stderr: $(cat "$work/errors")"
  unread=$(grep -c '^failed: photos/locked.jpg: sh: [0-9]*: cannot open photos/locked.jpg: Permission denied$' "$work/errors" || true)
  [ "$unread" -eq "$([ -e "$work/run/photos/locked.jpg" ] && echo 1 || echo 0)" ] ||
    fail "the unreadable file has no failed: line of its own with its reason: $(cat "$work/errors")"
  [ "$(grep -c '^failed: photos/' "$work/errors")" -eq "$inputs" ] &&
    [ "$(grep -c 'Host key verification failed' "$work/errors")" -eq $((inputs - unread)) ] ||
    fail "with no host key accepted, not every file has its failed: line: $(cat "$work/errors")"
  left=$(find "$work/run" -name '*-small*' -o -name '.*')
  [ -z "$left" ] || fail "with no host key accepted, the run left $left"
  # Accepted once, as the documents say: ssh asks, the user checks the key and answers yes.
  for machine in "${machines[@]}"; do
    ssh -o StrictHostKeyChecking=accept-new -o LogLevel=ERROR "$user@$machine" true ||
      fail "no login to $machine: $(cat "$ssh_dir/$machine/sshd.log")"
  done

  # Then the awkward names and a hundred and twenty more, over the two machines.
  rm -rf "$work/run"
  make_photos "$work/run/photos"
  mkdir "$work/run/photos/many"
  for i in $(seq 120); do cp "$sample" "$work/run/photos/many/$i.jpg"; done
  keep_originals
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

  # A machine that stops answering during a batch: big2, its sshd and everything under it
  # stopped once a file has gone to it. Its files fail within the timeouts, each on a line of
  # its own, and the others get their copies; once it is back, the files that failed are run
  # again and get theirs.
  rm -rf "$work/run" "$work/originals"
  make_photos "$work/run/photos"
  mkdir "$work/run/photos/many"
  for i in $(seq 40); do cp "$sample" "$work/run/photos/many/$i.jpg"; done
  keep_originals
  big2=${sshd_pids[1]} logins=$(grep -c 'Accepted publickey' "$ssh_dir/big2/sshd.log")
  # Stops big2's sshd and every process under it, each before its children are listed, so that
  # none forks unseen; they are all resumed at once, before any can exit and leave its
  # children to init, out of sight.
  stop_machine() {
    local pids=("$big2") pid
    while [ ${#pids[@]} -gt 0 ]; do
      kill -STOP "${pids[@]}" 2>/dev/null || true
      stopped+=("${pids[@]}")
      pids=($(for pid in "${pids[@]}"; do ps -o pid= --ppid "$pid" || true; done))
    done
  }
  resume_machine() { kill -CONT "${stopped[@]}" 2>/dev/null || true; stopped=(); }
  status=0
  run_script "$work/machines.sh" "$work/run" &
  batch=$!
  for _ in $(seq 200); do
    [ "$(grep -c 'Accepted publickey' "$ssh_dir/big2/sshd.log")" -gt "$logins" ] && break
    sleep 0.02
  done
  stop_machine
  started=$SECONDS
  for _ in $(seq 600); do kill -0 "$batch" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$batch" 2>/dev/null; then
    resume_machine
    fail "the batch still runs 60 s after a machine stopped answering; stderr: $(cat "$work/errors")"
  fi
  wait "$batch" || status=$?
  resume_machine
  echo "with big2 stopped, the batch ended $((SECONDS - started)) s later, $status files failed"
  lost=$(grep -c '^failed: photos/.*: \(Timeout, server .* not responding\.\|.*Connection timed out\)' "$work/errors" || true)
  [ "$lost" -gt 0 ] || fail "no file failed for the stopped machine's silence: $(cat "$work/errors")"
  [ "$status" -eq "$(grep -c '^failed: ' "$work/errors")" ] || fail "status $status, but these failed: $(cat "$work/errors")"
  while IFS= read -r -d '' name; do
    copy=$(beside_copy "$work/run/photos" "$name") lines=$(failures_of "$work/errors" "$name")
    { [ "$lines" -eq 1 ] && [ ! -e "$copy" ]; } || { [ "$lines" -eq 0 ] && [ -s "$copy" ]; } ||
      fail "$name: $lines failed: lines, and ${copy##*/} $([ -e "$copy" ] && echo exists || echo "doesn't exist")"
  done < <(cd "$work/originals" && find . -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) -printf '%P\0')
  # The machine back, what it had of the files (the logins' temporary files) goes once their
  # sshd sees its client gone, and the hidden files that would have been copies go here.
  for _ in $(seq 100); do [ -z "$(find "$remote_tmp" -mindepth 1)" ] && break; sleep 0.1; done
  check_failed_again "$work/run/photos" "$(cat "$work/machines.sh")" 2 beside_copy
  left=$(find "$remote_home" "$remote_tmp" -mindepth 1; cd "$work/run/photos" && find . -mindepth 1 -name '.*')
  [ -z "$left" ] || fail "after a machine stopped, files are left: $left"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "the $mode recipes did what the documents say"
