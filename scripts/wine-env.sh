# Sourced by the scripts that run Windows programs. Sets up the project's own
# Wine prefix on first use and makes sure a persistent wineserver runs for it.
#   VQ_WINEPREFIX   the prefix to use (default: <project>/.wine)
vq_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${VQ_WINEPREFIX:-$vq_root/.wine}
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

vq_wine_prepare() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    # Parallel test runs share the prefix: one creates it, the others wait.
    flock 9
    if [ ! -f "$WINEPREFIX/.vq-ready" ]; then
      echo "wine-env: creating Wine prefix $WINEPREFIX" >&2
      wineboot -i </dev/null >/dev/null 2>&1 || true
      wineserver -w
      # Windows without a display: the null graphics driver.
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
      # A crash ends the process instead of waiting for Wine's debugger.
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f </dev/null >/dev/null 2>&1
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 0 /f </dev/null >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.vq-ready"
    fi
    # A persistent server saves every later start about 2.5 s. All descriptors
    # are redirected, or the calling shell would wait on the server for ever.
    # The lock's descriptor is closed for the server, or the server would hold
    # the lock for as long as it runs and every later caller would wait on it.
    # It exits with 0 only when it started a new server (2: one runs). Then
    # Wine's own processes (services, explorer, device drivers) are started
    # here, with no descriptor of ours: the first program to start them hands
    # them its output pipe, and ctest would wait for that pipe until its
    # time-out.
    if wineserver -p </dev/null >/dev/null 2>&1 9>&-; then
      wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
    fi
  ) 9>"$WINEPREFIX.prepare.lock"
}

vq_wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}
