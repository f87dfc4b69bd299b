#!/usr/bin/python3
"""Writes the whole-run benchmark's schedule: the demo's sample week (demo/make_sample_schedule.py,
its reference sheets SPORT, TEAMS and CHANELL and its way of saving the workbook) with its Start
sheet grown to ROWS open rows, so that a run makes 3 x ROWS jobs.

    make_schedule.py OUT.xlsx ROWS

The rows cycle through the sample's open rows that have every cell a job needs (sport, league,
time and date; the row without a league makes no jobs), one cycle per day from the sample's
Monday on, so every row keeps its logos, packs and channel and each job gets a name of its own.
Needs Debian's python3-openpyxl; the output is the same for the same arguments.
"""
import datetime
import importlib.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def sample_module():
    spec = importlib.util.spec_from_file_location("make_sample_schedule", ROOT / "demo" / "make_sample_schedule.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main():
    out, count = sys.argv[1], int(sys.argv[2])
    sample = sample_module()
    # STATE, DATA, TIME, SPORT, LEAGUE, ...: open (STATE false) and with a sport, league and time.
    usable = [row for row in sample.SCHEDULE if row[0] is False and all(row[3:5]) and row[2]]
    rows = []
    for i in range(count):
        row = list(usable[i % len(usable)])
        row[1] = sample.MONDAY + datetime.timedelta(days=i // len(usable))
        rows.append(row)
    sample.SCHEDULE[:] = rows
    sample.write_workbook(pathlib.Path(out))


if __name__ == "__main__":
    main()
