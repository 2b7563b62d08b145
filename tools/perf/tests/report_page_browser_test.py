#!/usr/bin/env python3
"""Opens report pages of qxdk-perf in headless Chromium and checks what they show.

The pages: the sample model compiled for doraq (with its debug records) and for velna2 and
estimated by qxdk-perf, and a summary with segments, intervals, 24 layers (one named like markup
and script) and inputs written by the test program tools_perf_layer_report through the summary
builder and the report writer. For each page the rendered document must show the summary's values in its
headline, charts and tables, log no script error, open no dialog and load nothing but itself. The
layer table must open slowest first with the layers that take half of the latency marked, say what
bounds each layer, sort by each header clicked, and come after the block that says where the time
goes; the timeline must draw each layer's loading/storing and computing apart. A screenshot of
every page is kept in the output folder.

Usage: report_page_browser_test.py BUILD_DIR OUTPUT_DIR. Chromium is QXDK_CHROMIUM, else
"chromium" or "chromium-browser" on PATH. With QXDK_REPORT_PAGE_SCREENSHOT set to a file name, the
page of the 24 layers is also shot down to its input table into that file (`make
report-page-screenshot` writes docs/perf_report_page.png so).
"""
import base64
import json
import math
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
HOSTILE = "</script><img src=x onerror=alert(1)>"

# Reads the rendered page: texts of the headline, the charts' geometry as laid out, the tables.
PROBE = r"""
(function () {
  function texts(root, selector) {
    return Array.prototype.map.call(root.querySelectorAll(selector), function (e) { return e.textContent; });
  }
  function tableRows(table) {
    if (!table) return null;
    return Array.prototype.map.call(table.querySelectorAll("tr"), function (tr) {
      return Array.prototype.map.call(tr.children, function (c) { return c.textContent; });
    });
  }
  function frame(svg) {
    if (!svg) return null;
    var out = {};
    ["top", "bottom", "left", "right", "y-max", "x-max", "interval-count"].forEach(function (k) {
      var v = svg.getAttribute("data-" + k);
      out[k] = v === null ? null : Number(v);
    });
    return out;
  }
  function box(e) { var b = e.getBBox(); return { x: b.x, y: b.y, width: b.width, height: b.height }; }
  function chart(id) {
    var figure = document.getElementById(id);
    var svg = figure.querySelector("svg");
    return {
      caption: figure.querySelector("figcaption").textContent,
      notes: texts(figure, ".note"),
      frame: frame(svg),
      bars: svg ? Array.prototype.map.call(svg.querySelectorAll("rect.bar"), box) : [],
      series: svg ? Array.prototype.map.call(svg.querySelectorAll("polyline.series"), function (p) {
        var points = [];
        for (var i = 0; i < p.points.numberOfItems; ++i) {
          var q = p.points.getItem(i);
          points.push([q.x, q.y]);
        }
        return { key: p.getAttribute("data-key"), points: points };
      }) : [],
      legend: texts(figure, ".legend span")
    };
  }
  function layerTable() {
    var table = document.querySelector("#layers table");
    if (!table) return null;
    return {
      header: Array.prototype.map.call(table.querySelectorAll("th"), function (th) {
        return { text: th.textContent, sort: th.getAttribute("aria-sort") };
      }),
      rows: Array.prototype.map.call(table.querySelectorAll("tbody tr"), function (tr) {
        return { cells: Array.prototype.map.call(tr.children, function (c) { return c.textContent; }),
                 marked: tr.getAttribute("data-half") === "1",
                 background: getComputedStyle(tr.children[0]).backgroundColor };
      })
    };
  }
  var goes = document.getElementById("time-goes");
  var timeline = document.querySelector("#timeline svg");
  var headline = document.getElementById("headline").getBoundingClientRect();
  var charts = document.querySelector(".charts").getBoundingClientRect();
  return {
    title: document.title,
    heading: document.getElementById("title").textContent,
    errors: window.qxdkErrors,
    errorBoxShown: !document.getElementById("errors").hidden,
    images: document.querySelectorAll("img").length,
    scripts: document.scripts.length,
    headlineAboveCharts: headline.bottom <= charts.top,
    headlineNotes: Array.prototype.map.call(document.querySelectorAll("#headline .note"), function (n) {
      return { key: n.getAttribute("data-key"), text: n.textContent };
    }),
    headline: Array.prototype.map.call(document.querySelectorAll("#headline .card"), function (c) {
      var sub = c.querySelector(".sub");
      return { key: c.getAttribute("data-key"), label: c.querySelector(".label").textContent,
               value: c.querySelector(".value").textContent, sub: sub ? sub.textContent : null };
    }),
    segments: chart("segment-chart"),
    bandwidth: chart("bandwidth-chart"),
    utilization: chart("utilization-chart"),
    layers: tableRows(document.querySelector("#layers table")),
    layerTable: layerTable(),
    timeGoes: goes ? {
      aboveTable: goes.getBoundingClientRect().bottom <= document.querySelector("#layers table").getBoundingClientRect().top,
      shares: Array.prototype.map.call(goes.querySelectorAll("li.share"), function (li) {
        return { bound: li.getAttribute("data-bound"), text: li.textContent };
      }),
      slowest: texts(goes, ".slow-layer"),
      half: texts(goes, ".half-note")
    } : null,
    shotHeight: Math.ceil(document.getElementById("inputs").previousElementSibling.getBoundingClientRect().top +
                          window.scrollY),
    layerNotes: texts(document, "#layers .note"),
    timeline: timeline ? {
      frame: frame(timeline),
      bars: Array.prototype.map.call(timeline.querySelectorAll("rect.timeline-bar"), function (r) {
        var b = box(r);
        b.title = r.querySelector("title").textContent;
        return b;
      }),
      lanes: Array.prototype.map.call(timeline.querySelectorAll("rect.timeline-computing, rect.timeline-load-store"),
                                      function (r) {
        var b = box(r);
        b.kind = r.getAttribute("class");
        b.title = r.querySelector("title").textContent;
        return b;
      }),
      labels: Array.prototype.map.call(timeline.querySelectorAll("text.timeline-label"), function (t) {
        return { shown: t.firstChild.textContent, full: t.querySelector("title").textContent };
      })
    } : null,
    inputs: tableRows(document.querySelector("#inputs table")),
    values: tableRows(document.querySelector("#values > table")),
    lists: Array.prototype.map.call(document.querySelectorAll("#values details.list"), function (d) {
      return { key: d.getAttribute("data-key"), summary: d.querySelector("summary").textContent,
               rows: tableRows(d.querySelector("table")) };
    })
  };
})()
"""


