# Sourced by tools/run-tests.sh. Starts a JACK server on its dummy backend and
# an Xvfb display with a window manager, for the tests that need them.
#
# One JACK server serves the whole test run, under the default server name,
# and every test that wants JACK uses it (tests/blackbox/DevicesJackTest.cpp
# finds its own engine's client there among those of other test programs).
# With jackd 1.9.21, clients of one server fail to open, or hang, while another
# server starts or stops: the one test that starts and kills a server of its
# own (tests/blackbox/DevicesJackServerTest.cpp) runs while no other test runs
# (RUN_SERIAL). Tests that want no JACK point JACK_DEFAULT_SERVER at a name no
# server has.
start_test_services() {
  export JACK_NO_AUDIO_RESERVATION=1
  if ! jack_lsp >/dev/null 2>&1; then
    jackd --no-realtime -d dummy -r 48000 -p 256 >/tmp/orvanel-jackd.log 2>&1 &
    ORVANEL_JACKD_PID=$!
    for _ in $(seq 50); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
    if ! jack_lsp >/dev/null 2>&1; then
      echo "test-services: the JACK server did not start; its log:" >&2
      tail -n 20 /tmp/orvanel-jackd.log >&2 || true
    fi
  fi
  if [ -z "${DISPLAY:-}" ]; then
    # A display number nobody uses, from 97 on (never :0, where JUCE and
    # plug-ins look when DISPLAY is unset): neither its lock file here nor
    # its abstract socket, which every process of the machine's network
    # shares and X clients try first (another test run's server there would
    # be reached instead of ours).
    local number=97
    while [ -e "/tmp/.X$number-lock" ] || grep -q "@/tmp/.X11-unix/X$number\b" /proc/net/unix 2>/dev/null; do
      number=$((number + 1))
    done
    Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp >/tmp/orvanel-xvfb.log 2>&1 &
    ORVANEL_XVFB_PID=$!
    export ORVANEL_TEST_DISPLAY=":$number"
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.05; done
  else
    export ORVANEL_TEST_DISPLAY="$DISPLAY"
  fi
}
stop_test_services() {
  [ -n "${ORVANEL_JACKD_PID:-}" ] && kill "$ORVANEL_JACKD_PID" 2>/dev/null || true
  [ -n "${ORVANEL_XVFB_PID:-}" ] && kill "$ORVANEL_XVFB_PID" 2>/dev/null || true
}
