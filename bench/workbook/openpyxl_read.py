#!/usr/bin/python3
"""The benchmark's anchor: reads every cell of every sheet with openpyxl, read-only and values
only, and prints how many cells held a value."""
import sys

from openpyxl import load_workbook

wb = load_workbook(sys.argv[1], read_only=True, data_only=True)
cells = 0
for ws in wb.worksheets:
    for row in ws.iter_rows(values_only=True):
        for value in row:
            if value is not None:
                cells += 1
print(cells)
