#!/usr/bin/env python3
"""Builds DORPAK and runs every test, one line per stage.

The stages: the normal build and its tests, the build with AddressSanitizer
and UndefinedBehaviorSanitizer and its tests, the parallel operations
built with ThreadSanitizer and their tests, the fuzzing build and a
bounded fuzzing run, and the check of the installed files and the Debian
package. What the compiler, CMake and CTest print goes to log files under
build/test-logs/; a stage that fails shows what it needs: the build log,
or the whole output of every failed test. At the end come the skipped
tests with their reasons and one line of totals.

Called by scripts/test.sh, which installs the packages first.
Environment: DORPAK_JOBS (parallel jobs, default: the processor count),
DORPAK_FUZZ_SECONDS (per fuzz target, default 30).
"""

import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGS = os.path.join(ROOT, "build", "test-logs")
# The processors this process may use (what nproc says), not all the machine has.
JOBS = os.environ.get("DORPAK_JOBS") or str(len(os.sched_getaffinity(0)))
FUZZ_SECONDS = os.environ.get("DORPAK_FUZZ_SECONDS", "30")


class StageFailed(Exception):
    pass


class Totals:
    def __init__(self):
        self.passed = {}  # build name -> count
        self.failed = 0
        self.skipped = []  # (build, test, reason)
        self.fuzz_runs = 0
        self.fuzz_targets = 0
        self.package = False


def report(stage, text, seconds):
    print(f"{stage:<9} {text} ({seconds:.0f} s)", flush=True)


def run_logged(arguments, log_name, environment=None):
    """Runs a command with its output into a log; returns (status, log path)."""
    os.makedirs(LOGS, exist_ok=True)
    path = os.path.join(LOGS, log_name)
    env = dict(os.environ)
    env.update(environment or {})
    with open(path, "w") as log:
        status = subprocess.call(arguments, cwd=ROOT, stdout=log, stderr=subprocess.STDOUT,
                                 env=env)
    return status, path


def show_log(path, title):
    print(f"---- {title} ({os.path.relpath(path, ROOT)})")
    with open(path, errors="replace") as log:
        sys.stdout.write(log.read())
    print("----", flush=True)


def build(name, directory, options, environment=None, targets=()):
    started = time.monotonic()
    configure = ["cmake", "-S", ".", "-B", directory, "-DDORPAK_WERROR=ON"] + options
    status, log = run_logged(configure, f"{name}-configure.log", environment)
    if status != 0:
        show_log(log, f"configuring the {name} build failed")
        raise StageFailed(f"{name} build: cmake failed")
    command = ["cmake", "--build", directory, "-j" + JOBS]
    if targets:
        command += ["--target", *targets]
    status, log = run_logged(command, f"{name}-build.log", environment)
    if status != 0:
        show_log(log, f"the {name} build failed")
        raise StageFailed(f"{name} build failed")
    report("build", f"{name}: built in {directory}/ with -Werror", time.monotonic() - started)


