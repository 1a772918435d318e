#!/usr/bin/env python3
"""Bytes on the wire of a large snapshot in each coding, and the time of its
first answer in each (the rendering, then the compression, once a
revision) against a kept one.

    bench_compress.py path/to/quorbel-service WORK_DIR [ITEMS] [GZIP_LEVEL]

The data reads as a shop's records do: 80 packages of a recipient, ITEMS
items (8,000 unless told), each one of a catalog of 1,000 products (a name
and a SKU of its own, drawn from small vocabularies), and notes; not random
bytes. The server listens on 127.0.0.1 with
--store memory and is stopped at the end.
"""
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "crates", "server", "tests"))
from launcher import Server  # noqa: E402

BINARY, WORK = sys.argv[1], sys.argv[2]
ITEMS = int(sys.argv[3]) if len(sys.argv) > 3 else 8000
GZIP_LEVEL = sys.argv[4] if len(sys.argv) > 4 else "1"
os.makedirs(WORK, exist_ok=True)
rng = random.Random(7)
ADJECTIVES = ["Wireless", "Compact", "Stainless", "Organic", "Foldable", "Heavy-duty", "Vintage",
              "Rechargeable", "Waterproof", "Ergonomic", "Insulated", "Portable"]
NOUNS = ["mouse", "kettle", "backpack", "desk lamp", "water bottle", "phone case", "notebook",
         "headphones", "yoga mat", "coffee grinder", "charger", "umbrella", "blender"]
STATUSES = ["Not Shipped", "In Transit", "Out for Delivery", "Delivered", "Held at Depot"]

seed = os.path.join(WORK, "large.jsonl")
packages = 80
with open(seed, "w") as f:
    f.write(json.dumps({"recipient": {"id": "big", "display_name": "Ada Lovelace",
                                      "short_code": "AL-1815",
                                      "quality_flags": ["verified_address"]}}) + "\n")
    for p in range(packages):
        f.write(json.dumps({"package": {"id": f"pkg-{p:04}", "recipient_id": "big",
                                        "shipping_status": rng.choice(STATUSES),
                                        "note": f"Leave at door {rng.randint(1, 40)}"}}) + "\n")
    catalog = [f"{rng.choice(ADJECTIVES)} {rng.choice(NOUNS)}, SKU {rng.randint(10000, 99999)}"
               f"-{rng.choice('ABCDEFGH')}" for _ in range(1000)]
    for i in range(ITEMS):
        name = rng.choice(catalog)
        f.write(json.dumps({"item": {"id": f"item-{i:05}", "package_id": f"pkg-{i % packages:04}",
                                     "name": name, "active": True}}) + "\n")

server = Server(BINARY, WORK, "compress", "--store", "memory", "--seed", seed, "--gzip-level",
                GZIP_LEVEL)
url = f"http://127.0.0.1:{server.port}/recipients/big/snapshot"


def fetch(coding):
    headers = [] if coding == "identity" else ["-H", f"Accept-Encoding: {coding}"]
    started = time.monotonic()
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", *headers, url],
                         capture_output=True, text=True, check=True)
    return int(out.stdout), time.monotonic() - started


figures = {}
version = 1
for coding in ("identity", "gzip", "zstd"):
    # A new revision: the first answer in this coding renders it (and
    # compresses it); the second is the cache's.
    server.call("PUT", f"/recipients/big?expected_version={version}",
                json.dumps({"display_name": f"Ada {version}"}))
    version += 1
    if coding != "identity":
        fetch("identity")  # rendered already: the first coded answer compresses only
    size, first = fetch(coding)
    _, kept = fetch(coding)
    figures[coding] = {"bytes": size, "first_ms": round(first * 1000, 1),
                       "kept_ms": round(kept * 1000, 1)}
identity = figures["identity"]["bytes"]
for coding in ("gzip", "zstd"):
    figures[coding]["smaller"] = round(identity / figures[coding]["bytes"], 1)
server.stop()
print(json.dumps({"items": ITEMS, "gzip_level": int(GZIP_LEVEL), "figures": figures}))
