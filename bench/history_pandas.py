#!/usr/bin/env python3
"""The pandas baseline for the history store's query: the CSV that
celsiva-logger history prints for a range, read and resampled to WIDTH
buckets with resample().agg(['min', 'max', 'mean']) per sensor, as a user
would do it. Prints the time of the read and of the resample, in ms.

usage: history_pandas.py FILE.csv [WIDTH]   (WIDTH: buckets, default 1000)
"""
import sys
import time

import pandas as pd


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    width = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    t0 = time.perf_counter()
    frame = pd.read_csv(sys.argv[1])
    frame["czas"] = pd.to_datetime(frame["czas"], utc=True)
    frame = frame.set_index("czas")
    t1 = time.perf_counter()
    span = frame.index[-1] - frame.index[0]
    step = span / width
    sensors = [f"T{k}" for k in range(1, 9)]
    out = frame[sensors].resample(step).agg(["min", "max", "mean"])
    t2 = time.perf_counter()
    print(f"readings={len(frame)} buckets={len(out)} read_ms={(t1 - t0) * 1000:.0f} "
          f"resample_ms={(t2 - t1) * 1000:.0f} total_ms={(t2 - t0) * 1000:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
