#!/usr/bin/python3
"""Prints the ratios of one bench/run.sh run and checks them against the goals."""
import json
import os
import platform
import statistics
import subprocess
import sys

work, rss, memo_rss = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out_path = sys.argv[4] if len(sys.argv) > 4 else None


def medians(name):
    """Median of every run of each command, over all rounds."""
    times = {}
    order = []
    for file in sorted(os.listdir(work)):
        if not (file.startswith(name + ".") and file.endswith(".json")):
            continue
        with open(os.path.join(work, file)) as f:
            for r in json.load(f)["results"]:
                if r["command"] not in times:
                    order.append(r["command"])
                times.setdefault(r["command"], []).extend(r["times"])
    return [(c, statistics.median(times[c])) for c in order]


def label(command):
    for key, text in [("scan_decoder", "hand-written decoder (mmap + strtod)"),
                      ("memo_decoder", "hand-written decoder (mmap + strtod)"),
                      ("1000000 sync", "hand-written encoder, then fsync (control: what durability costs)"),
                      ("append_encoder", "hand-written encoder (snprintf, 1 MiB writes)"),
                      ("talvoro info", "100 x talvoro info (opens, writes nothing)"),
                      ("SCAN1252.DBF", "talvoro list --csv, cp1252 table, 30% of records non-ASCII"),
                      ("list --csv", "talvoro list --csv, plain table"),
                      ("talvoro append", "100 x talvoro append (lock, append, durable close)"),
                      ("scan_talvoro", "TALVORO: DBFRECGo + getters"),
                      ("memo_talvoro", "TALVORO: exist / length / read"),
                      ("append_talvoro", "TALVORO: DBFRECAppend + puts + DBFRECWrite"),
                      ("scan_shapelib", "shapelib C API"), ("append_shapelib", "shapelib C API"),
                      ("db2host", "TALVOR through talvoro-db2host, every column"),
                      ("scan_sqlite", "SQLite module, SELECT * through the C API, every value fetched"),
                      ("profile_open " + work + "/TOPICS", "TALVORO: PRFOpen of 100,000 topics"),
                      ("profile_open " + work + "/SECTIONS", "TALVORO: PRFOpen of 100,000 sections"),
                      ("cat " + work + "/TOPICS", "cat of the 100,000-topic file"),
                      ("sqlite_native_filter.sql", "native SQLite table, WHERE qty < 1000"),
                      ("sqlite_filter.sql", "TALVORO SQLite module, WHERE qty < 1000"),
                      ("sqlite_native.sql", "native SQLite table holding the same rows"),
                      ("sqlite_constant.sql", "a module whose columns are constants (SQLite's own cost)"),
                      ("sqlite_virtualdbf.sql", "SpatiaLite VirtualDbf"),
                      ("sqlite3", "TALVORO SQLite module, full scan (count of every column, sqlite3 shell)"), ("pgdbf", "pgdbf"), ("cat ", "cat (physical limit)")]:
        if key in command:
            return text
    return command


lines = []
goals = []
for job, title in [("scan", "Scan: 1,000,000 records, every field decoded"),
                   ("sqlite", "SQL: 1,000,000 records, every column counted, in the sqlite3 shell"),
                   ("sqlfilter", "SQL: a filtered scan without an index"),
                   ("memo", "Memo: 100,000 records and their texts"),
                   ("append", "Append: 1,000,000 records field by field"),
                   ("profile", "Profile open: 100,000 topics or sections"),
                   ("cli", "The tool, one command per record: 100 commands"),
                   ("codepage", "CSV export: 1,000,000 records, ASCII or cp1252 text")]:
    rows = medians(job)
    if not rows:
        continue
    base = rows[0][1]
    lines.append(f"\n### {title}\n\n| program | median (s) | ratio to the baseline |\n|---|---|---|")
    for command, median in rows:
        lines.append(f"| {label(command)} | {median:.3f} | {median / base:.2f} |")
    timings = {label(c): m for c, m in rows}
    if job == "scan":
        ours = timings["TALVORO: DBFRECGo + getters"]
        goals.append(("scan <= 0.9x the decoder", ours / base, ours / base <= 0.9))
        host = timings["TALVOR through talvoro-db2host, every column"]
        goals.append(("TALVOR <= 1.5x the library scan", host / ours, host / ours <= 1.5))
    elif job == "sqlite":
        sq = timings["TALVORO SQLite module, full scan (count of every column, sqlite3 shell)"]
        goals.append(("SQLite scan <= 1.25x a native SQLite table", sq / base, sq / base <= 1.25))
    elif job == "sqlfilter":
        sq = timings["TALVORO SQLite module, WHERE qty < 1000"]
        goals.append(("SQLite filtered scan <= 1.0x a native table without an index", sq / base, sq / base <= 1.0))
    elif job == "memo":
        ours = timings["TALVORO: exist / length / read"]
        goals.append(("memo scan <= 2x the decoder", ours / base, ours / base <= 2.0))
    elif job == "cli":
        pass  # a measurement of cost, with no goal
    elif job == "codepage":
        ours = timings["talvoro list --csv, cp1252 table, 30% of records non-ASCII"]
        goals.append(("CSV export of the cp1252 table <= 1.3x the plain one", ours / base, ours / base <= 1.3))
    elif job == "profile":
        for what in ("topics", "sections"):
            ours = timings[f"TALVORO: PRFOpen of 100,000 {what}"]
            goals.append((f"open of 100,000 {what} <= 10x reading its bytes", ours / base, ours / base <= 10))
    else:
        ours = timings["TALVORO: DBFRECAppend + puts + DBFRECWrite"]
        goals.append(("append <= 1.0x the encoder", ours / base, ours / base <= 1.0))
goals.append(("scan peak resident memory < 4 MB", rss / 1024, rss < 4096))
goals.append(("memo scan peak resident memory < 4 MB", memo_rss / 1024, memo_rss < 4096))

lines.append("\n### Goals\n\n| goal | measured | met |\n|---|---|---|")
for name, value, ok in goals:
    unit = " MB" if "memory" in name else "x"
    lines.append(f"| {name} | {value:.2f}{unit} | {'yes' if ok else 'NO'} |")
text = "\n".join(lines)
print(text)
if out_path:
    cpu = subprocess.run(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"],
                         capture_output=True, text=True).stdout.strip()
    with open(out_path, "w") as f:
        f.write("# Benchmark results\n\nMade by `bench/run.sh build --write`: hyperfine in rounds, medians over "
                f"all runs, page cache warm, on {platform.machine()}, {os.cpu_count()} cores, {cpu}.\n")
        f.write(text + "\n")
sys.exit(0 if all(ok for _, _, ok in goals) else 1)
