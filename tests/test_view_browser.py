"""varnell view in a real browser: the grid, filters and their count, the cell
menu, the process tree, an event's stack, the histogram's range, bookmarks
across a restart, hostile texts, and a million rows scrolled to the end.

VARNELL_SCREENSHOT=1 python -m pytest tests/test_view_browser.py writes the
README's picture (docs/viewer.png)."""
import contextlib
import os
import shutil
from pathlib import Path

import pytest

import varnell
from varnell.cli import main
from varnell.sources.source import Source
from varnell.viewer.app import Viewer

CHROMIUM = "/usr/bin/chromium"
ROOT = Path(__file__).resolve().parent.parent
DEMO = str(ROOT / "examples" / "demo.pml")
SCREENSHOT = ROOT / "docs" / "viewer.png"


@pytest.fixture(scope="module")
def browser():
    # Under the sanitizer run the runtime is preloaded into this interpreter;
    # the browser and its driver must not inherit it.
    preload = os.environ.pop("LD_PRELOAD", None)
    if not os.path.exists(CHROMIUM):
        pytest.skip(f"no Chromium at {CHROMIUM} (tools/install-system-deps.sh installs it)")
    sync_api = pytest.importorskip("playwright.sync_api",
                                   reason="playwright is not installed (pip install varnell[test])")
    try:
        with sync_api.sync_playwright() as pw:
            b = pw.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
            yield b
            b.close()
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload


@contextlib.contextmanager
def viewed(browser, targets, width=1500, height=900, notes=False, **options):
    """A page on a viewer of ``targets`` (bookmarks kept only with ``notes``:
    the sidecar would land beside the capture); page errors and requests that
    leave the server fail the test."""
    with Source(targets, **options) as source:
        viewer = Viewer(source, notes=notes)
        viewer.start()
        page = browser.new_page(viewport={"width": width, "height": height})
        errors, outside = [], []
        page.on("pageerror", lambda e: errors.append(str(e)))
        # Refused requests (a bad filter, no token) are the tests' own business.
        page.on("console", lambda m: errors.append(m.text) if m.type == "error" and
                not m.text.startswith("Failed to load resource") else None)
        local = f"http://127.0.0.1:{viewer.port}/"

        def route(r):
            if r.request.url.startswith(local) or r.request.url.startswith("data:"):
                return r.continue_()
            outside.append(r.request.url)
            return r.abort()

        page.route("**/*", route)
        try:
            page.goto(viewer.url)
            ready(page)
            yield page, viewer
        finally:
            page.close()
            viewer.stop()
    assert errors == [] and outside == []


def ready(page, count=None):
    """Waits for the filter's count and the rows of its first page."""
    page.wait_for_selector('#count[data-state="ready"]')
    if count is not None:
        page.wait_for_function("n => document.querySelector('#count').dataset.count === n",
                               arg=str(count))
    if page.eval_on_selector("#count", "e => e.dataset.count") != "0":
        page.wait_for_selector("#grows .r:not(.wait)")
    return int(page.eval_on_selector("#count", "e => e.dataset.count"))


def show_detail(page, cell):
    """Clicks a row's cell until its event's stack shows: a click that lands
    while the grid redraws its rows (a late page, the histogram) reaches a
    row already replaced, as a person's would."""
    from playwright.sync_api import TimeoutError as PlaywrightTimeout

    for _ in range(3):
        page.click(cell)
        try:
            page.wait_for_selector("#stack", timeout=10_000)
            return
        except PlaywrightTimeout:
            continue
    raise AssertionError(f"no detail shown for {cell}")


def shown_rows(page, column):
    return page.eval_on_selector_all(f'#grows .r:not(.wait) .c[data-col="{column}"]',
                                     "cells => cells.map(c => c.textContent)")


def add_filter(page, text):
    gen = page.eval_on_selector("#count", "e => e.dataset.gen")
    page.fill("#filter", text)
    page.press("#filter", "Enter")
    page.wait_for_function("g => document.querySelector('#count').dataset.gen !== g", arg=gen)
    return ready(page)


def count_of(capsys, *args):
    capsys.readouterr()
    assert main(["count", *args]) == 0
    return int(capsys.readouterr().out)


