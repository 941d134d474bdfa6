"use strict";
// A band's phones on the real program (page-tests/real/run.sh): one browser context per phone,
// each signed in as its member with a ticket of its own, driven through the page's own controls
// by touch. Each member's phone drags its channel 17 around a level of its own, so the levels
// the mixer is written for a member's bus show whose phone they came from. The mixer's writes
// are taken from the simulated mixer's control port as they happen.
const assert = require("node:assert/strict");
const dgram = require("node:dgram");
const fs = require("node:fs");
const h = require("./webapp");
const { watchFrames, mixerValue, faderDb, BUS } = require("./real-app");

const BUSY = "Korvala tijdelijk bezet";
const MEMBERS = ["Tolvane", "Dirvo-Kast", "Velko", "Vrosk", "Zeft"];
// The centre of each member's levels. A drag starts with a move of 7 dB (past the page's slop,
// which tells a fader move from a sideways scroll), then stays within 5 dB of the centre; the
// levels of two members meet only at those first moves, and all lie where the fader moves
// 4/3 of its travel's percent per dB.
const BAND_DB = { Tolvane: -43, "Dirvo-Kast": -31.5, Velko: -20, Vrosk: -8.5, Zeft: 3 };
// The widest step of the mixer's send level grid among those levels (below -30 dB), and half of
// it, the farthest a level lies from the step the mixer keeps for it (a level half-way between
// two steps goes either way).
const GRID_DB = 1;
const HALF_STEP_DB = GRID_DB / 2 + 0.001;
// The fader's thumb, which the page takes off the input's height for the travel of a finger.
const THUMB_PX = 30;
const CONTROL = { host: "127.0.0.1", port: 10099 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const busMember = (bus) => Object.keys(BUS).find((member) => BUS[member] === bus || BUS[member] + 1 === bus);
const parseDb = (text) => (/∞/.test(text) ? -90 : Number.parseFloat(String(text).replace("−", "-")));
const percentile = (values, share) => {
  if (values.length === 0) return null;
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(share * sorted.length) - 1)];
};

// The page's fader position (0 to 100) of a level, as the mix screen lays its faders out.
function position(db) {
  const level = Math.min(10, Math.max(-90, db));
  return level <= -50 ? (level + 90) / 2 : 20 + (level + 50) * 4 / 3;
}

// One text to the simulated mixer's control port and its answer.
function control(text) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    const timer = setTimeout(() => { socket.close(); reject(new Error("the mixer's control port did not answer " + text)); }, 20000);
    socket.on("message", (message) => {
      clearTimeout(timer);
      socket.close();
      const answer = message.toString("utf8");
      if (answer.startsWith("error:")) reject(new Error(answer)); else resolve(answer);
    });
    socket.send(Buffer.from(text), CONTROL.port, CONTROL.host, (error) => {
      if (error) { clearTimeout(timer); socket.close(); reject(error); }
    });
  });
}

// Every write the mixer kept, in order, as "address tag:value" lines; `take` fetches what came
// since the last call (the mixer hands each write out once).
class MixerWrites {
  constructor() {
    this.lines = [];
    this.lost = 0;
  }

  async take() {
    for (;;) {
      const answer = (await control("take-writes")).split("\n").filter(Boolean);
      let left = 0;
      for (const line of answer) {
        if (line.startsWith("left ")) left = Number(line.slice(5));
        else if (line.startsWith("lost ")) this.lost += Number(line.slice(5));
        else this.lines.push(line);
      }
      if (left === 0) return;
    }
  }

  // Forgets what was written so far (the program's own start).
  async reset() {
    await this.take();
    this.lines = [];
  }
}

// What the desktop did beside the phones (run.sh with KORVALA_REAL_DESKTOP_EDIT_S): its edits
// made while `run` ({started, ended}) lasted, and the sends it edits ({channel: member}), the
// `others` of strayWrites.
function desktopBeside(run) {
  const desktop = JSON.parse(fs.readFileSync(process.env.KORVALA_REAL_RESULT, "utf8")).desktop;
  const others = {};
  for (const send of desktop.sends) others[send.channel] = send.member;
  return { edits: desktop.edits.filter((edit) => edit.at >= run.started && edit.at <= run.ended), others };
}

