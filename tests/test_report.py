"""The triage report: its content, and the page in a real browser."""
import os
from pathlib import Path

import pytest

import varnell
from varnell.cli import main
from triage_capture import capture

CHROMIUM = "/usr/bin/chromium"
SCREENSHOT = Path(__file__).resolve().parent.parent / "docs" / "report.png"


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    folder = tmp_path_factory.mktemp("report")
    path = capture().write(folder / "triage.pml")
    out = folder / "triage.html"
    assert main(["report", str(path), "-o", str(out)]) == 0
    return out


def test_report_holds_each_section(report):
    html = report.read_text(encoding="utf-8")
    for text in ("Process tree", "Activity over time",
                 "app.exe --serve", "CORP\\ana · High", "C:\\data\\a.txt", "HKCU\\Software\\X",
                 "10.0.0.1:5000", "The 2 most active of 2"):
        assert text in html, text
    # Self-contained: no script or style is fetched.
    assert "<script src" not in html and "<link" not in html
    assert len(html) < 2_000_000


def test_texts_from_the_capture_are_escaped(tmp_path):
    cap = capture()
    cap.processes[1].command_line = "<script>alert(1)</script>"
    path = cap.write(tmp_path / "x.pml")
    with varnell.open(path) as c:
        html = Path(c.report(tmp_path / "x.html")).read_text(encoding="utf-8")
    assert "<script>alert(1)" not in html and "&lt;script&gt;alert(1)" in html


def test_report_of_an_empty_capture(tmp_path):
    from varnell.testing import Capture

    with varnell.open(Capture().write(tmp_path / "empty.pml")) as cap:
        html = Path(cap.report(tmp_path / "empty.html")).read_text(encoding="utf-8")
    assert "No event has a time to chart" in html and "None in this capture" in html


def test_missing_rules_are_a_clear_error(capsys, tmp_path):
    path = capture().write(tmp_path / "t.pml")
    assert main(["report", str(path), "-o", str(tmp_path / "r.html"), "--rules", "x.yml"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "x.yml: no such rule file or directory" in err
    assert not (tmp_path / "r.html").exists()


def test_activity_is_bucketed_whatever_the_span():
    import pyarrow as pa

    from varnell.analysis.report import _BUCKETS, _buckets

    day = 86_400 * 10**9
    times = [0, 1, day // 3, 3 * day, 3 * day + 1]
    events = pa.table({"timestamp": pa.array(times, pa.timestamp("ns", tz="UTC")),
                       "event_class": ["Registry", "Network", "Registry", "Registry", "Network"]})
    starts, series, width = _buckets(events, "event_class")
    assert len(starts) <= _BUCKETS + 1 and starts[0] <= 0 and starts[-1] + width > 3 * day + 1
    assert sum(series["Registry"]) == 3 and sum(series["Network"]) == 2
    assert series["Registry"][0] == 1 and series["Registry"][-1] == 1


def test_damaged_events_and_hunt_matches(tmp_path, monkeypatch):
    import pyarrow as pa

    built = capture()
    built.build()
    entries = list(built.layout.event_offsets)
    entries[7], entries[9] = 0x123456789, 0x223456789  # past the end of the file
    built.offset_entries = entries
    path = built.write(tmp_path / "t.pml")

    class Hunt:
        matches = pa.table({"rule": ["Run key written"], "event_index": [4]})

    monkeypatch.setattr(varnell.analysis.hunting, "hunt", lambda rules, target: Hunt())
    with varnell.open(path) as cap, pytest.warns(varnell.DamagedEventWarning):
        html = Path(cap.report(tmp_path / "r.html", rules="rules.yml")).read_text(encoding="utf-8")
    assert "2 events could not be read" in html and "0x123456789" in html
    assert "Hunt matches" in html and "Run key written" in html


def _open_offline(browser, report, errors, requests):
    """A page showing the report with every request but for files refused."""
    page = browser.new_page(viewport={"width": 1280, "height": 900})
    page.on("console", lambda m: errors.append(m.text) if m.type == "error" else None)
    page.on("pageerror", lambda e: errors.append(str(e)))

    def block(route):
        if not route.request.url.startswith("file:"):
            requests.append(route.request.url)
            return route.abort()
        return route.continue_()

    page.route("**/*", block)
    page.goto(report.as_uri())
    page.wait_for_function("window.Bokeh && Bokeh.documents.length > 0")
    return page


def _browser(monkeypatch):
    # Under the sanitizer run the runtime is preloaded into this interpreter;
    # the browser and its driver must not inherit it.
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    if not os.path.exists(CHROMIUM):
        pytest.skip(f"no Chromium at {CHROMIUM} (tools/install-system-deps.sh installs it)")
    sync_api = pytest.importorskip("playwright.sync_api",
                                   reason="playwright is not installed (pip install varnell[test])")
    return sync_api


def test_report_in_a_browser_offline(report, monkeypatch):
    sync_api = _browser(monkeypatch)
    errors, requests = [], []
    with sync_api.sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        try:
            page = _open_offline(browser, report, errors, requests)

            # The tree: app.exe's children are hidden until it is opened.
            child = page.locator('.leaf[data-pid="200"]')
            assert not child.is_visible()
            page.locator('details[data-pid="100"] > summary').click()
            assert child.is_visible() and "tool.exe /q" in child.inner_text()

            # One line per event class present, one per busy process.
            series = page.evaluate("""() => {
                const doc = Bokeh.documents[0];
                const lines = name => doc.get_model_by_name(name).renderers.length;
                return [lines("activity-by-class"), lines("activity-by-process")];
            }""")
            assert series == [5, 3]
            assert page.locator(".bk-Figure, .bk-figure, div[data-root-id]").count() >= 2

            # Sorting a summary table by a heading.
            table = page.locator("#summary-files + p + div table")
            table.locator("th", has_text="bytes written").click()
            assert table.locator("tbody tr").first.locator("td").first.inner_text() == "C:\\data\\a.txt"
            table.locator("th", has_text="bytes written").click()
            assert table.locator("tbody tr").first.locator("td").first.inner_text() == "C:\\data\\b.txt"

        finally:
            browser.close()
    assert errors == [] and requests == []


def test_screenshot_of_the_demo_report(tmp_path, monkeypatch):
    """The picture in the README: the demo capture's report. It is written to
    docs/ only when VARNELL_SCREENSHOT is set, so that a test run leaves the
    tree clean: VARNELL_SCREENSHOT=1 python -m pytest tests/test_report.py"""
    sync_api = _browser(monkeypatch)
    monkeypatch.chdir(SCREENSHOT.parent.parent)
    with varnell.open("examples/demo.pml") as cap:
        report = Path(cap.report(tmp_path / "demo.html")).resolve()
    shot = SCREENSHOT if os.environ.get("VARNELL_SCREENSHOT") else tmp_path / "report.png"
    errors, requests = [], []
    with sync_api.sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        try:
            page = _open_offline(browser, report, errors, requests)
            page.set_viewport_size({"width": 1280, "height": 1400})
            page.wait_for_timeout(500)  # let the charts settle
            page.screenshot(path=str(shot))
        finally:
            browser.close()
    assert errors == [] and requests == []
    assert shot.stat().st_size > 10_000
