#!/usr/bin/env python3
"""Times web mode's run routes over one kept-alive connection against /healthz on the same one.

   http_runs.py PORT RUNS REQUESTS

Prints two benchmark rows (figure, Vestrel, anchor, ratio, goal): GET /api/runs (the page's 20
newest) and GET /api/runs/{id} (one run with its jobs, ids spread over the journal), each the
median of REQUESTS answers in milliseconds, against the median /healthz answer, which is the
server's floor for any answer on that connection."""
import http.client
import statistics
import sys
import time

port, runs, requests = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)


def timed(path):
    began = time.perf_counter()
    connection.request("GET", path)
    answer = connection.getresponse()
    body = answer.read()
    elapsed = time.perf_counter() - began
    if answer.status != 200 or not body:
        raise SystemExit(f"bench/journal: {path} answered {answer.status}: {body[:200]!r}")
    return elapsed * 1e3


def median(paths):
    for path in paths[:5]:
        timed(path)  # warm-up: the connection, the journal's pages in the cache
    return statistics.median(timed(path) for path in paths)


floor = median(["/healthz"] * requests)
recent = median(["/api/runs"] * requests)
one = median([f"/api/runs/{1 + (i * 7919) % runs}" for i in range(requests)])
for figure, value in ((f"GET /api/runs (20 newest of {runs} runs)", recent),
                      (f"GET /api/runs/{{id}} (one of {runs} runs, with its jobs)", one)):
    print(f"journal: {figure} over HTTP vs GET /healthz (ms per answer, median of {requests})"
          f"\t{value:.3f}\t{floor:.3f}\t{value / floor:.2f}\tVestrel <= 20.00")
