#!/usr/bin/env bash
# Builds the whole tree (JUCE, the engine, the tests and the test plug-ins)
# with one sanitizer in a build directory of its own and runs tests there:
#   tools/run-sanitizers.sh address [ctest args]   every CTest suite under ASan + UBSan (LSan at exit)
#   tools/run-sanitizers.sh thread  [ctest args]   the tests that run audio against host calls, under TSan
# Any report fails the run. The build directories are ${BUILD_DIR:-build}-asan
# and ${BUILD_DIR:-build}-tsan-all; ccache keeps rebuilds short.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
kind="${1:?address or thread}"
shift || true

case "$kind" in
  address) dir="${BUILD_DIR:-$root/build}-asan" ;;
  thread) dir="${BUILD_DIR:-$root/build}-tsan-all" ;; # -tsan is the render-only stage's clang tree
  *) echo "run-sanitizers: address or thread, not $kind" >&2; exit 2 ;;
esac

# Paths inside the tree hash the same from any clone, so a fresh checkout
# still hits the cache.
export CCACHE_BASEDIR="$root"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANEL_SANITIZE="$kind" \
  -DORVANEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir"

supp="$root/tests/reliability/sanitizer"
jobs=$(nproc)
# libjack is not instrumented. Under TSan its threads synchronise through
# futexes and shared memory that TSan cannot see, and a JACK client thread
# ending under TSan can hang jack_deactivate; under ASan, with many slowed
# test programs opening and closing JACK clients at once, jack_client_close
# was seen to deadlock inside libjack. So in both runs the engine finds no
# JACK server (the JACK tests skip themselves) and renders on the virtual
# device; JACK is covered by the normal suite, where the stress and the
# real-time tests also run on it. The tests of the JACK device itself are
# left out here: under CI they fail rather than skip when no server answers.
export JACK_DEFAULT_SERVER="orvanel-no-jack-under-sanitizers"
if [ "$kind" = address ]; then
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1:check_initialization_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  labels=()
else
  export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
  # The tests where the audio thread runs while the host thread calls in.
  labels=(-L 'reliability|blackbox|devices|render')
  # TSan makes every thread slower; fewer at once keep audio deadlines.
  jobs=$(( jobs > 8 ? 8 : jobs ))
  # The eight threads that mix every export run a shorter round here.
  export ORVANEL_CONCURRENT_SECONDS=8
fi
if [ "$kind" = address ]; then
  # The tests that drive the library from Python or from programs built
  # outside the tree run an uninstrumented interpreter or program: the
  # sanitizer runtimes are preloaded there, and the interpreter's own
  # allocations are not leak-checked. The install test is left out: it runs
  # CMake and the compiler, which would run under the preloaded runtimes too.
  # Left out here (they run in the normal suite): the tests that host
  # Debian's ZamComp and open its editor, which brings DPF, cairo and Mesa's
  # llvmpipe (libLLVM) into the process. That third-party code frees with
  # free() what libLLVM allocated with operator new, and ZamComp's module
  # leaks what it allocated once JUCE has unloaded it, where LeakSanitizer can
  # no longer name a frame to suppress.
  # The tests that need the JACK server (or start, kill and freeze servers of
  # their own, or many engine processes on one) are left out with the JACK
  # tests;
  # so are the out-of-process scans (an instrumented probe reports a
  # plug-in's crash itself and exits, where the scan expects the signal) and
  # the tests that load Debian's LV2 plug-ins or open X displays, whose
  # libraries keep allocations LeakSanitizer reports at exit; and the ones
  # that load an LV2 plug-in from a scanned folder: JUCE's LV2 host reloads
  # lilv's world for the folder, and lilv drops the option text and plug-in
  # classes of the earlier load (lilv_world_set_option,
  # lilv_world_load_plugin_classes) in the library the test has unloaded by
  # then, where no frame can be named to suppress.
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -j"$jobs" \
    -E '^tools_test_|AThirdParty|^Vst3EditorDesktops[.]|^Vst3Editor[.]AShownLv2Editor|^(Vst3Running|DevicesWithJack|OfflineRenderWithJack|DevicesJackServer|DevicesProcesses|JackAudioDevice|ScanTest|LoadVettingTest|OutOfDescriptors|Lv2Host|EditorDisplay|FrozenServers|RecordingJack)[.]|^PluginEvents[.]ALatency|^PluginSandbox[.]RealPlugins' "$@"
  # Left out above as well: the load-vetting tests, which, like the scan
  # tests, tell a crashing bundle by the probe's signal (under ASan the probe
  # turns it into an error exit), and the out-of-descriptors test, where the
  # sanitizers' own reports need the descriptors the test has used up.
  # The VST3 tests whose plug-ins ran on the render workers, and the LV2
  # editor test whose Debian plug-in keeps allocations in its unloaded
  # module: at exit,
  # LeakSanitizer's own tracer crashes on the dynamic TLS the unloaded plug-in
  # modules left in the thread list ("Tracer caught signal 11" in
  # ScanForLeaks, after every test passed). Address and undefined-behaviour
  # checks still run on them; only the exit-time leak scan is off. So for the
  # sandbox test that renders Debian's plug-ins and the test synth in process
  # beside their sandboxes: the unloaded modules' allocations are reported
  # with no frame left to name.
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j"$jobs" \
      -R '^Vst3Running[.]|^Vst3Editor[.]AShownLv2Editor|^PluginSandbox[.]RealPlugins' "$@"
  runtimes="$(${CXX:-c++} -print-file-name=libasan.so):$(${CXX:-c++} -print-file-name=libubsan.so)"
  LD_PRELOAD="$runtimes" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    ctest --test-dir "$dir" --output-on-failure --timeout 300 -j"$jobs" -R '^tools_test_' -E '^tools_test_install$' \
      --no-tests=ignore "$@"
else
  # The unload tests stay with the normal and the ASan runs: TSan's atexit
  # interceptor registers a library's exit handlers for the process instead
  # of the library (without its module handle), so they no longer run at
  # dlclose but at exit, after the library's code is gone; the plug-in host
  # relies on its handler to release plug-ins before JUCE's statics go.
  # Left out as well: the JACK server and process tests and the frozen
  # servers' (TSan refuses new threads in a child forked from a threaded
  # process), and the comparison
  # with FluidSynth, whose OpenMP runtime (libgomp) TSan cannot follow, and
  # Debian's LV2 drum sampler, whose worker thread races JUCE's LV2 host as
  # the instance is destroyed (inside JUCE, reported and left there), and the
  # test that loads plug-ins during four 240 s bounces at 96 kHz (a test of
  # sample rates, not of threads, that outlasts its time under TSan).
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -j"$jobs" "${labels[@]}" \
    -E '^(Unload|DevicesWithJack|OfflineRenderWithJack|DevicesJackServer|DevicesProcesses|JackAudioDevice|FrozenServers|RecordingJack)[.]|AgainstFluidSynth|AThirdPartyLv2|APluginLoadedDuringARenderAtAnotherRate' "$@"
fi
