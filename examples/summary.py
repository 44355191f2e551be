"""Print what a capture holds: system details, processes and its first events.

    python examples/summary.py examples/demo.pml
"""
import sys

import varnell

with varnell.open(sys.argv[1] if len(sys.argv) > 1 else "examples/demo.pml") as cap:
    for key, value in sorted(cap.system.items()):
        print(f"{key:20} {value}")
    print(f"{'Events':20} {len(cap)}")
    for proc in cap.processes:
        print(f"  [{proc.process_index:>3}] pid {proc.pid:>6}  {proc.process_name:14} {proc.command_line}")
    for ev in cap.events(fields="timestamp,process_name,pid,operation,path,result", limit=15):
        print(f"{ev['timestamp'][11:]}  {ev['process_name']:12} {ev['pid']:>5}  {ev['operation']:28} "
              f"{ev['path'][:48]:48} {ev['result']}")
