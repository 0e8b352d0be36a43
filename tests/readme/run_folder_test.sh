#!/usr/bin/env bash
# scripts/run, scripts/agent-prepare and scripts/agent-start take only a run
# folder of the user's own, and agent.env as data (QXP_BUILD_DIR names the
# build under test). A folder with its sticky bit, mode 1777, stands in for
# /tmp; when the test runs as root, uid 4242 is the other local user.
# - The other user made the run folder first and left a link at agent.env to
#   a file only root may read: each script refuses the folder, the file stays
#   as it was, nothing is made in the folder.
# - The other user's agent.env holds shell code: nothing of it runs (no
#   script reads a folder that is not root's); in root's own folder an
#   agent.env with code, a line that is not KEY=VALUE, an unknown key, a key
#   twice or a value out of its bounds is refused by agent-start (no agent,
#   no agent.pid) and by agent-prepare --keep, and nothing of it runs.
# - The other user put a link at the run folder's name, to root's own run
#   folder: refused, and that folder (its mode, state, plug-ins' data and
#   credentials store) stays byte for byte; a link of root's own is refused
#   too, and so is a run folder in a folder others may write in without its
#   sticky bit or that another user's group may write in, and a file of
#   another user in root's own run folder.
# - The other user, given root's run folder, is told whose it is (not a raw
#   "Operation not permitted"); in a folder of its own in the shared folder
#   it prepares and starts an agent that lists its three VMs to it.
# Each refusal exits 1 and names the path and what is wrong.
#   run_folder_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
. "$(dirname "$0")/folders.sh" "$@"
export QXP_BUILD_DIR=$build TVLSIM_JOB_MS=20
scripts="$source_dir/scripts"
fail() { echo "FAIL: $*" >&2; exit 1; }
other=4242
root_user=0
[ "$(id -u)" -eq 0 ] || root_user=""
as_other() { setpriv --reuid $other --regid $other --clear-groups "$@"; }

agent=""
# The shared folder is one the other user reaches: the test's own folders
# may lie below folders only root can enter.
base=$(mktemp -d /tmp/qxp-run-folder.XXXXXX)
chmod 755 "$base"
trap '[ -z "$agent" ] || kill -TERM "$agent" 2>/dev/null || true; rm -rf "$base"' EXIT
shared="$base/shared"
mkdir -m 1777 "$shared"
# The other user can run the scripts and the build's programs (not where the
# checkout lies below a folder only root can enter).
other_runs=""
if [ -n "$root_user" ] && as_other test -x "$scripts/agent-prepare" && as_other test -x "$build/bin/qxlagent"; then
  other_runs=1
fi

# refused WHAT TEXT COMMAND...: COMMAND exits 1 and says TEXT.
refused() {
  local what=$1 text=$2 code=0
  shift 2
  "$@" >"$work/refused.out" 2>&1 || code=$?
  [ $code -eq 1 ] || { cat "$work/refused.out" >&2; fail "$what exited $code, not 1"; }
  grep -qF -- "$text" "$work/refused.out" || { cat "$work/refused.out" >&2; fail "$what did not say '$text'"; }
  if grep -q "Operation not permitted\|Permission denied" "$work/refused.out"; then
    cat "$work/refused.out" >&2; fail "$what said a raw system error"
  fi
}
# each_script WHAT TEXT RUN: scripts/run, agent-prepare and agent-start on RUN
# all refuse it with TEXT.
each_script() {
  refused "scripts/run on $1" "$2" "$scripts/run" --run "$3"
  refused "agent-prepare on $1" "$2" "$scripts/agent-prepare" "$build" "$3"
  refused "agent-start on $1" "$2" "$scripts/agent-start" "$build" "$3"
}
# What a folder holds, each file with its mode, owner and content.
contents() { (cd "$1" && find . -printf '%p %y %m %u\n' | sort && find . -type f -exec md5sum {} + | sort); }