// The writes of a run that do not belong where they landed: a send of channel 17 on a bus that no
// member owns or at a level no phone of the member who owns it sent (within the mixer's grid), a
// send of any other channel but those in `others` ({channel: member}), a master of a bus no
// member owns.
function strayWrites(lines, others, phones) {
  const sent = {};
  for (const phone of phones) {
    const levels = sent[phone.member] || (sent[phone.member] = []);
    for (const frame of phone.seen.frames("mix/send")) {
      if (frame.body.patch && typeof frame.body.patch.level_db === "number") levels.push(frame.body.patch.level_db);
    }
  }
  const stray = [];
  for (const line of lines) {
    const send = /^\/ch\/(\d\d)\/mix\/(\d\d)\/(level|on|pan) ([a-z]):(\S+)$/.exec(line);
    const master = /^\/bus\/(\d\d)\/mix\/fader /.exec(line);
    if (send) {
      const channel = Number(send[1]);
      const owner = busMember(Number(send[2]));
      if (channel === 17) {
        const db = faderDb(Number(send[5]));
        if (!owner) stray.push(line + " (no member's bus)");
        else if (send[3] === "level" && !(sent[owner] || []).some((level) => Math.abs(level - db) <= HALF_STEP_DB)) {
          stray.push(line + " (" + db.toFixed(2) + " dB, which no phone of " + owner + " sent)");
        }
      } else if (others[channel] === undefined || others[channel] !== owner) {
        stray.push(line + " (not a send the run changes)");
      }
    } else if (master && !busMember(Number(master[1]))) {
      stray.push(line + " (no member's bus)");
    }
  }
  return stray;
}

// Opens one phone per entry of `members`, one after the other, each ready before the next one
// opens its page. Each phone comes from an address of its own, as on the band Wi-Fi.
async function openPhones(t, env, members) {
  const phones = [];
  for (const [i, member] of members.entries()) {
    const context = await h.phone(t, env, h.PHONE, "127.0.1." + (i + 1));
    let seen = null;
    // The band device in the run's namespace has no internet, so the member profile's reads are
    // answered 502, which the browser reports as failed resources.
    const { page } = await h.openWebApp(t, env, context, env.device.fragment(env.device.ticket(member)),
      { clock: false, watch: (p) => { seen = watchFrames(p, ["mix/send", "mix/master"]); }, allow: ["status of 502 (Bad Gateway)"] });
    const cdp = await context.newCDPSession(page);
    phones.push({ member, name: member + " " + i, page, seen, cdp, drags: [], taps: [], faults: [] });
    await h.until(() => page.evaluate(() => !!(window.VeltraWeb && window.VeltraWeb.bridge.ready)), member + " " + i + " connected", 60000);
    await h.until(() => page.locator('#channelGrid [data-ch="17"] input.level-range').isEnabled(), member + " " + i + " live", 60000);
    assert.ok(context.relayed.connections > 0, member + " " + i + " came from its own address");
  }
  return phones;
}

const fader17 = (page) => page.locator('#channelGrid [data-ch="17"] input.level-range');
const label17 = (page) => page.locator('#channelGrid [data-ch="17"] [data-value]').textContent();

// The page asks a command refused as busy again after a pause of at most a second.
const LONGEST_BUSY_PAUSE_MS = 1000;

function lastBusyCommandAt(seen) {
  let at = 0;
  for (const frame of seen.sent) {
    if (!frame.path.startsWith("mix/")) continue;
    const reply = seen.replies.get(frame.id);
    if (reply && reply.ok !== true && reply.error === BUSY) at = Math.max(at, seen.replyAt.get(frame.id));
  }
  return at;
}

// Until the phone has no command outstanding or queued, sent none for 300 ms and has no mix
// command refused as busy that the page may still ask again.
async function settled(phone, what) {
  await h.until(async () => {
    const quiet = phone.seen.outstanding.size === 0 && (phone.seen.sent.length === 0 || Date.now() - phone.seen.sent[phone.seen.sent.length - 1].at > 300) &&
      Date.now() - lastBusyCommandAt(phone.seen) > LONGEST_BUSY_PAUSE_MS + 300;
    return quiet && phone.page.evaluate(() => window.VeltraWeb.bridge.pending.size === 0);
  }, phone.name + ": " + what + " settled", 30000);
}