# Clicks the layer table's headers one after the other and reads the table after each click.
CLICKS = r"""
(function (columns) {
  return columns.map(function (name) {
    var th = document.querySelector('#layers th[data-column="' + name + '"]');
    if (!th) return null;
    th.querySelector("button").click();
    var table = document.querySelector("#layers table");
    return {
      sort: Array.prototype.map.call(table.querySelectorAll("th"), function (h) { return h.getAttribute("aria-sort"); }),
      rows: Array.prototype.map.call(table.querySelectorAll("tbody tr"), function (tr) {
        return { cells: Array.prototype.map.call(tr.children, function (c) { return c.textContent; }),
                 marked: tr.getAttribute("data-half") === "1" };
      })
    };
  });
})(%s)
"""
SORT_CLICKS = ["layer", "time", "time", "ops", "active period of time", "bound by"]

# The summary of tools_perf_layer_report: its costs in microseconds, the layers that take half of
# its latency, and what DDR and computing units bound.
FIXTURE_HALF = ["conv1", "res5a_branch2b", "fc", "res4a_branch2b", "res3a_branch2b", "res2a_branch2b"]
FIXTURE_DDR_US, FIXTURE_DDR_LAYERS = 378, 13
FIXTURE_COMPUTING_US, FIXTURE_COMPUTING_LAYERS = 467.67, 11


class Failure(Exception):
    pass