def test_grid_filter_and_count(browser, capsys):
    with viewed(browser, DEMO) as (page, viewer):
        assert ready(page) == 600
        with varnell.open(DEMO) as cap:
            first = cap.read(range(5), ["process_name", "operation"])
        assert shown_rows(page, "event_index")[:5] == ["0", "1", "2", "3", "4"]
        assert shown_rows(page, "process_name")[:5] == [e["process_name"] for e in first]

        expression = 'operation == RegSetValue or path ~ "\\.dll$"'
        n = add_filter(page, expression)
        assert n == count_of(capsys, DEMO, "-w", expression) > 0
        assert page.inner_text("#count").startswith(f"{n:,} of 600")
        assert set(shown_rows(page, "operation")) <= {"RegSetValue", "CreateFile", "ReadFile",
                                                      "Load Image", "QueryStandardInformationFile",
                                                      "CloseFile", "WriteFile", "Thread Profiling"}
        assert page.locator(".chip").count() == 1

        # A mistake is shown under its column; the filter stays as it was.
        page.fill("#filter", "pid == 4 and prcess_name == x")
        page.press("#filter", "Enter")
        page.wait_for_selector("#filter-error:not([hidden])")
        assert page.inner_text("#filter-pointer").splitlines()[1] == " " * 13 + "^"
        assert page.eval_on_selector("#count", "e => e.dataset.count") == str(n)

        # Without the token the server answers nothing.
        response = page.goto(viewer.url.split("?")[0])
        assert response.status == 403


def test_cell_menu_includes_excludes_and_chips_switch_off(browser, capsys):
    with viewed(browser, DEMO) as (page, _):
        cell = page.locator('#grows .r[data-index="1"] .c[data-col="process_name"]')
        name = cell.inner_text()
        cell.click(button="right")
        page.click('#menu [data-action="include"]')
        page.wait_for_selector(".chip")
        inside = ready(page, count_of(capsys, DEMO, "-w", f"process_name == {name}"))
        assert set(shown_rows(page, "process_name")) == {name}

        page.click(".chip .text")          # switched off: every event again
        ready(page, 600)
        page.click(".chip button")         # and removed
        page.wait_for_function("() => document.querySelectorAll('.chip').length === 0")

        page.locator('#grows .r[data-index="1"] .c[data-col="process_name"]').click(button="right")
        page.click('#menu [data-action="exclude"]')
        assert ready(page, 600 - inside) == 600 - inside
        assert name not in shown_rows(page, "process_name")


def test_a_click_in_the_process_tree_filters(browser, capsys):
    with viewed(browser, DEMO) as (page, _):
        page.click('.proc:has-text("notepad.exe (5128)")')
        page.wait_for_selector("#proc-only")
        ready(page, count_of(capsys, DEMO, "-w", "process_index == 3"))
        assert set(shown_rows(page, "pid")) == {"5128"}
        assert page.locator("#proc-detail table.list tr").count() > 1   # its modules
        page.click("#proc-tree-btn")                  # with its descendants
        ready(page, count_of(capsys, DEMO, "-w", "process_index in (3, 4)"))
        assert set(shown_rows(page, "pid")) == {"5128", "6240"}
        assert page.locator(".chip").count() == 1     # the process chip replaced


def test_the_detail_pane_shows_the_stack(browser):
    with viewed(browser, DEMO) as (page, _):
        show_detail(page, '#grows .r[data-index="5"] .c[data-col="operation"]')
        with varnell.open(DEMO) as cap:
            want = cap.read([5], ["stack", "stacktrace"])[0]
        rows = page.eval_on_selector_all("#stack tr", "rs => rs.slice(1).map(r => "
                                         "Array.from(r.cells).map(c => c.textContent))")
        assert rows == [[str(k), loc, hex(a)] for k, (loc, a) in
                        enumerate(zip(want["stack"], want["stacktrace"]))]
        assert "Thread Profiling" in page.inner_text("#detail")
        assert "notepad.exe C:\\Users\\ana\\notes.txt" in page.inner_text("#detail")