// A finger on channel 17 for about `ms`: a first move of 7 dB from the member's centre (the side
// farther from where the fader stands), moves every 40 ms within 5 dB of the centre, and a last
// move to `endDb` before it lets go. Notes the release and the value shown then.
async function touchDrag(phone, endDb, ms) {
  const { page, cdp, member } = phone;
  const centre = BAND_DB[member];
  const box = await fader17(page).boundingBox({ timeout: 5000 }).catch(() => null);
  if (!box) {
    phone.faults.push("no channel 17 fader to drag");
    return;
  }
  const start = Number(await fader17(page).inputValue());
  const travel = box.height - THUMB_PX;
  const x = box.x + box.width / 2;
  const y0 = box.y + box.height / 2;
  const yAt = (db) => y0 + (start - position(db)) * travel / 100;
  const first = [centre + 7, centre - 7].sort((a, b) => Math.abs(position(b) - start) - Math.abs(position(a) - start))[0];
  const touch = (type, y) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: type === "touchEnd" ? [] : [{ x, y }] });
  const from = phone.seen.sent.length;
  await touch("touchStart", y0);
  await touch("touchMove", yAt(first));
  const began = Date.now();
  for (let step = 0; Date.now() - began < ms; step += 1) {
    await sleep(40);
    // Up and down the band in 1 dB steps.
    await touch("touchMove", yAt(centre - 5 + Math.abs((step % 20) - 10)));
  }
  await touch("touchMove", yAt(endDb));
  await touch("touchEnd");
  const releasedAt = Date.now();
  const shown = await label17(page);
  phone.drags.push({ from, releasedAt, shown });
}

// A tap on channel 17's on/off button, or on the master's step (`step` +1 or −1) in its dialog.
async function tapMute(phone) {
  const button = phone.page.locator('#channelGrid [data-ch="17"] button[data-mute]');
  const wasOn = !(await button.getAttribute("class")).split(" ").includes("active");
  const from = phone.seen.sent.length;
  const at = Date.now();
  await button.tap({ timeout: 10000 }).catch((error) => phone.faults.push("mute not tapped: " + error.message.split("\n")[0]));
  phone.taps.push({ kind: "mute", from, at, expect: !wasOn });
}

async function tapMaster(phone, step) {
  const { page } = phone;
  const from = phone.seen.sent.length;
  const at = Date.now();
  try {
    await page.locator("#masterButton").tap({ timeout: 10000 });
    await page.locator(step > 0 ? "#masterUp" : "#masterDown").tap({ timeout: 10000 });
    await page.locator("#closeMaster").tap({ timeout: 10000 });
  } catch (error) {
    phone.faults.push("master not tapped: " + error.message.split("\n")[0]);
  }
  phone.taps.push({ kind: "master", from, at, step });
}

// After a drag or tap settled: the command it sent came back done and the mixer holds it.
async function checkDrag(phone) {
  const drag = phone.drags[phone.drags.length - 1];
  const frames = phone.seen.sent.slice(drag.from).filter((frame) => frame.path === "mix/send");
  const last = frames[frames.length - 1];
  if (!last) {
    phone.faults.push("a drag sent nothing");
    return;
  }
  const reply = phone.seen.replies.get(last.id);
  drag.reply = reply;
  if (!reply || reply.ok !== true) {
    phone.faults.push("the last send of a drag came back " + JSON.stringify(reply && reply.error));
    return;
  }
  const sentDb = last.body.patch.level_db;
  if (parseDb(drag.shown) !== sentDb) phone.faults.push("released at " + drag.shown + ", last sent " + sentDb);
  drag.mixerMs = Math.max(0, phone.seen.replyAt.get(last.id) - drag.releasedAt);
  // The app stores what it read back: the mixer's nearest grid step, which is 1 dB wide below
  // -30 dB.
  const stored = reply.value.result.mix.sends["17"].level_db;
  const held = faderDb(await mixerValue("/ch/17/mix/" + String(BUS[phone.member]).padStart(2, "0") + "/level"));
  if (Math.abs(stored - sentDb) > HALF_STEP_DB || Math.abs(held - stored) >= 0.05) {
    phone.faults.push("released at " + sentDb + " dB, the app stored " + stored + ", the mixer holds " + held.toFixed(2));
  } else {
    drag.landed = true;
  }
}

