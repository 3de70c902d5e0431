"""Reads a /metrics answer with prometheus_client's parser, checks the
naming conventions, and prints the families as JSON for the C++ test."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

text = open(sys.argv[1], encoding="utf-8").read()
out = {}
for fam in text_string_to_metric_families(text):
    assert fam.name.startswith("k418_"), fam.name
    assert fam.name not in out, "family twice: " + fam.name
    if fam.type == "counter":
        for s in fam.samples:
            assert s.name.endswith("_total") or s.name.endswith("_created"), s.name
    out[fam.name] = {
        "type": fam.type,
        "samples": [[s.name, s.labels, s.value] for s in fam.samples],
    }
json.dump(out, sys.stdout, allow_nan=True)
