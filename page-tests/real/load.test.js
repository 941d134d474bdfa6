"use strict";
// Sixteen phones (three or four per member) on the real program and the simulated mixer for five
// minutes, each dragging its channel 17 fader every ten seconds. What must hold: at most 5 % of
// the reads and of the sends come back "Korvala tijdelijk bezet" (a request waits its turn for
// the Controller for at most a second before it is refused), every page keeps one socket, never
// has two sends outstanding, ends with no request or stream waiting, shows no read error but the
// busy one, logs no console error, and its heap after the run stays near what it was once warm.
// The run reports what share of the reads and sends came back busy, how long a page showed that
// text at most, and how many pages showed their live mix at the end.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const h = require("../harness/webapp");
const { realSuite, watchFrames, watchProgram } = require("../harness/real-app");

const env = realSuite();
const program = watchProgram();
before(() => env.start());
after(() => { program.stop(); return env.stop(); });

const RUN_MS = 5 * 60 * 1000;
const DRAG_EVERY_MS = 10000;
const DRAG_MS = 2000;
const WARM_MS = 30000;
const BUSY = "Korvala tijdelijk bezet";
const BUSY_SHARE = 0.05;
const MEMBERS = ["Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"];
// A heap may grow by its warm size again plus 8 MB (caches, code) and no more.
const HEAP_SLACK = 8 * 1024 * 1024;

// Ends early once the program has ended, so that the run stops with it.
const sleep = (ms) => program.sleep(ms);

async function usedHeap(phone) {
  await phone.cdp.send("HeapProfiler.collectGarbage");
  return (await phone.cdp.send("Runtime.getHeapUsage")).usedSize;
}

// What the page shows: its connection, its read or connection error, whether channel 17 can be
// moved, and the error of a command standing in its notice line.
function shown(page) {
  return page.evaluate(() => {
    const fader = document.querySelector('#channelGrid [data-ch="17"] input.level-range');
    const status = (window.VeltraWeb && window.VeltraWeb.supportStatus) || {};
    const notice = document.getElementById("notice");
    return { ready: status.band_connected === true, error: status.error || "", live: !status.error && !!fader && !fader.disabled,
      notice: notice && notice.classList.contains("error") ? notice.textContent : "" };
  });
}

// One drag of channel 17: down, 2 s of moves every 40 ms up and down, up. A page without a
// movable fader (no view yet, or controls off) gets the same pointer and sends nothing.
async function drag(page) {
  const box = await page.locator('#channelGrid [data-ch="17"] input.level-range').boundingBox({ timeout: 1000 }).catch(() => null);
  if (!box) return;
  const x = box.x + box.width / 2;
  const top = box.y + box.height * 0.25;
  await page.mouse.move(x, top);
  await page.mouse.down();
  const started = Date.now();
  for (let step = 0; Date.now() - started < DRAG_MS; step += 1) {
    await page.mouse.move(x, top + (step % 20) * 2);
    await sleep(40);
  }
  await page.mouse.up();
}

// A program that ends stops the run and fails the test, with its log.
test("sixteen phones for five minutes: reads and sends answered, one socket each, nothing sent twice or left waiting, no read error but the busy one, a bounded heap", { timeout: RUN_MS + 10 * 60 * 1000 }, (t) => program.whileRunning(sixteenPhones(t)));