def skip_reason(output):
    """The message of a GTEST_SKIP, from the test's output."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for following in lines[i + 1:]:
                if following.startswith("[  SKIPPED ]"):
                    break
                reason.append(following.strip())
            return " ".join(r for r in reason if r) or "(no reason given)"
    return "(no reason given)"


def test(name, directory, totals, environment=None, only=None):
    started = time.monotonic()
    junit = os.path.join(LOGS, f"{name}-tests.xml")
    if os.path.exists(junit):
        os.remove(junit)
    command = ["ctest", "--test-dir", directory, "-j" + JOBS, "--output-junit", junit]
    if only:
        command += ["-R", only]
    status, log = run_logged(command, f"{name}-tests.log", environment)
    if not os.path.exists(junit):
        show_log(log, f"ctest of the {name} build gave no results")
        raise StageFailed(f"{name} tests did not run")
    passed, failed = 0, []
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        output = case.findtext("system-out") or ""
        state = case.get("status")
        if state == "run":
            passed += 1
        elif state == "notrun" or case.find("skipped") is not None:
            totals.skipped.append((name, case.get("name"), skip_reason(output)))
        else:
            failed.append((case.get("name"), output))
    totals.passed[name] = passed
    totals.failed += len(failed)
    skipped = sum(1 for s in totals.skipped if s[0] == name)
    text = f"{name}: {passed} passed, {len(failed)} failed, {skipped} skipped"
    for test_name, output in failed:
        print(f"---- FAILED {test_name} ({name} build)")
        sys.stdout.write(output if output.endswith("\n") else output + "\n")
        print("----", flush=True)
    if failed or (status != 0 and not failed):
        if not failed:
            show_log(log, f"ctest of the {name} build failed")
        raise StageFailed(text)
    report("test", text, time.monotonic() - started)


def fuzz(totals):
    started = time.monotonic()
    status, log = run_logged(["fuzz/run.sh", "build-fuzz", FUZZ_SECONDS], "fuzz.log")
    with open(log, errors="replace") as f:
        output = f.read()
    if status != 0:
        show_log(log, "fuzzing failed")
        raise StageFailed("fuzzing found a failure")
    targets = re.findall(r"^-- (\S+) for", output, re.M)
    runs = [int(n) for n in re.findall(r"^stat::number_of_executed_units: (\d+)", output, re.M)]
    if not targets or len(runs) != len(targets):
        show_log(log, "fuzzing gave no figures")
        raise StageFailed("fuzzing gave no figures")
    totals.fuzz_targets = len(targets)
    totals.fuzz_runs = sum(runs)
    parts = ", ".join(f"{t} {r:,} runs" for t, r in zip(targets, runs))
    report("fuzz", f"{FUZZ_SECONDS} s each: {parts}; no failure", time.monotonic() - started)


def package(totals):
    started = time.monotonic()
    status, log = run_logged(["scripts/check-package.sh", "build"], "package.log")
    if status != 0:
        show_log(log, "the package check failed")
        raise StageFailed("the install or the package is wrong")
    with open(log) as f:
        line = f.read().strip().splitlines()[-1]
    totals.package = True
    report("package", line, time.monotonic() - started)


def summary(totals, started, failure):
    if totals.skipped:
        print(f"skipped ({len(totals.skipped)}):")
        for build_name, test_name, reason in totals.skipped:
            print(f"  {test_name} ({build_name}): {reason}")
    passed = sum(totals.passed.values())
    per_build = ", ".join(f"{n} {name}" for name, n in totals.passed.items())
    parts = [f"{passed} tests passed ({per_build or 'none run'})",
             f"{totals.failed} failed", f"{len(totals.skipped)} skipped"]
    if totals.fuzz_targets:
        parts.append(f"{totals.fuzz_targets} fuzz targets, {totals.fuzz_runs:,} runs")
    if totals.package:
        parts.append("package checked")
    minutes, seconds = divmod(int(time.monotonic() - started), 60)
    verdict = f"FAILED at: {failure}" if failure else "all passed"
    print(f"{verdict}: {'; '.join(parts)}; {minutes} min {seconds:02d} s", flush=True)


def main():
    started = time.monotonic()
    totals = Totals()
    failure = None
    sanitizer_options = {"ASAN_OPTIONS": "detect_leaks=1", "UBSAN_OPTIONS": "print_stacktrace=1"}
    try:
        build("normal", "build", ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        test("normal", "build", totals)
        build("sanitizers", "build-asan", ["-DCMAKE_BUILD_TYPE=Debug", "-DDORPAK_SANITIZE=ON"])
        test("sanitizers", "build-asan", totals, sanitizer_options)
        # The parallel operations under ThreadSanitizer, built with clang and
        # its thread-safety analysis.
        build("threads", "build-tsan", ["-DCMAKE_CXX_COMPILER=clang++",
                                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DDORPAK_TSAN=ON"],
              targets=("test_operations", "test_platform", "test_cli", "dorpak", "dorpak-cli"))
        test("threads", "build-tsan", totals, {"TSAN_OPTIONS": "halt_on_error=1"},
             only=r"^(ParallelRestore|ParallelArchive|ParallelSources|MixedTree|SpilledData|ScratchFiles|Sizes/ReadFailure|DeferredOutput|InteractiveArchive|"
                  r"Engine|StartLimits/EngineLanes[A-Za-z]*|ExtractThreads|"
                  r"Cli|ExtractMany)\.")
        build("fuzzing", "build-fuzz", ["-DCMAKE_CXX_COMPILER=clang++",
                                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DDORPAK_FUZZ=ON",
                                        "-DDORPAK_TESTS=OFF"])
        fuzz(totals)
        package(totals)
    except StageFailed as failed:
        failure = str(failed)
    summary(totals, started, failure)
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(main())
