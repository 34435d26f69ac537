"""Runs the Prolog bridge's fresh-process cases (tests/bridge_cases.py) many
times, several at once, and prints how many runs of each passed.

    python scripts/stress_bridge.py [--runs 200] [--jobs 4] [--only NAME ...]

Run it with the module on the path (PYTHONPATH=build/<dir>) and, to see the
faults that only load brings out, with other work on the machine."""
import argparse
import collections
import concurrent.futures
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import bridge_cases  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=200, help="runs of each case")
    parser.add_argument("--jobs", type=int, default=4, help="processes at once")
    parser.add_argument("--only", nargs="*", default=None, help="these cases only")
    args = parser.parse_args()
    names = args.only or list(bridge_cases.CASES)
    passed = collections.Counter()
    failures = collections.defaultdict(list)
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        runs = {pool.submit(bridge_cases.run, name): name
                for name in names for _ in range(args.runs)}
        for done in concurrent.futures.as_completed(runs):
            name = runs[done]
            ok, printed = done.result()
            if ok:
                passed[name] += 1
            else:
                failures[name].append(printed)
    print("%d cores, %d processes at once, %.0f s" % (os.cpu_count(), args.jobs,
                                                     time.perf_counter() - start))
    for name in names:
        print("%-28s %4d of %4d passed" % (name, passed[name], args.runs))
        for text in sorted(set(failures[name]))[:3]:
            print("    " + text.replace("\n", "\n    ")[:600])
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
