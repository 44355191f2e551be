"""close() while other threads keep scanning: a pending close lets no new
scan start, so it waits for the scans already running and no more."""
import threading

from varnell import VarnellReaderCore
from varnell.testing import Capture, Event, Process, filetime, fs_details

T0 = filetime(2024, 1, 15, 10, 30)


def test_close_is_not_held_up_by_threads_scanning_back_to_back(tmp_path):
    path = tmp_path / "big.pml"
    Capture(processes=[Process(1, pid=4)],
            events=[Event(process_index=1, tid=i % 7, timestamp=T0 + i, event_class=3, operation=20,
                          details=fs_details(f"C:\\dir\\file{i % 1000}.txt")) for i in range(150_000)]
            ).write(path)
    reader = VarnellReaderCore(str(path))
    tree = ["path", "regex", "(f|g)+ile9"]
    expected = reader.filter_events(tree, 0, 1)
    closing, closed, stop = threading.Event(), threading.Event(), threading.Event()
    open_answers_after_close_began = []
    answers_after_close = []

    def scan_back_to_back():
        while not stop.is_set():
            began_after_close = closed.is_set()
            result = reader.filter_events(tree, 0, 1)
            assert result in (expected, [])  # whole, or the closed answer; never partial
            if began_after_close:
                answers_after_close.append(result)
            elif closing.is_set() and result:
                open_answers_after_close_began.append(result)

    threads = [threading.Thread(target=scan_back_to_back) for _ in range(2)]
    for t in threads:
        t.start()
    for _ in range(3):  # let both threads settle into scanning
        reader.filter_events(tree, 0, 1)
    closing.set()
    reader.close()
    closed.set()
    while len(answers_after_close) < 4:
        pass
    stop.set()
    for t in threads:
        t.join()
    # Only the scans running when close() was asked for finished on the open
    # reader: one per thread (two, if one slipped in between the flag above
    # and close() itself). Every later scan answered as closed.
    assert len(open_answers_after_close_began) <= 4
    assert not any(answers_after_close)
    assert reader.event_count == 0
