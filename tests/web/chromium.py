"""Headless Chromium driven over the DevTools protocol on a pipe.

Chromium is started with --remote-debugging-pipe: it reads commands from fd 3
and writes answers and events to fd 4, each message a JSON text ended by a NUL
byte. That needs neither a port nor a WebSocket client.

    with Chromium.start() as browser:
        page = browser.open("http://127.0.0.1:8080/")
        page.wait_for("document.querySelectorAll('tr').length > 2")
"""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

FLAGS = [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
    "--remote-debugging-pipe",
]


def find_chromium():
    """The browser to run: $KEL_CHROMIUM, else chromium on PATH; None if neither."""
    configured = os.environ.get("KEL_CHROMIUM")
    if configured:
        return configured
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def browser_flags(profile):
    """The flags every run of the browser here gets, with its own profile."""
    flags = FLAGS + [f"--user-data-dir={profile}"]
    # The sandbox needs an unprivileged user; as root it must be off.
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


def dump_dom(url, timeout=60):
    """The document at url as chromium --dump-dom prints it after the load
    event, from a browser of its own."""
    executable = find_chromium()
    if executable is None:
        raise FileNotFoundError("no chromium on PATH (Debian: apt-get install chromium)")
    profile = tempfile.mkdtemp(prefix="kel-chromium-")
    try:
        flags = [f for f in browser_flags(profile) if f != "--remote-debugging-pipe"]
        return subprocess.run([executable] + flags + ["--dump-dom", url], capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL).stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class ProtocolError(AssertionError):
    pass


class Page:
    """One tab, attached in flat mode: its commands carry the session id."""

    def __init__(self, browser, session):
        self.browser = browser
        self.session = session
        self.dialogs = []
        self.console = []

    def send(self, method, params=None, timeout=30):
        return self.browser.send(method, params, session=self.session, timeout=timeout)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise ProtocolError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=30):
        """Evaluates expression until it is truthy; returns its value. The page
        updates itself from its event stream, so this polls against a deadline."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.evaluate(expression)
            except ProtocolError as error:
                # While the page navigates its context goes away for a moment
                # ("Execution context was destroyed"): try again.
                last = error
            else:
                if last:
                    return last
            self.browser.pump(0.05)
        raise AssertionError(f"not true within {timeout} s: {expression} (last: {last!r})")

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        import base64
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))


class Chromium:
    def __init__(self, proc, profile, to_browser, from_browser):
        self.proc = proc
        self.profile = profile
        self.to_browser = to_browser
        self.from_browser = from_browser
        self.next_id = 1
        self.messages = queue.Queue()
        self.pending = {}
        self.pages = {}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @classmethod
    def start(cls, executable=None, width=1100, height=700):
        executable = executable or find_chromium()
        if executable is None:
            raise FileNotFoundError("no chromium on PATH (Debian: apt-get install chromium)")
        profile = tempfile.mkdtemp(prefix="kel-chromium-")
        flags = browser_flags(profile) + [f"--window-size={width},{height}"]
        # fd 3: our commands to the browser; fd 4: its messages to us.
        cmd_read, cmd_write = os.pipe()
        msg_read, msg_write = os.pipe()

        def child_fds():
            os.dup2(cmd_read, 3)
            os.dup2(msg_write, 4)

        proc = subprocess.Popen([executable] + flags + ["about:blank"], preexec_fn=child_fds,
                                pass_fds=(3, 4), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(cmd_read)
        os.close(msg_write)
        return cls(proc, profile, os.fdopen(cmd_write, "wb", buffering=0),
                   os.fdopen(msg_read, "rb", buffering=0))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("Browser.close", timeout=10)
            except Exception:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.to_browser.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read(self):
        buffer = b""
        while True:
            chunk = self.from_browser.read(65536)
            if not chunk:
                self.messages.put(None)
                return
            buffer += chunk
            while b"\0" in buffer:
                text, buffer = buffer.split(b"\0", 1)
                self.messages.put(json.loads(text))

    def _dispatch(self, message):
        if message is None:
            raise ProtocolError("the browser closed its pipe")
        if "id" in message:
            self.pending[message["id"]] = message
            return
        page = self.pages.get(message.get("sessionId"))
        if page is None:
            return
        if message["method"] == "Page.javascriptDialogOpening":
            page.dialogs.append(message["params"])
            # Answered, so that the page is not left blocked.
            self.send("Page.handleJavaScriptDialog", {"accept": False},
                      session=message["sessionId"], wait=False)
        elif message["method"] == "Runtime.consoleAPICalled":
            page.console.append(message["params"])
        elif message["method"] == "Log.entryAdded":
            page.console.append(message["params"]["entry"])

    def pump(self, timeout):
        """Handles the messages that arrive within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                message = self.messages.get(timeout=max(left, 0.001))
            except queue.Empty:
                return
            self._dispatch(message)
            if left <= 0:
                return

    def send(self, method, params=None, session=None, timeout=30, wait=True):
        ident = self.next_id
        self.next_id += 1
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.to_browser.write(json.dumps(message).encode() + b"\0")
        if not wait:
            return None
        deadline = time.monotonic() + timeout
        while ident not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ProtocolError(f"no answer to {method} within {timeout} s")
            try:
                self._dispatch(self.messages.get(timeout=left))
            except queue.Empty:
                pass
        answer = self.pending.pop(ident)
        if "error" in answer:
            raise ProtocolError(f"{method}: {answer['error']}")
        return answer.get("result", {})

    def open(self, url):
        """A new tab at url, with dialogs and console messages recorded."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})
        page = Page(self, session["sessionId"])
        self.pages[page.session] = page
        for domain in ("Page.enable", "Runtime.enable", "Log.enable"):
            page.send(domain)
        page.send("Page.navigate", {"url": url})
        return page
