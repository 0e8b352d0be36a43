#!/usr/bin/env bash
# scripts/run itself, run again and again on one run folder as a user does
# (QXP_BUILD_DIR names the build under test):
# - the first run makes a host with three VMs; a VM and a template made on
#   it, a change the user made to agent.xml and the agent's node id are there
#   on the next run, which says "Using the host in RUN (4 VMs, 1 template);
#   --fresh starts a new one" and rewrites only the plug-in list
#   (--test-plugin adds the test plug-in), also when the user's agent.xml
#   has it on one line;
# - the agent's own SIGHUP reloads and it goes on serving; a SIGHUP, TERM or
#   INT to the script (its terminal closing, a kill, Ctrl-C) stops its agent;
# - a run while another scripts/run holds the folder changes nothing (exit 3);
# - a host with a VM this build cannot read is left as it is: the run names
#   the VM and offers --set-aside, not --fresh; --set-aside serves the others
#   and keeps the VM's entry in vms.set-aside;
# - a host this build cannot read at all (its vms.list a folder, say) is left
#   as it is, with the hint --fresh and what it would lose; an agent started
#   on it anyway answers get_list with an error and writes nothing;
# - --fresh makes a new host with the three VMs again and a new credentials
#   store;
# - a run folder too long for a socket beside it serves from the user's own
#   0700 folder in XDG_RUNTIME_DIR, and nothing else at that folder's name
#   is taken;
# - the first run says it made a new host and where; --fresh says what went
#   with the host it replaced; agent.pid is gone once the agent stopped;
# - a Ctrl-C in the first second (the build check) stops the run with no
#   agent started; a run whose build folder another scripts/run is building
#   in says so and waits for it, then goes on;
# - every script of scripts/ answers --help with what it does;
# - on a build that is up to date it rebuilds nothing: every program and
#   library keeps its file (other tests run them meanwhile).
#   run_keeps_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
. "$(dirname "$0")/folders.sh" "$@"
export QXP_BUILD_DIR=$build TVLSIM_JOB_MS=50
ctl="$build/bin/qxlctl"
run="$work/run"
shown=${run#"$source_dir/"}  # as scripts/run names it: from the checkout when inside it

scripts=()  # the scripts/run processes this test started
agents=()   # and the agents they started
stop_all() {
  local pid
  for pid in "${scripts[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  for pid in "${agents[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# start_run LOG ARGS...: scripts/run ARGS in the background, until its Ready
# line; sets script and agent to their process ids.
start_run() {
  local log=$1
  shift
  # With job control on, as in a terminal: a shell without it starts
  # background commands with SIGINT ignored, and no Ctrl-C could reach them.
  set -m
  "$source_dir/scripts/run" "$@" >"$log" 2>&1 &
  script=$!
  set +m
  scripts+=("$script")
  for _ in $(seq 3000); do
    if grep -q '^Ready: the agent (process [0-9]*)' "$log"; then
      agent=$(sed -n 's/^Ready: the agent (process \([0-9]*\)).*/\1/p' "$log")
      agents+=("$agent")
      return 0
    fi
    kill -0 "$script" 2>/dev/null || { cat "$log" >&2; fail "scripts/run $* ended before Ready"; }
    sleep 0.2
  done
  cat "$log" >&2
  fail "scripts/run $* said no Ready"
}

# stop_run SIGNAL: the signal to the script alone; the script and its agent
# must both end.
stop_run() {
  kill "-$1" "$script"
  local code=0
  wait "$script" || code=$?
  for _ in $(seq 300); do kill -0 "$agent" 2>/dev/null || return 0; sleep 0.1; done
  fail "scripts/run ended on SIG$1 (exit $code), its agent $agent still runs"
}

ids() { "$ctl" --config "$run/agent.xml" qxpenvm get_list | sed -n 's/.*<e id="1866"[^>]*>\([^<]*\)<.*/\1/p'; }
node() { sed -n 's:.*<e name="node">\([^<]*\)</e>.*:\1:p' "$run/agent.xml"; }
# What the user made of a VM: its configuration read back through the agent.
config_of() {
  "$ctl" --config "$run/agent.xml" qxpenvm get_info 1866="$1" 1185= |
    sed -n '/<e id="1624"/,$p'
}

# 1. A first run: a new host with three VMs. The user makes a VM, changes
#    agent.xml and has the agent reload it.
# Every program and library of the build, by time and inode.
built() { find "$build/bin" "$build/lib" "$build/sdk" "$build/plugins" -maxdepth 1 -type f -printf '%P %T@ %i\n' 2>/dev/null | sort; }
built >"$work/built.before"
start_run "$work/run1.log" --run "$run"
grep -q "Using the host" "$work/run1.log" && fail "a first run on a new folder said it uses a host"
grep -qxF "Made a new host in $shown/state (3 VMs); the next scripts/run keeps it, --fresh replaces it." "$work/run1.log" ||
  { cat "$work/run1.log" >&2; fail "the first run did not say it made a new host"; }
[ "$(ids | wc -l)" -eq 3 ] || fail "the first run's host has not three VMs: $(ids | tr '\n' ' ')"
"$ctl" --config "$run/agent.xml" qxpenvm create 1185/1500=kept-01 1185/4116=640 >"$work/create.out" ||
  { cat "$work/create.out" >&2; fail "create"; }
kept=$(grep -A1 '<e id="1624"' "$work/create.out" | sed -n 's/.*<e id="1"[^>]*>\([^<]*\)<.*/\1/p' | head -1)
[ -n "$kept" ] || { cat "$work/create.out" >&2; fail "create answered no id"; }
config_of "$kept" >"$work/kept.before"
grep -q '>kept-01<' "$work/kept.before" && grep -q '>640<' "$work/kept.before" ||
  { cat "$work/kept.before" >&2; fail "kept-01's configuration was not read back"; }
"$ctl" --config "$run/agent.xml" qxpsample_manager clone_to_sample 1866="$kept" 1152= >"$work/template.out" ||
  { cat "$work/template.out" >&2; fail "clone_to_sample"; }
node_before=$(node)
sed -i 's:<e name="level">3</e>:<e name="level">2</e>:' "$run/agent.xml"
grep -q '<e name="level">2</e>' "$run/agent.xml" || fail "agent.xml has no log level to change"
kill -HUP "$agent"
for _ in $(seq 300); do grep -q "Reloaded the configuration" "$work/run1.log" && break; sleep 0.1; done
grep -q "Reloaded the configuration" "$work/run1.log" || { cat "$work/run1.log" >&2; fail "the agent did not reload on its SIGHUP"; }
kill -0 "$script" && [ "$(ids | wc -l)" -eq 4 ] || fail "the agent or its run ended on the agent's SIGHUP"
stop_run TERM
[ ! -e "$run/agent.pid" ] || fail "agent.pid stays after the agent stopped"

# 2. Again, with the test plug-in: the same host, the user's VM and changes,
#    the plug-in list found though the user's tool wrote it on one line.
perl -0pi -e 's/(<e name="load">)\s+/$1/; s/(<e name="plugin">[^<]*<\/e>)\s+/$1/g' "$run/agent.xml"
grep -q '<e name="load"><e name="plugin">.*</e></e>$' "$run/agent.xml" || fail "the load list is not on one line"
start_run "$work/run2.log" --test-plugin --run "$run"
grep -qxF "Using the host in $shown (4 VMs, 1 template); --fresh starts a new one" "$work/run2.log" ||
  { cat "$work/run2.log" >&2; fail "the second run did not say it uses the host"; }
[ "$(ids | wc -l)" -eq 4 ] || fail "the second run's host has not four VMs: $(ids | tr '\n' ' ')"
config_of "$kept" >"$work/kept.after"
diff "$work/kept.before" "$work/kept.after" >&2 || fail "kept-01 changed between the runs"
[ "$(node)" = "$node_before" ] || fail "the agent's node id changed: $(node), was $node_before"
grep -q '<e name="level">2</e>' "$run/agent.xml" || fail "the user's change to agent.xml was lost"
for file in agent.xml plugins.list; do
  grep -q 'libagent_test_plugin.so' "$run/$file" || fail "$file lists no test plug-in"
done
[ "$(grep -c 'libagent_test_plugin.so' "$run/agent.xml")" -eq 1 ] || fail "the test plug-in is listed twice"
"$ctl" --config "$run/agent.xml" agent_test progress steps=2 >"$work/test.out" ||
  { cat "$work/test.out" >&2; fail "the test plug-in does not answer"; }
# Its terminal closes: a HUP to the script.
stop_run HUP
[ ! -e "$run/agent.pid" ] || fail "agent.pid stays after the agent stopped on a HUP to its run"

# expect_stop CODE LOG ARGS...: scripts/run ARGS ends with CODE, starts no
# agent and changes none of the run folder's files.
expect_stop() {
  local want=$1 log=$2 code=0 before
  shift 2
  before=$(cd "$run" && md5sum agent.xml plugins.list state/local/vms.list 2>&1 || true)
  "$source_dir/scripts/run" "$@" >"$log" 2>&1 || code=$?
  [ $code -eq "$want" ] || { cat "$log" >&2; fail "scripts/run $* exited $code, not $want"; }
  grep -q "^Ready" "$log" && fail "scripts/run $* started an agent"
  [ "$(cd "$run" && md5sum agent.xml plugins.list state/local/vms.list 2>&1 || true)" = "$before" ] ||
    fail "scripts/run $* changed the run folder's files"
}
# expect_said LOG TEXT...: each TEXT is in LOG.
expect_said() {
  local log=$1 text
  shift
  for text; do grep -qF -- "$text" "$log" || { cat "$log" >&2; fail "no '$text'"; }; done
}

# 2b. A Ctrl-C (an INT to the terminal's process group) in the first second,
#     while the run checks its build: the run ends there, no agent starts.
for delay in 0.1 0.4 0.8; do
  set -m
  "$source_dir/scripts/run" --run "$run" >"$work/int.log" 2>&1 &
  script=$!
  set +m
  sleep $delay
  kill -INT -- "-$script"
  code=0
  wait "$script" || code=$?
  [ $code -eq 130 ] || { cat "$work/int.log" >&2; fail "a Ctrl-C after $delay s: scripts/run exited $code, not 130"; }
  grep -q "^Ready" "$work/int.log" && fail "a Ctrl-C after $delay s: an agent started"
  # (Before its trap is set, the INT ends it at once, saying nothing.)
  [ ! -s "$work/int.log" ] || expect_said "$work/int.log" "run: stopped (SIGINT) before the agent started; no agent was started."
  [ ! -e "$run/agent.pid" ] || fail "a Ctrl-C after $delay s left agent.pid"
  if "$source_dir/scripts/agent-running" "$build" "$run" >/dev/null; then fail "a Ctrl-C after $delay s: an agent runs"; fi
done

# A Ctrl-C while ninja answers the run's build queries: ninja takes the INT
# and ends with a code (it does not die of it), so a shell without a trap of
# its own would go on. Here a ninja that does the same, and says when it is
# there, stands in front of the real one.
mkdir -p "$work/ninja"
cat >"$work/ninja/ninja" <<NINJA
#!/usr/bin/env bash
case " \$* " in *" -t targets "*) trap 'exit 130' INT; touch "$work/ninja/querying"; sleep 2 & wait \$! ;; esac
exec $(command -v ninja) "\$@"
NINJA
chmod +x "$work/ninja/ninja"
set -m
PATH="$work/ninja:$PATH" "$source_dir/scripts/run" --run "$run" >"$work/int.log" 2>&1 &
script=$!
set +m
for _ in $(seq 600); do [ -e "$work/ninja/querying" ] && break; sleep 0.05; done
[ -e "$work/ninja/querying" ] || { cat "$work/int.log" >&2; fail "scripts/run asked ninja nothing"; }
kill -INT -- "-$script"
code=0
wait "$script" || code=$?
[ $code -eq 130 ] || { cat "$work/int.log" >&2; fail "a Ctrl-C while ninja answers: scripts/run exited $code, not 130"; }
grep -q "^Ready" "$work/int.log" && fail "a Ctrl-C while ninja answers: an agent started"
expect_said "$work/int.log" "run: stopped (SIGINT) before the agent started; no agent was started."
if "$source_dir/scripts/agent-running" "$build" "$run" >/dev/null; then fail "a Ctrl-C while ninja answers: an agent runs"; fi

# 2c. Another scripts/run builds in the build folder (the test holds its
#     lock): this one says so and waits, then goes on once it is let go.
exec 7>>"$build/run.build.lock"
flock -n 7 || fail "the build folder's lock is held"
set -m
"$source_dir/scripts/run" --run "$run" >"$work/lock.log" 2>&1 7>&- &  # the lock is the test's alone
script=$!
set +m
scripts+=("$script")
for _ in $(seq 600); do grep -q "another scripts/run is building" "$work/lock.log" && break; sleep 0.1; done
expect_said "$work/lock.log" \
  "run: another scripts/run is building in ${build#"$source_dir/"}; this one waits for it to end (Ctrl-C stops it)."
waiting=""
for _ in $(seq 100); do
  for child in $(pgrep -P "$script" || true); do [ "$(cat "/proc/$child/comm" 2>/dev/null)" = flock ] && waiting=1; done
  [ -z "$waiting" ] || break
  sleep 0.1
done
[ -n "$waiting" ] || { cat "$work/lock.log" >&2; fail "scripts/run does not wait on the build folder's lock"; }
grep -q "Using the host" "$work/lock.log" && fail "scripts/run went on while another one builds"
# A TERM ends a run that waits so, at once.
"$source_dir/scripts/run" --run "$work/run-b" >"$work/lock-b.log" 2>&1 7>&- &
waiter=$!
for _ in $(seq 600); do grep -q "another scripts/run is building" "$work/lock-b.log" && break; sleep 0.1; done
kill -TERM "$waiter"
code=0
wait "$waiter" || code=$?
[ $code -eq 143 ] || { cat "$work/lock-b.log" >&2; fail "a TERM to a waiting scripts/run: exit $code, not 143"; }
expect_said "$work/lock-b.log" "run: stopped (SIGTERM) before the agent started; no agent was started."
exec 7>&-
for _ in $(seq 3000); do grep -q '^Ready' "$work/lock.log" && break; sleep 0.2; done
grep -q '^Ready' "$work/lock.log" || { cat "$work/lock.log" >&2; fail "scripts/run did not go on once the build lock was let go"; }
agent=$(sed -n 's/^Ready: the agent (process \([0-9]*\)).*/\1/p' "$work/lock.log")
agents+=("$agent")
stop_run TERM

# 2d. Every script says what it does.
for name in run agent-prepare agent-start agent-running agent-serves agent-socket setup test fuzz; do
  "$source_dir/scripts/$name" --help >"$work/help.out" 2>&1 || { cat "$work/help.out" >&2; fail "scripts/$name --help failed"; }
  [ "$(head -c 1 "$work/help.out")" != "#" ] && [ "$(wc -l <"$work/help.out")" -ge 2 ] ||
    { cat "$work/help.out" >&2; fail "scripts/$name --help says too little"; }
done
expect_said "$work/help.out" "Builds the fuzz targets"
"$source_dir/scripts/run" --help >"$work/help.out"
expect_said "$work/help.out" "scripts/run --run DIR" "must be this user's own"

# 3. Another scripts/run is starting an agent on the folder (it holds the
#    folder's lock): this one changes nothing.
exec 8>>"$run/run.lock"
flock -n 8 || fail "the run folder's lock is held"
expect_stop 3 "$work/run3.log" --run "$run"
expect_said "$work/run3.log" "another scripts/run is starting an agent here"
exec 8>&-

# 4. A VM this build cannot read (its configuration is gone): the run names
#    it and offers to set it aside, not --fresh; --set-aside then serves
#    the others.
bundle=$(sed -n 1p "$run/state/local/vms.list")
mv "$bundle/config.tvs" "$work/config.tvs"
expect_stop 5 "$work/run4.log" --run "$run"
expect_said "$work/run4.log" "can't read the VM '$(basename "$bundle" .tvm)' ($bundle): its configuration config.tvs is gone" \
  "scripts/run --set-aside --run $shown"
grep -q -- "--fresh" "$work/run4.log" && { cat "$work/run4.log" >&2; fail "--fresh offered for a host with readable VMs"; }
start_run "$work/run4b.log" --set-aside --run "$run"
expect_said "$work/run4b.log" "set aside the VM" "Using the host in $shown (3 VMs, 1 template)"
[ "$(ids | wc -l)" -eq 3 ] || fail "--set-aside does not serve the other three VMs: $(ids | tr '\n' ' ')"
grep -qxF "$bundle" "$run/state/local/vms.set-aside" || fail "vms.set-aside does not keep $bundle"
grep -qxF "$bundle" "$run/state/local/vms.list" && fail "$bundle is still in vms.list"
stop_run TERM
# Back in the list, the VM is served again.
mv "$work/config.tvs" "$bundle/config.tvs"
cat "$run/state/local/vms.set-aside" >>"$run/state/local/vms.list"
rm "$run/state/local/vms.set-aside"

# 5. A host this build cannot read at all: only then --fresh, with what it
#    would lose.
mv "$run/state/local" "$work/local"
touch "$run/state/local"
expect_stop 4 "$work/run5.log" --run "$run"
expect_said "$work/run5.log" "this build cannot read the host in $run/state" \
  "scripts/run --fresh --run $shown starts a new host" "the stored share passwords"
rm "$run/state/local"
mv "$work/local" "$run/state/local"
# So is a host whose list of VMs stands there but cannot be read (a folder
# at its name): the run names the list and the read's error. An agent
# started on it anyway, as scripts/run starts one, answers get_list with an
# error, not with an empty list, logs the read's text, and writes nothing.
list="$run/state/local/vms.list"
state_of() { (cd "$run/state" && find . -printf '%p %y %s %T@\n' | sort && find . -type f -exec md5sum {} + | sort); }
mv "$list" "$work/vms.list"
mkdir "$list"
state_of >"$work/state.before"
expect_stop 4 "$work/run5b.log" --run "$run"
expect_said "$work/run5b.log" "can't read $list: Is a directory" "scripts/run --fresh --run $shown starts a new host"
"$source_dir/scripts/agent-start" "$build" "$run" >"$work/agent5b.log" 2>&1 &
agent=$!
agents+=("$agent")
for _ in $(seq 300); do
  "$ctl" --config "$run/agent.xml" qxpenvm get_list >"$work/list5b.out" 2>&1 || true
  grep -q '<h name="code"' "$work/list5b.out" && break
  sleep 0.1
done
grep -q '<h name="error" value="1"/>' "$work/list5b.out" ||
  { cat "$work/list5b.out" >&2; fail "get_list on a host whose vms.list cannot be read answered no error"; }
kill -TERM "$agent"
wait "$agent" || true
grep -qF "can't read $list: Is a directory" "$work/agent5b.log" ||
  { cat "$work/agent5b.log" >&2; fail "the agent did not log why its host cannot be read"; }
state_of >"$work/state.after"
diff "$work/state.before" "$work/state.after" >&2 || fail "the host's state changed"
rmdir "$list"
mv "$work/vms.list" "$list"

# 6. --fresh: a new host with the three VMs and no stored share password;
#    Ctrl-C (an INT) stops it.
echo "stored" >"$run/credentials"
start_run "$work/run6.log" --fresh --run "$run"
[ -e "$run/credentials" ] && fail "--fresh kept the old host's credentials store"
grep -q "Using the host" "$work/run6.log" && fail "--fresh said it uses the host"
expect_said "$work/run6.log" "Made a new host in $shown/state (3 VMs) in place of the one there, which is gone with" \
  "its 5 VMs and templates, its adapters and backups (all in $shown/state)," \
  "the events file, the plug-ins' data folder and the stored share passwords."
[ "$(ids | wc -l)" -eq 3 ] || fail "--fresh made not three VMs: $(ids | tr '\n' ' ')"
ids | grep -qx "$kept" && fail "kept-01 is still there after --fresh"
grep -q 'libagent_test_plugin.so' "$run/agent.xml" && fail "--fresh without --test-plugin loads the test plug-in"
stop_run INT

# 5. A run folder too long for a socket beside it: its socket lives in the
#    user's own 0700 folder in XDG_RUNTIME_DIR, never at a name in a folder
#    others may write; anything else at that folder's name stops the run
#    (exit 1) before a host is made.
runtime="$work/runtime"
mkdir -m 700 "$runtime"
long="$work/$(printf 'l%.0s' $(seq 90))/run"
private="$runtime/qxlagent-$(id -u)"
forms=(link file mode)
if [ "$(id -u)" -eq 0 ]; then forms+=(other); fi
for form in "${forms[@]}"; do
  rm -rf "$private" "$work/elsewhere"
  case $form in
    link) mkdir -m 700 "$work/elsewhere"; ln -s "$work/elsewhere" "$private" ;;
    file) : >"$private" ;;
    mode) mkdir -m 755 "$private" ;;
    other) mkdir -m 700 "$private"; chown 65534 "$private" ;;
  esac
  code=0
  XDG_RUNTIME_DIR=$runtime "$source_dir/scripts/run" --run "$long" >"$work/run5.log" 2>&1 || code=$?
  [ $code -eq 1 ] || { cat "$work/run5.log" >&2; fail "scripts/run with a $form at $private exited $code, not 1"; }
  grep -qF "and $private, the folder for its socket," "$work/run5.log" ||
    { cat "$work/run5.log" >&2; fail "scripts/run with a $form at $private did not say why"; }
  if [ -e "$long/state" ] || [ -e "$long/agent.xml" ]; then fail "a host was made with a $form at $private"; fi
done
rm -rf "$private" "$work/elsewhere"
XDG_RUNTIME_DIR=$runtime start_run "$work/run5.log" --run "$long"
socket=$("$source_dir/scripts/agent-socket" "$long")
case "$socket" in "$private"/*.sock) ;; *) fail "the long run folder's socket is $socket, not in $private" ;; esac
[ "$(stat -c '%a %u %F' "$private")" = "700 $(id -u) directory" ] ||
  fail "$private is $(stat -c '%a %u %F' "$private"), not this user's 0700 folder"
[ -S "$socket" ] || fail "no socket at $socket"
[ "$("$ctl" --config "$long/agent.xml" qxpenvm get_list | grep -c '<e id="1866"')" -eq 3 ] ||
  fail "the agent of the long run folder does not list its three VMs"
stop_run TERM
built >"$work/built.after"
diff "$work/built.before" "$work/built.after" >&2 || fail "scripts/run rebuilt what was built"
echo "scripts/run kept the host and the user's changes, started anew with --fresh, served a long run folder from a private folder and stopped its agent on HUP, TERM and INT"
