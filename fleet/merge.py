#!/usr/bin/env python3
"""Merges PURGIX JSON reports (one file a host, HOST.json) into games.tsv
and summary.tsv in the same directory."""
import json
import pathlib
import sys

folder = pathlib.Path(sys.argv[1])
games, summaries = [], []
for report in sorted(folder.glob("*.json")):
    host = report.stem
    for line in report.read_text(encoding="utf-8").splitlines():
        record = json.loads(line)
        if record["type"] == "game":
            games.append([host, record["description"], record["path"], record["total_size"],
                          len(record["files"]), record["files_deleted"]])
        elif record["type"] == "summary":
            summaries.append([host, record["search_path"], record["games_found"],
                              record["files_checked"], record["passed_over"],
                              record["exit_status"], record["end"]])

def write(name, head, rows):
    with open(folder / name, "w", encoding="utf-8") as out:
        for row in [head] + rows:
            out.write("\t".join(str(v).replace("\t", " ") for v in row) + "\n")

write("games.tsv", ["host", "game", "path", "size", "files", "deleted"], games)
write("summary.tsv", ["host", "search_path", "games", "files_checked", "passed_over",
                      "exit_status", "end"], summaries)
print(f"{len(games)} games on {len(summaries)} hosts")
