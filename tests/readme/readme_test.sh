#!/usr/bin/env bash
# Runs the README's usage examples as written: every ```sh block of its
# "Running the agent" section, in order and in one shell (so "ctl" and "id"
# carry over), against an agent started the way scripts/run starts it. A block
# preceded by a "<!-- not run by the README test ... -->" line is left out.
# A block preceded by "<!-- run by the README test in namespaces of its own
# ... -->" starts its own agents: it runs in a shell of its own, in new
# network and process namespaces with a /proc of their own (an unprivileged
# user namespace when not root), so its addresses are its own, whatever it
# leaves running ends with it, and its programs see their own processes (the
# sanitizers' leak check reads them); a password it reads from the terminal
# is typed there: the block runs in a pseudo-terminal of its own (script),
# the test's password on its input. Where namespaces
# cannot be made such a block is skipped with a message, except in CI
# (CI=true), where that fails the run. A block preceded by "<!-- run by the
# README test against an SMB server of its own ... -->" runs in the same shell
# with its first line (the reader's server and account) set to the test's own
# Samba server, which the agent is configured to reach.
# Each command must succeed (qxlctl exits non-zero on an error answer or no
# answer); blocks that make something are checked for it.
#   readme_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
. "$(dirname "$0")/folders.sh" "$@"
build_dir=$build
mkdir -p "$work/build"
# The README names build/bin, build/run and scripts/ relative to the checkout;
# here they are the build's programs, a run folder of this test's own and the
# checkout's scripts.
ln -s "$build_dir/bin" "$work/build/bin"
ln -s "$source_dir/scripts" "$work/scripts"
for dir in sdk plugins lib; do ln -s "$build_dir/$dir" "$work/build/$dir"; done
# The plug-ins' data is a copy: the README's blocks copy it with `cp -R` and
# fill the copy, and `cp -R` of a link copies the link, which would have them
# fill the build's own base vocabulary, which other tests read as shipped.
cp -R "$build_dir/plugin-data" "$work/build/plugin-data"
"$source_dir/scripts/agent-prepare" "$build_dir" "$work/build/run"

# A Samba server of the test's own for the share block (readme_smb_server.cpp:
# smbd on a free high port of 127.0.0.1); the agent reaches shares on its port.
"$build_dir/tests/readme_smb_server" "$work/smb" "$work/smb.info" >"$work/smb.log" 2>&1 &
smb=$!
agent=""
trap 'kill -TERM $agent $smb 2>/dev/null || true; wait $agent $smb 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  [ -f "$work/smb.info" ] && break
  if ! kill -0 $smb 2>/dev/null; then echo "the SMB server did not start:" >&2; cat "$work/smb.log" >&2; exit 1; fi
  sleep 0.1
done
smb_info() { sed -n "s/^$1=//p" "$work/smb.info"; }
sed -i "s|^  <e name=\"agent\">\$|&<e name=\"shares\"><e name=\"port\">$(smb_info port)</e></e>|" \
  "$work/build/run/agent.xml"
grep -q '<e name="shares">' "$work/build/run/agent.xml" || { echo "no share port in agent.xml" >&2; exit 1; }

agent_log="$work/agent.log"
TVLSIM_JOB_MS=600 "$source_dir/scripts/agent-start" "$build_dir" "$work/build/run" >"$agent_log" 2>&1 &
agent=$!
cd "$work"
for _ in $(seq 600); do
  if build/bin/qxlctl --config build/run/agent.xml --help >/dev/null 2>&1; then break; fi
  if ! kill -0 $agent 2>/dev/null; then echo "the agent stopped:" >&2; cat "$agent_log" >&2; exit 1; fi
  sleep 0.1
done

