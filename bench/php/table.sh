#!/usr/bin/env bash
# Writes the PHP benchmark's SQLite table of 1,000 items to the file named by $1, readable by every
# server's workers.
set -euo pipefail
python3 - "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL NOT NULL)")
db.executemany("INSERT INTO items VALUES (?, ?, ?)", [(i, f"item <{i}>", i * 1.25) for i in range(1, 1001)])
db.commit()
PY
chmod 644 "$1"