def test_dragging_over_the_histogram_sets_the_time_range(browser, capsys):
    with viewed(browser, DEMO) as (page, _):
        page.wait_for_function("() => document.querySelector('#hist-first').textContent !== ''")
        box = page.locator("#histogram").bounding_box()
        y = box["y"] + box["height"] / 2
        page.mouse.move(box["x"] + box["width"] * 0.25, y)
        page.mouse.down()
        page.mouse.move(box["x"] + box["width"] * 0.4, y, steps=5)
        page.mouse.up()
        page.wait_for_selector(".chip")
        chip = page.get_attribute(".chip", "title").splitlines()[0]
        assert chip.startswith('timestamp >= "2024-03-05T14:00:00.') and " and timestamp < " in chip
        n = ready(page, count_of(capsys, DEMO, "-w", chip))
        assert 0 < n < 600
        low, high = chip.split('"')[1], chip.split('"')[3]
        times = shown_rows(page, "timestamp")
        assert low <= min(times) and max(times) < high


def test_a_click_survives_the_rows_being_drawn_again_under_it(browser):
    # A page arriving between press and release draws the rows anew: the
    # click still selects the row pressed.
    with viewed(browser, DEMO) as (page, _):
        ready(page)
        box = page.locator('#grows .r[data-index="5"] .c[data-col="operation"]').bounding_box()
        page.mouse.move(box["x"] + 5, box["y"] + box["height"] / 2)
        page.mouse.down()
        page.evaluate("document.getElementById('gbody').dispatchEvent(new Event('scroll'))")
        page.mouse.up()
        page.wait_for_selector("#stack", timeout=10_000)
        assert page.inner_text("#detail").startswith("Event 5")


def test_a_bookmark_and_its_note_survive_a_restart(browser, tmp_path):
    path = tmp_path / "b.pml"
    shutil.copy(DEMO, path)
    with viewed(browser, str(path), notes=True) as (page, _):
        page.click('#grows .r[data-index="3"] .c.star')
        page.wait_for_selector('#grows .r[data-index="3"] .c.star:not(.none)')
        page.click('#grows .r[data-index="3"] .c[data-col="path"]')
        page.wait_for_selector("#note")
        page.fill("#note", "dropped <b>here</b>")
        page.click("#note-save")
        page.wait_for_function("() => document.querySelector('#bookmark-list').textContent.includes('dropped')")
    assert (tmp_path / "b.pml.varnell.json").is_file()
    with viewed(browser, str(path), notes=True) as (page, _):
        assert page.locator('#grows .r[data-index="3"] .c.star:not(.none)').count() == 1
        assert page.locator("#grows .c.star:not(.none)").count() == 1
        page.click('button[data-tab="bookmarks"]')
        assert page.inner_text("#bookmark-list .note") == "dropped <b>here</b>"


HOSTILE = ['<script>window.__owned = 1</script>', '<img src=x onerror="window.__owned = 2">',
           '"><svg onload="window.__owned = 3">', "\x1b[31mred\x1b[0m\x07 line\nbreak",
           "javascript:window.__owned=4", "{{token}} ${alert(5)}"]


def hostile_capture():
    from varnell.testing import Capture, Event, Module, Process, filetime, fs_details, reg_details, \
        REG_SET_VALUE

    t0 = filetime(2024, 3, 5, 14)
    procs = [Process(i + 1, pid=100 + i, parent_process_index=i, process_name=text,
                     image_path="C:\\" + text, command_line=text, user=text, integrity=text,
                     company=text, modules=[Module(0x10000, 0x1000, text, text, text, text)])
             for i, text in enumerate(HOSTILE)]
    events = []
    for i, text in enumerate(HOSTILE):
        events.append(Event(process_index=i + 1, tid=1, event_class=3, operation=20, timestamp=t0 + i,
                            details=fs_details("C:\\" + text), stacktrace=[0x10010]))
        events.append(Event(process_index=i + 1, tid=1, event_class=2, operation=REG_SET_VALUE,
                            timestamp=t0 + i, details=reg_details(REG_SET_VALUE, "HKCU\\" + text)))
    return Capture(computer_name=HOSTILE[1], processes=procs, events=events)


