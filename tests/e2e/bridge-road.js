#!/usr/bin/env node
// The road of a flow's starts, from the bridge recordings the program writes with
// VEXIL_TEST_BRIDGE_RECORD ("page\t<text>" and "host\t<text>" lines):
//   bridge-road.js <out.json> <start>=<recording>...
// writes {"starts": [{"name", "steps": [{"page": <text as sent>, "reply": <reply or null>}]}]}:
// each message of the page in the order sent, as its exact text, with the host's reply to it
// (the reply record of the "response" envelope; null when none came or none is due). The
// harness's own messages (types "e2e...") are left out: another system replays the page's.
//   bridge-road.js --same-page <a.json> <b.json>
// succeeds when both roads send the same page messages (their request numbers aside, in any
// order), and else names one that differs.
'use strict';

const fs = require('fs');

function fail(text) {
  process.stderr.write(`bridge-road: ${text}\n`);
  process.exit(1);
}

function readRecording(file) {
  const page = [];
  const replies = new Map();
  const lines = fs.readFileSync(file, 'utf8').split('\n').filter((line) => line !== '');
  for (const [at, line] of lines.entries()) {
    const tab = line.indexOf('\t');
    const from = line.slice(0, tab);
    const text = line.slice(tab + 1);
    let message;
    try {
      message = JSON.parse(text);
    } catch (e) {
      fail(`${file}:${at + 1}: not a JSON message: ${text.slice(0, 80)}`);
    }
    if (from === 'page') {
      if (typeof message.type === 'string' && message.type.startsWith('e2e')) continue;
      page.push({ text, id: typeof message.requestId === 'string' ? message.requestId : null });
    } else if (from === 'host') {
      const reply = message.payload;
      if (message.type === 'response' && reply && typeof reply.requestId === 'string') replies.set(reply.requestId, reply);
    } else {
      fail(`${file}:${at + 1}: neither the page's nor the host's: ${line.slice(0, 80)}`);
    }
  }
  return page.map((m) => ({ page: m.text, reply: m.id !== null && replies.has(m.id) ? replies.get(m.id) : null }));
}

const args = process.argv.slice(2);
if (args[0] === '--same-page') {
  if (args.length !== 3) fail('usage: bridge-road.js --same-page <a.json> <b.json>');
  const [a, b] = args.slice(1).map((file) => JSON.parse(fs.readFileSync(file, 'utf8')).starts);
  if (a.length !== b.length) fail(`${a.length} starts against ${b.length}`);
  // The page numbers its requests in the order it sends them, and a few go out side by side
  // (the boot's, the update check), so that order and those numbers vary from run to run.
  const sent = (start) => start.steps.map((step) => {
    const message = JSON.parse(step.page);
    delete message.requestId;
    return JSON.stringify(message);
  }).sort();
  for (const [i, start] of a.entries()) {
    const x = sent(start);
    const y = sent(b[i]);
    const missing = (from, to) => from.find((m) => from.filter((n) => n === m).length > to.filter((n) => n === m).length);
    const extra = missing(x, y);
    if (extra) fail(`start ${start.name}: the first road sends ${extra} more often`);
    const less = missing(y, x);
    if (less) fail(`start ${start.name}: the second road sends ${less} more often`);
  }
  process.exit(0);
}

if (args.length < 2) fail('usage: bridge-road.js <out.json> <start>=<recording>...');
const starts = args.slice(1).map((arg) => {
  const eq = arg.indexOf('=');
  if (eq <= 0) fail(`not <start>=<recording>: ${arg}`);
  const steps = readRecording(arg.slice(eq + 1));
  if (steps.length === 0) fail(`${arg.slice(eq + 1)}: the page sent nothing`);
  return { name: arg.slice(0, eq), steps };
});
fs.writeFileSync(args[0], JSON.stringify({ starts }, null, 2) + '\n');