async function sixteenPhones(t) {
  const phones = [];
  for (let i = 0; i < 16; i += 1) {
    const member = MEMBERS[i % MEMBERS.length];
    // Each phone comes from an address of its own, as on the band Wi-Fi.
    const context = await h.phone(t, env, h.PHONE, "127.0.1." + (i + 1));
    let seen = null;
    // The band device in the run's namespace has no internet, so the member profile's reads are
    // answered 502, which the browser reports as failed resources.
    const { page } = await h.openWebApp(t, env, context, env.device.fragment(env.device.ticket(member)),
      { clock: false, watch: (p) => { seen = watchFrames(p, ["mix/send"]); }, allow: ["status of 502 (Bad Gateway)"] });
    phones.push({ member, page, seen, cdp: await context.newCDPSession(page), errorSince: null, longestError: 0, errors: new Set(),
      messages: new Set(), everLive: false });
    // The phones arrive one after the other: each has its socket before the next opens the page.
    await h.until(async () => { program.check(); return (await shown(page)).ready; }, member + " " + i + " connected", 60000);
    assert.ok(context.relayed.connections > 0, member + " " + i + " came from its own address");
  }

  // Every 500 ms: how long each page has held a read or connection error, and the command
  // errors it showed.
  let watching = true;
  const watcher = (async () => {
    while (watching && !program.ended) {
      for (const phone of phones) {
        // A page closed by a failed run ends the watch.
        const now = await shown(phone.page).catch(() => { watching = false; return null; });
        if (!now) break;
        if (now.live) phone.everLive = true;
        if (now.notice) phone.messages.add(now.notice);
        if (now.error) {
          phone.errors.add(now.error);
          if (phone.errorSince === null) phone.errorSince = Date.now();
          phone.longestError = Math.max(phone.longestError, Date.now() - phone.errorSince);
        } else {
          phone.errorSince = null;
        }
      }
      await sleep(500);
    }
  })();

  const started = Date.now();
  const dragging = phones.map(async (phone, i) => {
    await sleep(i * (DRAG_EVERY_MS / phones.length));
    while (!program.ended && Date.now() - started < RUN_MS) {
      const round = Date.now();
      await drag(phone.page);
      await sleep(Math.max(0, DRAG_EVERY_MS - (Date.now() - round)));
    }
  });
  await sleep(WARM_MS);
  const warm = [];
  for (const phone of phones) warm.push(await usedHeap(phone));
  await Promise.all(dragging);
  // Ten quiet seconds after the drags, for the figures.
  await sleep(10000);
  watching = false;
  await watcher;
  program.check();

  const faults = [];
  const totals = { reads: 0, busy: 0, sends: 0, sendsBusy: 0, longestError: 0, liveAtEnd: 0, neverLive: [], messages: new Set() };
  for (const [i, phone] of phones.entries()) {
    const name = phone.member + " " + i;
    const fault = (text) => faults.push(name + ": " + text);
    const idle = await h.until(() => phone.page.evaluate(() => {
      const bridge = window.VeltraWeb.bridge;
      return bridge.pending.size === 0 && bridge.streams.size === 0;
    }), name + ": nothing waiting", 30000).catch((error) => error.message);
    if (idle !== true) fault(idle);
    const reads = phone.seen.frames("state").map((frame) => phone.seen.replies.get(frame.id)).filter(Boolean);
    const busy = reads.filter((reply) => reply.error === BUSY).length;
    totals.reads += reads.length;
    totals.busy += busy;
    const sends = phone.seen.frames("mix/send").map((frame) => phone.seen.replies.get(frame.id)).filter(Boolean);
    totals.sends += sends.length;
    totals.sendsBusy += sends.filter((reply) => reply.error === BUSY).length;
    totals.longestError = Math.max(totals.longestError, phone.longestError);
    if ((await shown(phone.page)).live) totals.liveAtEnd += 1;
    if (!phone.everLive) totals.neverLive.push(name);
    phone.messages.forEach((text) => totals.messages.add(text));
    if (phone.seen.sockets.length !== 1) fault(phone.seen.sockets.length + " sockets");
    if (phone.seen.mostOutstanding > 1) fault(phone.seen.mostOutstanding + " sends outstanding at once");
    const other = Array.from(phone.errors).filter((text) => text !== BUSY);
    if (other.length) fault("read errors " + JSON.stringify(other) + " (" + reads.length + " reads, " + busy + " busy)");
    const heap = await usedHeap(phone);
    if (heap > 2 * warm[i] + HEAP_SLACK) fault("heap " + heap + " after " + warm[i] + " warm");
  }
  t.diagnostic("reads " + totals.reads + ", busy " + totals.busy + ", mix/send " + totals.sends + " (busy " + totals.sendsBusy + "), longest busy text shown " +
    totals.longestError + " ms, live at the end " + totals.liveAtEnd + " of 16, never live " + JSON.stringify(totals.neverLive) +
    ", command errors " + JSON.stringify(Array.from(totals.messages)));
  if (totals.sends === 0) faults.push("no page sent a mix/send");
  if (totals.busy > BUSY_SHARE * totals.reads) faults.push("reads busy " + (100 * totals.busy / totals.reads).toFixed(1) + " %");
  if (totals.sendsBusy > BUSY_SHARE * totals.sends) faults.push("sends busy " + (100 * totals.sendsBusy / totals.sends).toFixed(1) + " %");
  assert.deepEqual(faults, []);
}