class Browser:
    """Headless Chromium driven over its DevTools pipe (file descriptors 3 and 4 of the child)."""

    def __init__(self, program, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        args = [program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]
        # The sandbox needs an unprivileged user; root runs without it.
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def pipes():
            a, b = os.dup(to_child_r), os.dup(from_child_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                        preexec_fn=pipes, pass_fds=(3, 4))
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def _read(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("Chromium did not answer in time")
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 1 << 20)
                if not chunk:
                    self.log.seek(0)
                    raise Failure("Chromium closed its pipe:\n" + self.log.read().decode("utf-8", "replace")[-3000:])
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure("%s failed: %s" % (method, reply["error"]))
                return reply.get("result", {})
            self._event(reply)

    def _event(self, event):
        self.events.append(event)
        if event.get("method") == "Page.javascriptDialogOpening":
            # A dialog would hold the page; it is closed and reported.
            self.next_id += 1
            os.write(self.to_child, json.dumps({"id": self.next_id, "method": "Page.handleJavaScriptDialog",
                                                "params": {"accept": False},
                                                "sessionId": event["sessionId"]}).encode() + b"\0")

    def wait_event(self, method, session, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event.get("method") == method and event.get("sessionId") == session:
                    return event
            self._event(self._read(deadline))

    def open(self, path, screenshot, clicks=None, top_shot=None):
        """The probe's result for the page at `path` and the page's events; a screenshot to `screenshot`,
        and of the page down to its inputs to `top_shot` when given; then the tables after the `clicks`."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Runtime", "Page", "Network", "Log"):
            self.call(domain + ".enable", session=session)
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session)
        first = len(self.events)
        url = "file://" + os.path.abspath(path)
        self.call("Page.navigate", {"url": url}, session)
        self.wait_event("Page.loadEventFired", session)
        result = self.call("Runtime.evaluate", {"expression": PROBE, "returnByValue": True}, session)
        if "exceptionDetails" in result:
            raise Failure("the probe failed on %s: %s" % (path, result["exceptionDetails"]))
        height = math.ceil(self.call("Page.getLayoutMetrics", session=session)["cssContentSize"]["height"])
        shot = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True,
                                                    "clip": {"x": 0, "y": 0, "width": 1280, "height": height,
                                                             "scale": 1}}, session)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        probe = result["result"]["value"]
        if top_shot:
            shot = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True,
                                                        "clip": {"x": 0, "y": 0, "width": 1280,
                                                                 "height": probe["shotHeight"], "scale": 1}}, session)
            with open(top_shot, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
        if clicks:
            result = self.call("Runtime.evaluate", {"expression": CLICKS % json.dumps(clicks), "returnByValue": True},
                               session)
            if "exceptionDetails" in result:
                raise Failure("the clicks failed on %s: %s" % (path, result["exceptionDetails"]))
            probe["clicks"] = result["result"]["value"]
        events = [e for e in self.events[first:] if e.get("sessionId") == session]
        self.call("Target.closeTarget", {"targetId": target})
        return probe, events, url

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except Failure:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def find_chromium():
    named = os.environ.get("QXDK_CHROMIUM")
    for name in ([named] if named else ["chromium", "chromium-browser"]):
        path = shutil.which(name)
        if path:
            return path
    return None


def run(args, what):
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=SOURCE_DIR)
    if done.returncode != 0:
        raise Failure("%s failed with status %d:\n%s" % (what, done.returncode, done.stdout))
    return done.stdout


def js_number(v):
    """The text JavaScript's String() gives a JSON number."""
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise Failure("not a number: %r" % (v,))
    if isinstance(v, float) and v.is_integer() and abs(v) < 1e21:
        return str(int(v))
    return repr(v)


def shown(v):
    if v is None:
        return "null"
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return js_number(v)
    if isinstance(v, (list, dict)):
        return json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    return str(v)


class Checker:
    def __init__(self, page):
        self.page = page
        self.faults = []

    def expect(self, condition, what):
        if not condition:
            self.faults.append("%s: %s" % (self.page, what))
        return condition

    def equal(self, got, want, what):
        return self.expect(got == want, "%s: got %r, want %r" % (what, got, want))

    def near(self, got, want, tolerance, what):
        return self.expect(abs(got - want) <= tolerance, "%s: got %r, want %r (within %g)" % (what, got, want, tolerance))


def cost_key(cell):
    """A cost cell ("0", "<1 us", "N us" and " (P% of model)") as (microseconds, share) to compare."""
    if cell == "0":
        return (0, 0.0)
    if cell == "<1 us":
        return (0.25, 0.0)
    us, _, rest = cell.partition(" us")
    share = float(rest.strip(" ()").split("%")[0]) if rest else 0.0
    return (int(us), share)


def cost_us(cell):
    return cost_key(cell)[0]


def period_start(cell):
    return int(cell.split(" ~ ")[0])


def check_layer_table(check, probe, details):
    """The table holds the summary's rows with their time and bound, opens slowest first with the
    slowest that take half of the latency marked, sorts by the header clicked, and the block above it
    names the slowest."""
    table = probe["layerTable"]
    header = details[0] + ["time", "bound by"]
    check.equal([h["text"] for h in table["header"]], header, "layer table header")
    check.equal([h["sort"] for h in table["header"]], [None] * 7 + ["descending", None], "the table opens by time")
    rows = [r["cells"] for r in table["rows"]]
    check.equal(sorted(r[:7] for r in rows), sorted(details[1:]), "the summary's layer rows")
    for r in rows:
        ddr = cost_key(r[5]) > cost_key(r[4])
        check.equal(r[7:], [r[5] if ddr else r[4], "DDR" if ddr else "computing units"], r[0] + " time and bound")
    times = [cost_key(r[7]) for r in rows]
    check.expect(times == sorted(times, reverse=True), "rows slowest first: %r" % [r[0] for r in rows])
    marks = [r["marked"] for r in table["rows"]]
    count = marks.count(True)
    check.expect(count >= 1 and marks == [True] * count + [False] * (len(marks) - count),
                 "the marked rows are the slowest: %r" % marks)
    if count < len(marks):
        check.expect(table["rows"][0]["background"] != table["rows"][-1]["background"], "marked rows are shown apart")

    goes = probe["timeGoes"]
    if check.expect(goes is not None, "where the time goes"):
        check.expect(goes["aboveTable"], "where the time goes comes before the table")
        check.equal(goes["slowest"], [r[0] for r in rows[:3]], "the slowest layers")
        check.equal([s["bound"] for s in goes["shares"]], ["DDR", "computing units"], "the shares")
        if count == len(rows):
            want = "the one layer" if count == 1 else "all %d layers" % count
        elif count == 1:
            want = "the slowest of %d layers" % len(rows)
        else:
            want = "the %d slowest of %d layers" % (count, len(rows))
        check.expect(len(goes["half"]) == 1 and want in goes["half"][0], "the marks are named: %r" % goes["half"])

    names = [r[0] for r in rows]
    marked = sorted(n for n, m in zip(names, marks) if m)
    wants = {"layer": ("ascending", lambda r: r[0]), "ops": ("descending", lambda r: -int(r[1].replace(",", ""))),
             "active period of time": ("ascending", lambda r: period_start(r[6])), "bound by": ("ascending", lambda r: r[8])}
    clicked = {}
    for name, state in zip(SORT_CLICKS, probe.get("clicks") or []):
        if not check.expect(state is not None, "a header " + name):
            continue
        rows_now = [r["cells"] for r in state["rows"]]
        check.equal(sorted(rows_now), sorted(rows), "rows after a click on " + name)
        check.equal(sorted(r["cells"][0] for r in state["rows"] if r["marked"]), marked, "marks after a click on " + name)
        times_now = [cost_key(r[7]) for r in rows_now]
        if name == "time":
            order = "ascending" if clicked.get(name) else "descending"
            check.equal(times_now, sorted(times_now, reverse=order == "descending"), "rows by time, " + order)
            if order == "descending":
                check.equal(times_now[0], max(times_now), "after a click on time the first row is the slowest")
        else:
            order, key = wants[name]
            keys = [key(r) for r in rows_now]
            check.equal(keys, sorted(keys), "rows by " + name)
        check.equal(state["sort"][header.index(name)], order, "the header of " + name + " shows its order")
        check.equal([s for i, s in enumerate(state["sort"]) if i != header.index(name)], [None] * 8,
                    "one header shows an order after a click on " + name)
        clicked[name] = True
    check.equal(len(probe.get("clicks") or []), len(SORT_CLICKS), "header clicks")


def check_fixture_layers(check, probe, summary):
    """What tools_perf_layer_report's summary shows: its slowest layers, its marks and its shares."""
    table = probe["layerTable"] or {"rows": []}
    check.equal(len(table["rows"]), 24, "fixture layers")
    check.equal([r["cells"][0] for r in table["rows"] if r["marked"]], FIXTURE_HALF, "the layers of half the latency")
    check.equal([r["cells"][8] for r in table["rows"][:3]], ["computing units", "DDR", "computing units"],
                "what bounds the slowest")
    goes = probe["timeGoes"] or {"slowest": [], "shares": []}
    check.equal(goes["slowest"], FIXTURE_HALF[:3], "the three slowest")
    latency = summary["latency (us)"]
    for share, (us, layers) in zip(goes["shares"], ((FIXTURE_DDR_US, FIXTURE_DDR_LAYERS),
                                                   (FIXTURE_COMPUTING_US, FIXTURE_COMPUTING_LAYERS))):
        percent = float(share["text"].split("%")[0])
        check.near(percent, us / latency * 100, 0.3, "the share bound by " + share["bound"])
        check.expect(share["text"].endswith("(%d layers)" % layers), "layers bound by %s: %r" % (share["bound"], share["text"]))
    clicks = probe.get("clicks") or []
    firsts = [c["rows"][0]["cells"][0] if c else None for c in clicks]
    check.equal(firsts, ["</script><img src=x onerror=alert(1)>", "conv1", "softmax", "conv1", "data_quant",
                         "data_quant"], "the first rows after the clicks on " + ", ".join(SORT_CLICKS))


def check_page(check, probe, events, url, summary, page_name):
    # Script errors, dialogs and loads of the page.
    check.equal(probe["errors"], [], "script errors the page caught")
    check.expect(not probe["errorBoxShown"], "the error box is shown")
    for e in events:
        method, params = e.get("method"), e.get("params", {})
        if method == "Runtime.exceptionThrown":
            check.expect(False, "exception: %s" % params.get("exceptionDetails", {}).get("exception", {}).get(
                "description", params))
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert", "warning"):
            check.expect(False, "console %s: %s" % (params["type"], [a.get("value") for a in params.get("args", [])]))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            check.expect(False, "log error: %s" % params["entry"].get("text"))
        elif method == "Page.javascriptDialogOpening":
            check.expect(False, "a dialog opened: %s" % params.get("message"))
        elif method == "Network.requestWillBeSent":
            check.equal(params["request"]["url"], url, "a load of the page")
    check.equal(probe["images"], 0, "image elements")
    check.equal(probe["scripts"], 2, "script elements")
    check.equal(probe["title"], page_name, "page title")
    check.equal(probe["heading"], summary.get("model name", page_name), "heading")

    # The headline figures, first on the page.
    check.expect(probe["headlineAboveCharts"], "the headline figures come before the charts")
    cards = {c["key"]: c for c in probe["headline"]}
    # The bound's cards only for a summary made with the layer-IR model.
    bound_cards = ["bound (us)", "bound without feature traffic (us)", "feature traffic bytes per run"]
    check.equal([c["key"] for c in probe["headline"]],
                ["latency (us)", "FPS", "DDR bytes per frame", "DDR megabytes per second", "TNX march",
                 "TNX core number"] + (bound_cards if "bound (us)" in summary else []), "headline figures")
    for key, unit in (("latency (us)", " us"), ("FPS", ""), ("DDR bytes per frame", " bytes"),
                      ("DDR megabytes per second", " MB/s"), ("TNX march", ""), ("TNX core number", ""),
                      ("bound (us)", " us"), ("bound without feature traffic (us)", " us"),
                      ("feature traffic bytes per run", " bytes")):
        if key in cards:
            check.equal(cards[key]["value"], shown(summary[key]) + unit if key in summary else "\u2014", key)
    for key, ratio in (("bound (us)", "latency / bound"),
                       ("bound without feature traffic (us)", "latency / bound without feature traffic")):
        if key in cards:
            check.equal(cards[key]["sub"], shown(summary[ratio]) + "\u00d7 latency / bound", ratio)
    notes = {n["key"]: n["text"] for n in probe["headlineNotes"]}
    for key in ("latency assumption", "DDR assumption", "bound assumption"):
        check.equal(notes.get(key), summary.get(key), key)
    if "TNX PE number" in summary and "TNX core number" in cards:
        check.equal(cards["TNX core number"]["sub"], shown(summary["TNX PE number"]) + " PE", "PE number")

    # Segment latencies: one bar each, its height the value on the chart's scale.
    segments = probe["segments"]
    values = summary.get("latency (ms) by segments", [])
    check.equal(len(segments["bars"]), len(values), "segment bars")
    if segments["frame"] and segments["frame"]["y-max"]:
        f = segments["frame"]
        span = f["bottom"] - f["top"]
        check.expect(f["y-max"] >= max(values), "the latency axis holds the longest segment")
        for i, (bar, v) in enumerate(zip(segments["bars"], values)):
            check.near(bar["height"] / span * f["y-max"], v, f["y-max"] / span, "segment %d latency" % i)
            check.near(bar["y"] + bar["height"], f["bottom"], 0.01, "segment %d bar base" % i)
        if len(segments["bars"]) > 1:
            check.expect(all(a["x"] < b["x"] for a, b in zip(segments["bars"], segments["bars"][1:])),
                         "segment bars in order")
    elif values:
        check.expect(False, "no latency axis")

    # Interval series: steps over [i T, (i + 1) T], the time axis from the interval length.
    count = summary.get("interval number")
    for name, keys in (("bandwidth", ["interval loading bandwidth (megabytes/s)",
                                      "interval storing bandwidth (megabytes/s)"]),
                       ("utilization", ["interval computing unit utilization"])):
        chart = probe[name]
        if count is None:
            check.equal(chart["series"], [], name + " series without intervals")
            check.expect(chart["notes"], name + " chart says it has no intervals")
            continue
        f = chart["frame"]
        total_ms = count * summary["interval time (ms)"]
        check.near(f["x-max"], total_ms * 1000 if total_ms < 1 else total_ms, 1e-9, name + " time axis")
        check.equal(f["interval-count"], count, name + " interval count")
        check.equal([s["key"] for s in chart["series"]], keys, name + " series")
        span = f["bottom"] - f["top"]
        width = (f["right"] - f["left"]) / count
        for series in chart["series"]:
            want = summary[series["key"]]
            points = series["points"]
            if not check.equal(len(points), 2 * count, series["key"] + " points"):
                continue
            check.expect(f["y-max"] >= max(want), series["key"] + " axis holds the largest value")
            for i in range(count):
                (x0, y0), (x1, y1) = points[2 * i], points[2 * i + 1]
                check.near(x0, f["left"] + i * width, 0.02, "%s interval %d start" % (series["key"], i))
                check.near(x1, f["left"] + (i + 1) * width, 0.02, "%s interval %d end" % (series["key"], i))
                check.equal(y0, y1, "%s interval %d is level" % (series["key"], i))
                check.near((f["bottom"] - y0) / span * f["y-max"], want[i], f["y-max"] / span / 50,
                           "%s interval %d" % (series["key"], i))

    # The layer table as the summary gives it, cell for cell, each row with what bounds it, and the
    # timeline of its periods.
    details = summary.get("layer details")
    if details is None:
        check.equal(probe["layers"], None, "layer table without layer details")
        check.equal(probe["timeGoes"], None, "where the time goes without layer details")
        check.expect(any("debug records" in n for n in probe["layerNotes"]), "the note on the missing layer table")
        check.equal(probe["timeline"], None, "timeline without layer details")
    else:
        check_layer_table(check, probe, details)
        timeline = probe["timeline"]
        if check.expect(timeline is not None, "a timeline"):
            rows = details[1:]
            check.equal([l["full"] for l in timeline["labels"]], [r[0] for r in rows], "timeline layer names")
            f = timeline["frame"]
            scale = (f["right"] - f["left"]) / f["x-max"]
            for row, bar in zip(rows, timeline["bars"]):
                start, end = [int(t) for t in row[6].split(" us")[0].split(" ~ ")]
                check.near(bar["x"], f["left"] + start * scale, 0.02, row[0] + " start")
                check.near(bar["width"], max(1, (end - start) * scale), 0.02, row[0] + " length")
                check.equal(bar["title"], row[0] + ": " + row[6], row[0] + " bar title")
            # Each period holds a lane of its loading and storing and one of its computing, apart.
            lanes = timeline["lanes"]
            check.equal(len(lanes), 2 * len(rows), "timeline lanes")
            for row, bar, pair in zip(rows, timeline["bars"], zip(lanes[0::2], lanes[1::2])):
                start, end = [int(t) for t in row[6].split(" us")[0].split(" ~ ")]
                lane = {l["kind"]: l for l in pair}
                if not check.equal(sorted(lane), ["timeline-computing", "timeline-load-store"], row[0] + " lanes"):
                    continue
                for kind, cell, what in (("timeline-computing", row[4], "computing"),
                                         ("timeline-load-store", row[5], "loading/storing")):
                    l = lane[kind]
                    check.near(l["x"], bar["x"], 0.02, "%s %s lane start" % (row[0], what))
                    check.near(l["width"], min(cost_us(cell), end - start) * scale, 0.5 * scale + 0.02,
                               "%s %s lane length" % (row[0], what))
                    check.expect(bar["y"] <= l["y"] and l["y"] + l["height"] <= bar["y"] + bar["height"],
                                 "%s %s lane inside its period" % (row[0], what))
                    check.equal(l["title"], "%s: %s %s" % (row[0], what, cell), "%s %s lane title" % (row[0], what))
                a, b = sorted(pair, key=lambda l: l["y"])
                check.expect(a["height"] > 0 and a["y"] + a["height"] <= b["y"], row[0] + " lanes apart")

    check.equal(probe["inputs"], summary.get("input features"), "input table")

    # Every member of the summary is on the page.
    plain = [k for k in summary if not isinstance(summary[k], list)]
    check.equal(probe["values"], [["member", "value"]] + [[k, shown(summary[k])] for k in plain], "value table")
    lists = {l["key"]: l for l in probe["lists"]}
    check.equal(sorted(lists), sorted(k for k in summary if isinstance(summary[k], list)), "lists")
    for key, l in lists.items():
        want = summary[key]
        if all(isinstance(r, list) for r in want):
            check.equal(l["rows"], [[shown(c) for c in r] for r in want], key)
        else:
            check.equal(l["rows"], [["index", "value"]] + [[str(i), shown(v)] for i, v in enumerate(want)], key)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build, out = (os.path.abspath(a) for a in sys.argv[1:])
    chromium = find_chromium()
    if chromium is None:
        print("FAILED: Chromium is not installed, so the report pages cannot be opened in a browser.\n"
              "Install it with scripts/install-deps.sh (as root), or: sudo apt-get install -y chromium\n"
              "or name another Chromium program in QXDK_CHROMIUM.")
        return 1
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    pages = []
    # The doraq compile carries its debug records (-g), so its page has the sample's layers; the
    # velna2 one has none, and its page says so.
    for march, debug in (("doraq", ["-g"]), ("velna2", [])):
        folder = os.path.join(out, march)
        os.makedirs(folder)
        qxm = os.path.join(folder, "demo_net.qxm")
        run([os.path.join(build, "compiler", "qxdk-cc"), "--framework", "qxir", "--model", "samples/demo_net.qxir",
             "--march", march, "-o", qxm, "--input-layout", "NHWC", "-O3"] + debug, "qxdk-cc for " + march)
        # The doraq page also gives the bound, from the layer-IR model the sample was compiled from.
        model = ["--model", "samples/demo_net.qxir"] if march == "doraq" else []
        run([os.path.join(build, "tools", "perf", "qxdk-perf"), qxm, "-o", folder] + model, "qxdk-perf for " + march)
        pages.append((os.path.join(folder, "demo_net"), march))
    fixture = os.path.join(out, "layers", "net")
    os.makedirs(os.path.dirname(fixture))
    run([os.path.join(build, "tools", "perf", "tools_perf_layer_report"), fixture], "tools_perf_layer_report")
    pages.append((fixture, "layers"))

    faults = []
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(chromium, profile)
        try:
            for base, name in pages:
                summary = json.load(open(base + ".json"))["summary"]
                screenshot = os.path.join(out, name + ".png")
                top_shot = os.environ.get("QXDK_REPORT_PAGE_SCREENSHOT") if name == "layers" else None
                probe, events, url = browser.open(base + ".html", screenshot, SORT_CLICKS, top_shot)
                if top_shot:
                    print("screenshot of %s.html down to its inputs: %s" % (base, top_shot))
                print("screenshot of %s.html: %s" % (base, screenshot))
                check = Checker(name)
                check_page(check, probe, events, url, summary, summary.get("model name", "instruction sequence"))
                if name == "layers":
                    check.expect(any(r[0] == HOSTILE for r in probe["layers"] or []), "the hostile name is text")
                    check.equal(summary["model name"], "net <b>&</b>", "fixture model name")
                    check_fixture_layers(check, probe, summary)
                else:
                    check.equal(summary["TNX march"], {"doraq": "DORAQ", "velna2": "VELNA2"}[name], "march")
                    check.equal("bound (us)" in summary, name == "doraq", "the bound from the layer-IR model")
                    check.equal([r[0] for r in summary.get("layer details", [])],
                                {"doraq": ["layer", "conv1", "pool1", "conv2", "gap"], "velna2": []}[name],
                                "the sample's layers")
                faults += check.faults
        finally:
            browser.close()
    for f in faults:
        print("FAILED: " + f)
    if not faults:
        print("the %d pages show their summaries" % len(pages))
    return 1 if faults else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print("FAILED: %s" % e)
        sys.exit(1)