# Root's own run folder, prepared as scripts/run prepares one.
mine="$work/mine"
"$scripts/agent-prepare" "$build" "$mine" >/dev/null
echo "stored" >"$mine/credentials"
chmod 600 "$mine/credentials"
[ "$(stat -c %a "$mine")" = 700 ] || fail "agent-prepare made $mine with mode $(stat -c %a "$mine")"
contents "$mine" >"$work/mine.before"

if [ -n "$root_user" ]; then
  # 1. The other user's folder, with a link at agent.env to a file of root's.
  echo "root's own" >"$work/root-only"
  chmod 600 "$work/root-only"
  as_other mkdir -m 755 "$shared/theirs"
  as_other ln -s "$work/root-only" "$shared/theirs/agent.env"
  each_script "the other user's folder" "the run folder $shared/theirs belongs to uid $other, not to this user (root, uid 0)" \
    "$shared/theirs"
  [ "$(cat "$work/root-only")" = "root's own" ] && [ "$(stat -c '%a %u' "$work/root-only")" = "600 0" ] ||
    fail "root's file changed: $(stat -c '%a %u' "$work/root-only") $(cat "$work/root-only")"
  [ "$(ls -A "$shared/theirs")" = agent.env ] || fail "something was made in the other user's folder: $(ls -A "$shared/theirs")"
  # 2. Its agent.env holds shell code: nothing of it runs as root.
  as_other rm "$shared/theirs/agent.env"
  as_other sh -c "printf 'QXP_CREDENTIALS_FILE=\$(id >%s)\nid >%s\n' '$shared/ran1' '$shared/ran2' >'$shared/theirs/agent.env'"
  refused "agent-start on the other user's agent.env" "belongs to uid $other" "$scripts/agent-start" "$build" "$shared/theirs"
  [ ! -e "$shared/ran1" ] && [ ! -e "$shared/ran2" ] || fail "the other user's agent.env ran"
  # 3. A link at the run folder's name, to root's own run folder.
  as_other ln -s "$mine" "$shared/link"
  each_script "the other user's link" "$shared/link on its way is a link of uid $other" "$shared/link"
  # A user given root's run folder (here one in the shared folder) is told
  # whose it is.
  if [ -n "$other_runs" ]; then
    "$scripts/agent-prepare" "$build" "$shared/root-run" >/dev/null
    refused "agent-prepare as uid $other on root's folder" \
      "the run folder $shared/root-run belongs to root, uid 0, not to this user (uid $other)" \
      as_other "$scripts/agent-prepare" "$build" "$shared/root-run"
    refused "agent-start as uid $other on root's folder" "belongs to root, uid 0" \
      as_other "$scripts/agent-start" "$build" "$shared/root-run"
  else
    echo "not run: uid $other cannot reach the scripts or the build below $source_dir"
  fi
  # A file of the other user in root's own run folder.
  cp "$mine/plugins.list" "$work/plugins.list"
  chown $other "$mine/plugins.list"
  refused "agent-prepare with another user's plugins.list" "$mine/plugins.list belongs to uid $other, not to this user" \
    "$scripts/agent-prepare" "$build" "$mine" --keep
  chown 0 "$mine/plugins.list"
fi

# A link of root's own at the run folder's name.
ln -s "$mine" "$work/own-link"
each_script "a link" "the run folder $work/own-link is a link (to $mine), not a folder of this user" "$work/own-link"
# A folder others may write in, without its sticky bit.
mkdir -m 777 "$work/open"
each_script "a folder in an open folder" "the folder $work/open above it can be written by others (mode 777) and has no sticky bit" \
  "$work/open/run"
[ "$(ls -A "$work/open")" = "" ] || fail "a run folder was made in $work/open"
if [ -n "$root_user" ]; then
  # One its group may write in, the other user's group.
  mkdir -m 775 "$work/grouped"
  chgrp $other "$work/grouped"
  refused "agent-prepare in a folder of the other user's group" \
    "the folder $work/grouped above it can be written by the group of gid $other (mode 775) and has no sticky bit" \
    "$scripts/agent-prepare" "$build" "$work/grouped/run"
