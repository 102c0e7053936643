#!/usr/bin/env python3
"""The console in headless Chromium, driven over the DevTools protocol.

Starts a real `qmctl serve` on a loopback port over a fresh data directory,
opens the console, and checks what a user would see: no console errors, the
depths of the table, a message put from outside showing within 3 s, a body
holding markup shown as text and never run, the plot drawn, a queue manager
deleted while the page is open.  Writes screenshots to the folder given.

usage: console_browser.py QMCTL SCREENSHOT_DIR
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

# Set from the command line in main; scripts/console-screenshot.sh imports
# this file for its Browser and sets QMCTL itself.
QMCTL = SHOTS = None
XSS_BODY = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">&amp;'


def fail(text):
    raise AssertionError(text)


class Browser:
    """One headless Chromium with one page, and the errors it reported."""

    def __init__(self, profile):
        self.proc = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
             "--remote-allow-origins=*", "--window-size=1280,900",
             "--user-data-dir=" + profile, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.time() + 60
        while not (os.path.exists(port_file) and open(port_file).read().count("\n") >= 1):
            if time.time() > deadline or self.proc.poll() is not None:
                fail("chromium did not start")
            time.sleep(0.1)
        port = int(open(port_file).read().split("\n")[0])
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
        page = next(t for t in targets if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=30,
                                              suppress_origin=True)
        self.next_id = 0
        self.errors = []
        for method in ("Runtime.enable", "Log.enable", "Page.enable"):
            self.call(method)

    def _event(self, message):
        method, params = message.get("method"), message.get("params", {})
        if method == "Runtime.exceptionThrown":
            self.errors.append(("exception", json.dumps(params["exceptionDetails"])[:500]))
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            self.errors.append(("console", json.dumps(params["args"])[:500]))
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self.errors.append((params["entry"]["source"], params["entry"]["text"][:500]))

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    fail(f"{method}: {message['error']}")
                return message.get("result", {})
            self._event(message)

    def js(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            fail(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, seconds, what):
        deadline = time.time() + seconds
        # The page may be between documents right after a navigation.
        guarded = f"(() => {{ try {{ return !!({expression}); }} catch (e) {{ return false; }} }})()"
        while time.time() < deadline:
            if self.js(guarded):
                return time.time()
            time.sleep(0.05)
        fail(f"not within {seconds} s: {what}")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
        except Exception:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def qmctl(env, *args):
    done = subprocess.run([QMCTL, *args], env=env, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        fail(f"qmctl {' '.join(args)}: {done.stderr}")
    return done.stdout


def table(browser):
    return browser.js("""Array.from(document.querySelectorAll('#queues tbody tr'))
        .map(tr => Array.from(tr.cells).map(td => td.textContent))""")


def depth_of(browser, qmgr, queue):
    for row in table(browser):
        if row[0] == qmgr and row[1] == queue:
            return row[2]
    return None


def main():
    global QMCTL, SHOTS
    QMCTL, SHOTS = sys.argv[1], sys.argv[2]
    os.makedirs(SHOTS, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="krq-console-")
    data = os.path.join(scratch, "data")
    os.mkdir(data, 0o770)
    os.chmod(data, 0o770)
    env = dict(os.environ, MQI_DATA=data)
    server = browser = None
    try:
        qmctl(env, "create", "QM1")
        qmctl(env, "create", "QM2")
        for queue, count in (("ORDERS.IN", 3), ("ORDERS.OUT.A", 0), ("XSS.Q", 0)):
            qmctl(env, "define", "QM1", queue)
            if count:
                qmctl(env, "put", "QM1", queue, "--size", "20", "--count", str(count))
        qmctl(env, "put", "QM1", "XSS.Q", "--text", XSS_BODY)
        qmctl(env, "put", "QM1", "XSS.Q", "--file", "/dev/null")
        qmctl(env, "define", "QM2", "GONE.Q")
        qmctl(env, "put", "QM2", "GONE.Q", "--text", "x")

        server = subprocess.Popen([QMCTL, "serve", "--listen", "127.0.0.1:0"], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = server.stdout.readline()
        if "serving http://" not in line:
            fail(f"serve did not start: {line!r} {server.stderr.read()}")
        url = line.split("serving ")[1].strip()

        browser = Browser(os.path.join(scratch, "profile"))
        browser.call("Page.navigate", url=url)
        browser.wait_for("Number(document.body.dataset.updates || 0) >= 1", 15, "first refresh")
        if depth_of(browser, "QM1", "ORDERS.IN") != "3":
            fail(f"ORDERS.IN depth shown: {table(browser)}")
        if depth_of(browser, "QM1", "XSS.Q") != "2" or depth_of(browser, "QM2", "GONE.Q") != "1":
            fail(f"depths shown: {table(browser)}")

        # A put from outside shows without a reload, within 3 s.
        start = time.time()
        qmctl(env, "put", "QM1", "ORDERS.IN", "--text", "one more")
        shown = browser.wait_for(
            "Array.from(document.querySelectorAll('#queues tbody tr')).some(tr => "
            "tr.cells[1].textContent === 'ORDERS.IN' && tr.cells[2].textContent === '4')",
            3, "the put from outside")
        print(f"a put from outside showed after {shown - start:.2f} s")
        browser.wait_for("Number(document.body.dataset.updates) >= 3", 10, "three refreshes")
        browser.screenshot(os.path.join(SHOTS, "console-overview.png"))

        # A queue page opened in a new document plots the server's history
        # at once: its first drawing already has the samples of the
        # refreshes above, not just the one the page took itself.
        browser.call("Page.navigate", url="about:blank")
        browser.call("Page.navigate", url=url + "#/q/QM1/ORDERS.IN")
        browser.wait_for("Number(document.body.dataset.updates || 0) >= 1", 10,
                         "the queue page's first refresh")
        points = browser.js("Number(document.getElementById('plot').dataset.points || 0)")
        if points < 3:
            fail(f"a newly opened queue page drew {points} points at once")
        span = browser.js("document.getElementById('plot-span').textContent")
        if "since the server started watching" not in span:
            fail(f"the plot's span reads {span!r}")
        labels = browser.js("""Array.from(document.querySelectorAll('#attributes th'))
            .map(th => th.textContent)""")
        for wanted in ("Max depth", "Oldest message age (s)", "Default persistence"):
            if wanted not in labels:
                fail(f"no attribute labelled {wanted!r}: {labels}")
        if any("_" in label for label in labels):
            fail(f"raw keys among the attribute labels: {labels}")

        # The queue page: the markup body as text, never run; the plot drawn.
        browser.call("Page.navigate", url=url + "#/q/QM1/XSS.Q")
        browser.wait_for("document.querySelectorAll('#messages .message').length === 2", 10,
                         "the browsed messages")
        body = browser.js("document.querySelector('#messages .message pre').textContent")
        if body != XSS_BODY:
            fail(f"body shown as {body!r}")
        if browser.js("typeof window.__pwned") != "undefined":
            fail("the body ran as script")
        if browser.js("document.querySelectorAll('#messages script, #messages img').length"):
            fail("the body became markup")
        browser.wait_for("Number(document.getElementById('plot').dataset.points || 0) >= 2", 10,
                         "the plot")
        inked = browser.js("""(() => { const c = document.getElementById('plot');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++; return n; })()""")
        if inked < 500:
            fail(f"the plot has only {inked} drawn pixels")
        browser.screenshot(os.path.join(SHOTS, "console-queue.png"))
        if browser.errors:
            fail(f"console errors: {browser.errors}")

        # A queue manager deleted while the page is open: its rows go, and
        # its pages say why, in words.
        browser.call("Page.navigate", url=url + "#/")
        browser.wait_for("document.querySelectorAll('#queues tbody tr').length === 4", 10,
                         "four queues")
        qmctl(env, "delete", "QM2", "--force")
        browser.wait_for("document.querySelectorAll('#queues tbody tr').length === 3", 5,
                         "the deleted queue manager's rows to go")
        if browser.errors:
            fail(f"console errors after the delete: {browser.errors}")
        browser.call("Page.navigate", url=url + "#/q/QM2/GONE.Q")
        browser.wait_for("document.getElementById('queue-error').textContent.includes('2058')",
                         10, "the deleted queue manager's reason on its queue page")
        # Only the 404s of the deleted queue manager may have been reported.
        others = [e for e in browser.errors if not (e[0] == "network" and "404" in e[1])]
        if others:
            fail(f"console errors on the deleted queue manager's page: {others}")

        server.send_signal(signal.SIGTERM)
        if server.wait(timeout=20) != 0:
            fail(f"serve exited {server.returncode}: {server.stderr.read()}")
        print("screenshots in " + SHOTS)
    finally:
        if browser is not None:
            browser.close()
        if server is not None and server.poll() is None:
            server.kill()
            server.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
