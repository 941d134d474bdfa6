"use strict";
// Runs one script in the desktop window's page through the web engine's remote inspector (the
// program started with WEBKIT_INSPECTOR_HTTP_SERVER=<host:port>), for runs in which the app's
// own test hook stays off because nothing marks them as a test: a user's start. The script is
// the body of an async function; its result is printed as JSON. Exit status 1 when it throws,
// 2 when the page cannot be reached within the time given.
//   node --experimental-websocket page_eval.js <host:port> <seconds> <script body>
const [hostPort, seconds, body] = process.argv.slice(2);
const deadline = Date.now() + Number(seconds) * 1000;

function fail(status, text) {
  process.stderr.write("page_eval: " + text + "\n");
  process.exit(status);
}
setTimeout(() => fail(2, "no answer from the page within " + seconds + " s"), Number(seconds) * 1000).unref();

// The page's socket path from the inspector's list of targets, once the window's page is there.
async function pageSocket() {
  for (;;) {
    try {
      const list = await (await fetch("http://" + hostPort + "/")).text();
      const found = list.match(/\/socket\/\d+\/\d+\/WebPage/);
      if (found) return found[0];
    } catch (error) {
      /* the inspector starts with the program */
    }
    if (Date.now() > deadline) fail(2, "no page target at " + hostPort);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// The engine's evaluation does not wait for a promise: the script starts, leaves its outcome in
// one page global, and that global is read until the outcome is there.
const START = "window.__pageEval = { done: false }; (async () => {\n" + body + "\n})().then(" +
  "(value) => { window.__pageEval = { done: true, value: JSON.stringify(value === undefined ? null : value) }; }, " +
  "(error) => { window.__pageEval = { done: true, error: String((error && error.message) || error) }; }); \"started\"";
const READ = "JSON.stringify(window.__pageEval)";

(async () => {
  const socket = new WebSocket("ws://" + hostPort + (await pageSocket()));
  let target = null;
  let id = 0;
  const evaluate = (expression) => socket.send(JSON.stringify({ id: ++id, method: "Target.sendMessageToTarget",
    params: { targetId: target, message: JSON.stringify({ id, method: "Runtime.evaluate", params: { expression, returnByValue: true } }) } }));
  socket.onerror = () => fail(2, "the inspector's socket failed");
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    // A page that loads anew (or a new page process) loses the global: the script starts again.
    if (message.method === "Target.targetCreated") {
      target = message.params.targetInfo.targetId;
      evaluate(START);
      return;
    }
    if (message.method !== "Target.dispatchMessageFromTarget" || message.params.targetId !== target) return;
    const reply = JSON.parse(message.params.message);
    if (reply.error) fail(1, JSON.stringify(reply.error));
    const { result, wasThrown } = reply.result;
    if (wasThrown) fail(1, String(result.description || result.value));
    if (typeof result.value !== "string") {
      evaluate(START);
      return;
    }
    const outcome = result.value === "started" ? { done: false } : JSON.parse(result.value);
    if (!outcome.done) {
      setTimeout(() => evaluate(READ), 200);
      return;
    }
    if (outcome.error !== undefined) fail(1, outcome.error);
    process.stdout.write(outcome.value + "\n");
    process.exit(0);
  };
})();
