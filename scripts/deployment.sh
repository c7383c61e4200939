# Sourced by the scripts that run the service outside the tests (run.sh,
# bench.sh), after wine-env.sh.
#
# vq_quiet NAME COMMAND [ARGS...]
#   Runs the command with its output in a temporary log; when it fails, shows
#   the log's end and ends the script with 1.
# vq_private_deployment PREFIX PROGRAMS CONFIG
#   A private deployment in a new folder VQ_RUN_BASE/PREFIX.XXXXXX (default
#   $TMPDIR, else /tmp), set in vq_run_dir:
#   bin/ with the files of PROGRAMS (test programs left out), and folders of
#   its own for the stand-ins, the logs, the configuration (CONFIG copied
#   there) and the call-center data, exported as VQ_STANDIN_DIR, VQ_LOG_DIR,
#   VQ_CONFIG_DIR and VQ_DATA_DIR in Windows form.

vq_quiet() {
  local name=$1 log
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/vq-$name.XXXXXX")
  if ! "$@" >"$log" 2>&1; then
    tail -40 "$log"
    echo "$name: failed; full output in $log" >&2
    exit 1
  fi
  rm -f "$log"
}

vq_private_deployment() {
  local prefix=$1 programs=$2 config=$3 f
  vq_run_dir=$(mktemp -d "${VQ_RUN_BASE:-${TMPDIR:-/tmp}}/$prefix.XXXXXX")
  mkdir -p "$vq_run_dir/bin" "$vq_run_dir/standin" "$vq_run_dir/log" "$vq_run_dir/config" "$vq_run_dir/data"
  for f in "$programs"/*; do
    [ -f "$f" ] || continue
    case "$f" in *_tests.exe) continue ;; esac
    cp "$f" "$vq_run_dir/bin/"
  done
  cp "$config" "$vq_run_dir/config/"
  export VQ_STANDIN_DIR=$(winepath -w "$vq_run_dir/standin" 2>/dev/null)
  export VQ_LOG_DIR=$(winepath -w "$vq_run_dir/log" 2>/dev/null)
  export VQ_CONFIG_DIR=$(winepath -w "$vq_run_dir/config" 2>/dev/null)
  export VQ_DATA_DIR=$(winepath -w "$vq_run_dir/data" 2>/dev/null)
}