# The blocks, one file each.
mkdir -p "$work/blocks"
awk -v dir="$work/blocks" '
  /^## / { inside = ($0 == "## Running the agent"); next }
  !inside { next }
  /^```sh$/ { if (!skip) { n++; file = sprintf("%s/%02d%s.sh", dir, n, own ? "-own" : smb ? "-smb" : ""); inblock = 1 }
              else { inblock = 2 }
              skip = 0; own = 0; smb = 0; next }
  /^```$/ && inblock { inblock = 0; next }
  inblock == 1 { print > file; next }
  inblock == 2 { next }
  /^<!-- not run by the README test/ { skip = 1; next }
  /^<!-- run by the README test in namespaces of its own/ { own = 1; next }
  /^<!-- run by the README test against an SMB server of its own/ { smb = 1; next }
  /[^ ]/ { skip = 0; own = 0; smb = 0 }
' "$source_dir/README.md"

fail() { echo "README block $block: $*" >&2; echo "--- its output:" >&2; cat "$out" >&2; exit 1; }
expect() { grep -q -e "$1" "$out" || fail "no '$1' in its output"; }
# own_namespaces BLOCK: runs a block that starts its own agents in new
# network and process namespaces, from the work folder, after the blocks of
# that kind before it (a later one uses what an earlier one defines, as in a
# reader's shell); 2 when namespaces cannot be made here.
own_blocks=()
own_namespaces() {
  local ns=(unshare --net --pid --fork --kill-child --mount-proc)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net --pid --fork --kill-child --mount-proc)
  "${ns[@]}" true 2>/dev/null || return 2
  own_blocks+=("$1")
  local command
  command=$(printf '%q ' "${ns[@]}" bash -c 'ip link set lo up && set -euo pipefail && for b; do source "$b"; done' \
            own "${own_blocks[@]}")
  printf 'readme-test-password\n%.0s' {1..20} | SHELL=/bin/bash timeout 600 script -qefc "$command" /dev/null
}
ran=""
skipped=0
for block in "$work"/blocks/*.sh; do
  out="${block%.sh}.out"
  case "$block" in *-smb.sh)
    # Its first line names the reader's server and account: here the test's own.
    { printf '%s\n' "store='\\\\127.0.0.1\\tpl\\web-golden'; share_user=$(smb_info user); share_password=\$(smb_info password)"
      sed 1d "$block"; } >"$block.new"
    mv "$block.new" "$block" ;;
  esac
  echo "=== $(basename "$block")"; cat "$block"
  case "$block" in *-own.sh)
    code=0
    own_namespaces "$block" >"$out" 2>&1 || code=$?
    if [ $code -eq 2 ] && ! [ -s "$out" ]; then
      [ "${CI:-}" = true ] && { echo "README block $block: no namespaces can be made here (CI)" >&2; exit 1; }
      echo "README block $block skipped: no namespaces can be made here"; skipped=$((skipped + 1)); continue
    fi
    [ $code -eq 0 ] || fail "it ended with $code"
    grep -q 'name="error" value="1"' "$out" && fail "an error answer"
    ran+=" own"; continue ;;
  esac
  trap 'echo "README block $block failed at: $BASH_COMMAND" >&2; cat "$out" >&2' ERR
  # shellcheck disable=SC1090
  source "$block" >"$out" 2>&1
  trap - ERR
  grep -q 'name="error" value="1"' "$out" && fail "an error answer"
  text=$(cat "$block")
  case "$text" in *'then id=$vm'*)
    [[ "${id:-}" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$ ]] || fail "id is '${id:-}', not a VM id"
    expect ">$id</e>"
    $ctl qxpenvm get_info 1866="$id" 1185= | grep '<e id="1500"[^>]*>web-01<' >/dev/null || fail "id is not the VM web-01's"
    ran+=" id" ;;
  esac
  case "$text" in *'qxpenvm start '*) ran+=" start" ;; esac
  case "$text" in *'qxpenvm create '*) expect '<e id="1866"'; ran+=" create" ;; esac
  case "$text" in *get_snapshot_tree*) expect 'snapshot_tree'; ran+=" snapshot" ;; esac
  case "$text" in *get_screenshot*) expect 'screenshot'; ran+=" screenshot" ;; esac
  case "$text" in *'kill -HUP'*)
    for _ in $(seq 600); do grep -q "Reloaded the configuration" "$agent_log" && break; sleep 0.1; done
    grep -q "Reloaded the configuration" "$agent_log" || fail "the agent did not reload"; ran+=" reload" ;;
  esac
  case "$text" in *'qxpproc_monitor get '*) expect '<e id="1380"'; ran+=" processes" ;; esac
  case "$text" in *'qxpproc_monitor start_monitor'*)
    [ "$(grep -c 'subscription="qxpproc_monitor"' "$out")" -eq 2 ] || fail "not two process reports"
    grep -q 'subscription="qxp_perf"' "$out" && fail "records other than the process reports"
    expect '<e name="monitor">web</e>'; ran+=" monitor" ;;
  esac
  case "$text" in *'qxpsample_manager clone_to_sample'*)
    [[ "${tpl:-}" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$ ]] || fail "tpl is '${tpl:-}', not a template id"
    expect ">$tpl</e>"; expect '<e id="1866"'; ran+=" template" ;;
  esac
  case "$text" in *migrate_p2v*)
    [[ "${new:-}" =~ ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$ ]] || fail "new is '${new:-}', not a VM id"
    expect ">$new</e>"; expect 'harddisk1.hdd<'; ran+=" convert" ;;
  esac
  case "$text" in *'qxlbackupctl restore'*)
    $ctl qxpbackupm list >"$out" 2>&1
    [ "$(grep -c '<e id="1006"' "$out")" -ge 2 ] || fail "the backup list holds fewer than two backups"
    expect '>base<'; ran+=" backup" ;;
  esac
  case "$text" in *'qxpsample_manager export'*)
    # The share holds the exported disk image: the one of $tpl, made from
    # $id's disk (1 MiB of random bytes); the template imported from the
    # share holds it too.
    image="$(smb_info share)/web-golden/harddisk.hdd"
    disk_of() { $ctl qxpenvm get_info 1866="$1" 1185= | sed -n 's|.*>\([^<>]*\.hdd\)</e>.*|\1|p' | head -1; }
    [ "$(stat -c %s "$image" 2>/dev/null)" = 1048576 ] || fail "no image of 1 MiB on the share"
    cmp "$image" "$(disk_of "$tpl")" >>"$out" 2>&1 || fail "the share's image is not the exported one's"
    cmp "$image" "$(disk_of "$id")" >>"$out" 2>&1 || fail "the share's image is not the disk of $id"
    copies=$(find build/run/state -name harddisk.hdd -path '*web-golden*')
    [ -n "$copies" ] && [ "$(wc -l <<<"$copies")" -eq 1 ] || fail "not one image of the imported template: $copies"
    cmp "$image" "$copies" >>"$out" 2>&1 || fail "the imported template's image is not the share's"
    ran+=" share" ;;
  esac
  case "$text" in *'qxp_perf set_period'*)
    expect '<e name="counter_'
    [ "$(grep -c 'subscription="qxp_perf"' "$out")" -eq 2 ] || fail "not two counter reports"
    grep -q 'subscription="qxp[a-z_]*monitor"\|subscription="qxl_event' "$out" && fail "records other than counter reports"
    ran+=" counters" ;;
  esac
  case "$text" in *net-add.xml*)
    expect '>Lab<'
    $ctl qxpnetworkm list >"$out" 2>&1
    expect '>Lab<'; ran+=" network" ;;
  esac
done
# Every kind of example the README shows was run and checked.
for kind in id start create snapshot screenshot reload processes monitor counters network template backup convert share; do
  [[ " $ran " == *" $kind "* ]] || { echo "no README block ran the '$kind' example" >&2; exit 1; }
done
echo "README examples ran:$ran (skipped: $skipped)"
