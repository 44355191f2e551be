"""Print what a capture holds: system details, processes and its first events.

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
COLUMNS = ["timestamp", "process_name", "pid", "operation", "path", "result"]
for ev in reader.read_events_batch(list(range(min(15, reader.event_count))), COLUMNS, 0):
    print(f"{ev['timestamp'][11:]}  {ev['process_name']:12} {ev['pid']:>5}  {ev['operation']:28} "
          f"{ev['path'][:48]:48} {ev['result']}")
reader.close()
