"""Print what a capture holds: system details, event count and processes.

    python examples/summary.py examples/demo.pml
"""
import sys

from varnell import VarnellReaderCore

reader = VarnellReaderCore(sys.argv[1] if len(sys.argv) > 1 else "examples/demo.pml")
for key, value in sorted(reader.system_details().items()):
    print(f"{key:20} {value}")
print(f"{'Events':20} {reader.event_count}")
for proc in reader.processes(0):
    print(f"  [{proc['process_index']:>3}] pid {proc['pid']:>6}  {proc['process_name']:14} {proc['command_line']}")
reader.close()