def test_hostile_texts_are_shown_as_text(browser, tmp_path):
    path = str(hostile_capture().write(tmp_path / "h.pml"))
    with viewed(browser, path) as (page, _):
        show_detail(page, '#grows .r[data-index="2"] .c[data-col="path"]')
        page.click('.proc >> nth=1')
        page.wait_for_selector("#proc-detail table.list")
        page.click('button[data-tab="summaries"]')
        page.select_option("#summary-kind", "registry")
        page.click("#summary-run")
        page.wait_for_selector("#summary tr.click")
        page.locator('#grows .r:not(.wait) .c[data-col="path"]').first.click(button="right")
        page.wait_for_selector("#menu:not([hidden])")
        body = page.eval_on_selector("body", "b => b.textContent")
        assert HOSTILE[0] in body and HOSTILE[2] in body and '<img src=x onerror="window.__owned = 2">' in body
        assert page.evaluate("() => window.__owned") is None
        # No element but the page's own: no img, svg or extra script.
        assert page.locator("img, svg, iframe, object").count() == 0
        assert page.locator("script").count() == 1


def million_capture(path, n=1_000_000):
    """A capture of n thread-creation events, built as records in one go."""
    import numpy as np

    from varnell.testing import Capture, Process, filetime

    record = np.dtype([("process_index", "<u4"), ("tid", "<u4"), ("event_class", "<u4"),
                       ("operation", "<u2"), ("pad", "V6"), ("duration", "<u8"),
                       ("timestamp", "<u8"), ("result", "<u4"), ("depth", "<u2"), ("pad2", "V2"),
                       ("details_size", "<u4"), ("extra_offset", "<u4"), ("details", "<u4")])
    rows = np.zeros(n, record)
    rows["process_index"] = 1
    rows["tid"] = 1000 + np.arange(n) % 7
    rows["event_class"] = 1
    rows["operation"] = 3          # Thread Create, whose detail is the thread id
    rows["timestamp"] = filetime(2024, 3, 5, 14) + np.arange(n, dtype=np.uint64) * 1000
    rows["details_size"] = 4
    rows["details"] = rows["tid"]
    offsets = np.arange(n, dtype=np.int64) * record.itemsize
    cap = Capture(processes=[Process(1, pid=4, process_name="System")],
                  records=(rows.tobytes(), offsets))
    return cap.write(path)


def test_scrolling_to_the_last_of_a_million_events(browser, tmp_path):
    path = str(million_capture(tmp_path / "m.pml"))
    with viewed(browser, path) as (page, _):
        assert ready(page) == 1_000_000
        height = page.eval_on_selector("#gspacer", "e => e.offsetHeight")
        assert height <= 8_000_000          # scaled: no browser draws 22 million pixels
        page.eval_on_selector("#gbody", "e => { e.scrollTop = e.scrollHeight; }")
        page.wait_for_selector('#grows .r[data-index="999999"]:not(.wait)')
        last = page.locator("#grows .r:not(.wait)").last
        assert last.get_attribute("data-index") == "999999"
        assert last.is_visible()
        assert "1,000,000 of 1,000,000" in page.inner_text("#gridinfo")
        # And back up by keys, a page at a time.
        page.click('#grows .r[data-index="999999"] .c[data-col="timestamp"]')
        page.keyboard.press("PageUp")
        page.wait_for_function("() => Number(document.querySelector('#grid').dataset.first) < 999990")


def test_screenshot_of_the_demo_in_the_viewer(browser, tmp_path, monkeypatch):
    """The picture in the README, written to docs/ only with VARNELL_SCREENSHOT
    set, so that a test run leaves the tree clean."""
    shot = SCREENSHOT if os.environ.get("VARNELL_SCREENSHOT") else tmp_path / "viewer.png"
    monkeypatch.chdir(ROOT)
    with viewed(browser, "examples/demo.pml", width=1440, height=860) as (page, _):
        page.wait_for_function("() => document.querySelector('#hist-first').textContent !== ''")
        page.click('.proc:has-text("notepad.exe (5128)")')
        page.wait_for_selector("#proc-only")
        ready(page)
        show_detail(page, "#grows .r:not(.wait) >> nth=4")
        page.wait_for_timeout(300)
        page.screenshot(path=str(shot))
    assert shot.stat().st_size > 20_000
