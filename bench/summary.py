#!/usr/bin/python3
"""Prints the figures that sum a build up, for meshes of 1, 8 and 32 REs.

    bench/summary.py [--res-list 1,8,32] [--seconds S] [--against DIR|COMMIT] [--rounds N]

For each mesh size and build, one mesh_cpu.py measurement: start-up
convergence, the CPU per description of the REs and the CAP (own and
children), each role's private memory against a plain mosquitto_sub on the
same broker, the idle mesh's CPU per minute, and the web apply split into the
daemons' part (the settings' publication to each RE's apply start) and the
scripts' part. With --against, a second build (builds.py) is measured in the
same run, and the table shows both with the ratios. Prints figures; asserts
nothing.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import builds  # noqa: E402
import mesh_cpu  # noqa: E402


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--res-list", default="1,8,32")
    parser.add_argument("--seconds", type=int, default=60, help="the idle window of each mesh")
    builds.add_arguments(parser)
    args = parser.parse_args(argv)
    sizes = [int(n) for n in args.res_list.split(",")]
    with builds.builds(args) as found:
        results = [[] for _ in found]
        for res in sizes:
            mesh_args = argparse.Namespace(res=res, seconds=args.seconds)
            per_size = builds.measure_all(found, args.rounds, lambda b: mesh_cpu.measure(b, mesh_args))
            for i, rounds in enumerate(per_size):
                results[i].extend([{f"{res:2d} REs: {f}": v for f, v in r.items()} for r in rounds])
        print(f"\n== summary ({args.seconds} s idle window per mesh, medians of {args.rounds} round(s))")
        builds.print_table(found, results)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
