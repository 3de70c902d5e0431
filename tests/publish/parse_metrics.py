"""Reads a /metrics answer with prometheus_client's parser (with
--openmetrics, its stricter OpenMetrics parser), checks the naming
conventions, and prints the families as JSON for the C++ test."""
import json
import sys

from prometheus_client.openmetrics.parser import (
    text_string_to_metric_families as openmetrics_families,
)
from prometheus_client.parser import text_string_to_metric_families

text = open(sys.argv[1], encoding="utf-8").read()
openmetrics = "--openmetrics" in sys.argv[2:]
parse = openmetrics_families if openmetrics else text_string_to_metric_families
out = {}
for fam in parse(text):
    assert fam.name.startswith("k418_") or fam.name.startswith("process_"), fam.name
    assert fam.name not in out, "family twice: " + fam.name
    if fam.type == "counter":
        for s in fam.samples:
            assert s.name.endswith("_total") or s.name.endswith("_created"), s.name
    for s in fam.samples:
        assert s.value == s.value, "NaN sample: " + s.name
    out[fam.name] = {
        "type": fam.type,
        "samples": [[s.name, s.labels, s.value] for s in fam.samples],
    }
json.dump(out, sys.stdout, allow_nan=True)