fi
# A link in root's run folder where a file of it stands.
mv "$mine/agent.xml" "$work/agent.xml"
ln -s "$work/agent.xml" "$mine/agent.xml"
refused "agent-start with agent.xml a link" "$mine/agent.xml is a link (to $work/agent.xml)" "$scripts/agent-start" "$build" "$mine"
rm "$mine/agent.xml"
mv "$work/agent.xml" "$mine/agent.xml"
diff "$work/mine.before" <(contents "$mine") >&2 || fail "root's run folder changed"

# agent.env in root's own folder is data: each of these lines is refused,
# and none runs.
cp "$mine/agent.env" "$work/agent.env"
marker="$work/ran"
while IFS='|' read -r line text; do
  { cat "$work/agent.env"; printf '%b\n' "$line"; } >"$mine/agent.env"
  refused "agent-start with '$line'" "$mine/agent.env line 3$text" "$scripts/agent-start" "$build" "$mine"
  [ ! -e "$mine/agent.pid" ] || fail "agent-start with '$line' wrote agent.pid"
  case "$line" in *'$('*)
    code=0
    "$scripts/agent-prepare" "$build" "$mine" --keep >"$work/refused.out" 2>&1 || code=$?
    [ $code -eq 6 ] && grep -qF "$mine/agent.env line 3$text" "$work/refused.out" ||
      { cat "$work/refused.out" >&2; fail "agent-prepare --keep with '$line' exited $code"; } ;;
  esac
  [ ! -e "$marker" ] || fail "agent.env's '$line' ran"
done <<EOF
TVLSIM_JOB_MS=\$(touch $marker)|: TVLSIM_JOB_MS must be a whole number of milliseconds from 0 to 600000
touch $marker| is not KEY=VALUE
PATH=$work/bin:/usr/bin|: unknown key 'PATH'
QXP_CREDENTIALS_FILE=credentials|: QXP_CREDENTIALS_FILE must be an absolute path
TVLSIM_JOB_MS=600001|: TVLSIM_JOB_MS must be a whole number
EOF
{ cat "$work/agent.env"; echo "TVLSIM_JOB_MS=5"; } >"$mine/agent.env"
refused "agent-start with a key twice" "$mine/agent.env line 3: TVLSIM_JOB_MS is given twice" "$scripts/agent-start" "$build" "$mine"
cp "$work/agent.env" "$mine/agent.env"

if [ -n "$other_runs" ]; then
  # The other user's own run folder in the shared folder: prepared, and its
  # agent serves it.
  as_other "$scripts/agent-prepare" "$build" "$shared/own" >"$work/other.out" 2>&1 ||
    { cat "$work/other.out" >&2; fail "agent-prepare as uid $other in its own folder"; }
  [ "$(stat -c '%a %u' "$shared/own")" = "700 $other" ] || fail "$shared/own is $(stat -c '%a %u' "$shared/own")"
  # Started as a plain command (a function would run in a subshell of its
  # own, and $! name that subshell): agent-start becomes the agent, so $! is
  # the agent that is stopped at the end.
  setpriv --reuid $other --regid $other --clear-groups "$scripts/agent-start" "$build" "$shared/own" \
    >"$work/other-agent.log" 2>&1 &
  agent=$!
  listed=""
  for _ in $(seq 300); do
    listed=$(as_other "$build/bin/qxlctl" --config "$shared/own/agent.xml" qxpenvm get_list 2>/dev/null | grep -c '<e id="1866"' || true)
    [ "$listed" = 3 ] && break
    kill -0 "$agent" 2>/dev/null || { cat "$work/other-agent.log" >&2; fail "the other user's agent stopped"; }
    sleep 0.1
  done
  [ "$listed" = 3 ] || fail "the other user's agent lists $listed VMs, not 3"
  [ "$(cat "$shared/own/agent.pid")" = "$agent" ] || fail "agent.pid names $(cat "$shared/own/agent.pid"), not the agent started ($agent)"
  [ "$(stat -c %u "/proc/$agent")" = $other ] || fail "the other user's agent is not its own"
  kill -TERM "$agent"
  wait "$agent" || true
  agent=""
fi
echo "only a run folder of this user's own was taken, agent.env as data"
