#!/usr/bin/env bash
# scripts/agent-prepare and scripts/agent-start, run as scripts/run runs them
# (--test-plugin included) on the run folder of an agent that is serving,
# change nothing of it: its VMs, their configuration, agent.xml, agent.env,
# agent.pid and plugins.list stay byte for byte, the same process still
# answers, and both scripts say why they stopped (exit 3). That holds when
# agent.pid names the live agent and when it is stale but the socket answers.
# A second agent in a run folder of its own then runs beside the first.
#   run_beside_test.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
. "$(dirname "$0")/folders.sh" "$@"
prepare="$source_dir/scripts/agent-prepare"
start="$source_dir/scripts/agent-start"
ctl="$build/bin/qxlctl"

agents=()
stop_agents() {
  local pid
  for pid in "${agents[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
trap stop_agents EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# start RUN: agent-start in the background; waits until it answers.
start_agent() {
  TVLSIM_JOB_MS=50 "$start" "$build" "$1" >"$1.log" 2>&1 &
  agents+=($!)
  for _ in $(seq 600); do
    "$ctl" --config "$1/agent.xml" qxpenvm get_list >/dev/null 2>&1 && return 0
    kill -0 "${agents[-1]}" 2>/dev/null || { cat "$1.log" >&2; fail "the agent of $1 stopped"; }
    sleep 0.1
  done
  fail "the agent of $1 did not answer"
}

# What a user keeps in a run folder: the VMs and their configuration read
# back through the agent, and the run folder's own files.
# (Each answer's message id is its own.)
snapshot() {
  local run=$1 id
  {
  "$ctl" --config "$run/agent.xml" qxpenvm get_list
  for id in $("$ctl" --config "$run/agent.xml" qxpenvm get_list |
              sed -n 's/.*<e id="1866"[^>]*>\([^<]*\)<.*/\1/p'); do
    "$ctl" --config "$run/agent.xml" qxpenvm get_info 1866="$id" 1185=
  done
  } | sed 's/ msg-id="[^"]*"//'
  (cd "$run" && md5sum agent.xml agent.env agent.pid plugins.list)
  (cd "$run/state/local" && md5sum vms.list vms/*.tvm/config.tvs)
}

run="$work/run"
"$prepare" "$build" "$run" >"$work/prepare.out" 2>&1 || { cat "$work/prepare.out" >&2; fail "agent-prepare"; }
start_agent "$run"
first=${agents[0]}
[ "$(cat "$run/agent.pid")" = "$first" ] || fail "agent.pid names $(cat "$run/agent.pid"), not $first"
# What scripts/run waits for before it says Ready: the agent it started
# serves the socket; no other process does.
serves="$source_dir/scripts/agent-serves"
"$serves" "$run" "$first" || fail "agent-serves does not see process $first serve $run's socket"
if "$serves" "$run" $$; then fail "agent-serves takes the test's shell for $run's agent"; fi
"$ctl" --config "$run/agent.xml" qxpenvm create 1185/1500=kept-01 1185/4116=512 >"$work/create.out" ||
  { cat "$work/create.out" >&2; fail "create"; }
snapshot "$run" >"$work/before"
[ "$(grep -c 'config.tvs$' "$work/before")" -eq 4 ] || { cat "$work/before" >&2; fail "not four VMs before"; }
grep -q '>kept-01<' "$work/before" || fail "kept-01 was not read back"

# expect_refusal WHAT EXPECTED-TEXT COMMAND...: exit 3, the text on stderr.
expect_refusal() {
  local what=$1 text=$2 code=0
  shift 2
  "$@" >"$work/refusal.out" 2>&1 || code=$?
  [ $code -eq 3 ] || { cat "$work/refusal.out" >&2; fail "$what exited $code, not 3"; }
  grep -qF -- "$text" "$work/refusal.out" || { cat "$work/refusal.out" >&2; fail "$what did not say '$text'"; }
}

# agent.pid names the live agent.
expect_refusal "agent-prepare --test-plugin" "runs as process $first ($run/agent.pid); nothing was changed" \
  "$prepare" "$build" "$run" --test-plugin
expect_refusal "agent-start" "runs as process $first" "$start" "$build" "$run"
# agent.pid is stale (a process that ended), yet the socket answers.
cp "$run/agent.pid" "$work/agent.pid"
sh -c 'echo $$' >"$run/agent.pid"
expect_refusal "agent-prepare with a stale agent.pid" "an agent answers on $run's socket $run/agent.sock; nothing was changed" \
  "$prepare" "$build" "$run" --test-plugin
expect_refusal "agent-start with a stale agent.pid" "an agent answers on $run's socket" "$start" "$build" "$run"
cp "$work/agent.pid" "$run/agent.pid"

snapshot "$run" >"$work/after"
diff "$work/before" "$work/after" >&2 || fail "the running agent's VMs or files changed"
kill -0 "$first" || fail "the first agent ended"

# A second agent, with the test plug-in, in a run folder of its own.
run2="$work/run2"
"$prepare" "$build" "$run2" --test-plugin >"$work/prepare2.out" 2>&1 || { cat "$work/prepare2.out" >&2; fail "agent-prepare of run2"; }
start_agent "$run2"
second=${agents[1]}
"$serves" "$run2" "$second" || fail "agent-serves does not see process $second serve $run2's socket"
if "$serves" "$run2" "$first"; then fail "agent-serves takes the first agent for $run2's"; fi
if "$serves" "$run" "$second"; then fail "agent-serves takes the second agent for $run's"; fi
"$ctl" --config "$run2/agent.xml" agent_test progress steps=2 >"$work/test.out" ||
  { cat "$work/test.out" >&2; fail "the second agent's test operator"; }
snapshot "$run" >"$work/after2"
diff "$work/before" "$work/after2" >&2 || fail "the second agent changed the first one's VMs or files"
echo "the running agent's VMs and files stayed as they were"
