#!/usr/bin/env python3
"""Parses the Prometheus text format on standard input with prometheus_client's own parser and
prints each family's type and each sample on a line of its own:
  # TYPE <family> <type>
  <sample name>{<label>="<value>",...} <value>     (labels sorted by name)
A text the parser refuses ends with status 1 and its error on standard error."""
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        print(f"# TYPE {family.name} {family.type}")
        for s in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(s.labels.items()))
            print(f"{s.name}{{{labels}}} {s.value!r}")
except Exception as e:  # the parser's errors are of several types
    print(f"metrics_parse: {e}", file=sys.stderr)
    sys.exit(1)