async function checkTap(phone) {
  const tap = phone.taps[phone.taps.length - 1];
  const path = tap.kind === "mute" ? "mix/send" : "mix/master";
  // The tap's last ask: the page asks a command refused as busy again.
  const frame = phone.seen.sent.slice(tap.from).filter((f) => f.path === path).pop();
  const reply = frame && phone.seen.replies.get(frame.id);
  if (!reply || reply.ok !== true) {
    // What the page asked after the tap and what came back, in ms from the tap, and its notice.
    const asks = phone.seen.sent.slice(tap.from).map((f) => {
      const answer = phone.seen.replies.get(f.id);
      return f.path + " +" + (f.at - tap.at) + " → " + (answer ? (answer.ok ? "ok" : answer.error) + " +" +
        (phone.seen.replyAt.get(f.id) - tap.at) : "no answer");
    });
    const shown = await phone.page.locator("#notice").textContent().catch(() => null);
    phone.faults.push(tap.kind + " tap " + (frame ? "came back " + JSON.stringify(reply && reply.error) : "sent nothing") +
      " (asks: " + asks.join("; ") + "; notice " + JSON.stringify(shown) + ")");
    return;
  }
  const bus = String(BUS[phone.member]).padStart(2, "0");
  if (tap.kind === "mute") {
    const on = await mixerValue("/ch/17/mix/" + bus + "/on");
    if (on !== (tap.expect ? 1 : 0)) phone.faults.push("mute tap for on " + tap.expect + ", the mixer holds " + on);
    else tap.landed = true;
  } else {
    const held = faderDb(await mixerValue("/bus/" + bus + "/mix/fader"));
    const stored = reply.value.result.mix.master_db;
    if (Math.abs(held - stored) >= 0.25) phone.faults.push("master tap stored " + stored + " dB, the mixer holds " + held.toFixed(2));
    else tap.landed = true;
  }
}

// What the page shows of channel 17 and the master equals what the mixer holds.
async function checkShown(phone) {
  const { page, member } = phone;
  const bus = String(BUS[member]).padStart(2, "0");
  const level = faderDb(await mixerValue("/ch/17/mix/" + bus + "/level"));
  const on = (await mixerValue("/ch/17/mix/" + bus + "/on")) === 1;
  const master = faderDb(await mixerValue("/bus/" + bus + "/mix/fader"));
  const shown = {
    level: parseDb(await label17(page)),
    on: !(await page.locator('#channelGrid [data-ch="17"] button[data-mute]').getAttribute("class")).split(" ").includes("active"),
    master: parseDb(await page.locator("#masterValue").textContent()),
  };
  if (Math.abs(shown.level - level) > 0.1 || shown.on !== on || Math.abs(shown.master - master) > 0.1) {
    phone.faults.push("shows " + JSON.stringify(shown) + ", the mixer holds " + JSON.stringify({ level, on, master }));
  }
}

// Reads and commands of every phone: how many, how many came back busy, and the other errors.
function tally(phones) {
  const out = { reads: 0, readsBusy: 0, commands: 0, commandsBusy: 0, errors: new Set() };
  for (const phone of phones) {
    for (const frame of phone.seen.sent) {
      const reply = phone.seen.replies.get(frame.id);
      if (!reply) continue;
      const read = frame.path === "state";
      if (!read && frame.path !== "mix/send" && frame.path !== "mix/master") continue;
      out[read ? "reads" : "commands"] += 1;
      if (reply.ok === true) continue;
      if (reply.error === BUSY) out[read ? "readsBusy" : "commandsBusy"] += 1;
      else out.errors.add(frame.path + ": " + reply.error);
    }
  }
  out.readsBusyShare = out.reads ? out.readsBusy / out.reads : 0;
  out.commandsBusyShare = out.commands ? out.commandsBusy / out.commands : 0;
  return out;
}

// Each phone, starting `i × every ÷ phones` into the run, until `runMs` is over: every `every`
// ms a drag of about 2 s ending on a level that moves from round to round, then a tap on the on
// button or on the master, each checked on the mixer once it settled.
async function playRounds(phones, runMs, every) {
  const started = Date.now();
  await Promise.all(phones.map(async (phone, i) => {
    await sleep(i * every / phones.length);
    for (let round = 0; Date.now() - started < runMs; round += 1) {
      const begun = Date.now();
      await touchDrag(phone, BAND_DB[phone.member] + (round % 5) - 2, 2000);
      await settled(phone, "a drag").catch((error) => phone.faults.push(error.message));
      await checkDrag(phone);
      if (round % 2 === 0) await tapMute(phone); else await tapMaster(phone, round % 4 === 1 ? 1 : -1);
      await settled(phone, "a tap").catch((error) => phone.faults.push(error.message));
      await checkTap(phone);
      await sleep(Math.max(0, every - (Date.now() - begun)));
    }
  }));
  return { started, ended: Date.now() };
}

module.exports = { BUSY, MEMBERS, BAND_DB, control, MixerWrites, desktopBeside, strayWrites, openPhones, playRounds, checkShown, tally, percentile, sleep };
