// No driver reaches into Firefox: at start-up this sends its cases to the
// host, then reports every reply in one final "presence" message, which the
// host writes to the firefox presence file for the test to read back.
'use strict';
const HOST = 'com.ravlo.native_messaging';
const EDGE_COMPANION_ID = 'hgmpbocjkaenfidlmhbgpkcoejnadfil';

async function send(message) {
  try {
    return { reply: await browser.runtime.sendNativeMessage(HOST, message) };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

async function run() {
  const report = {};
  report.ping = await send({ action: 'ping' });
  report.unknown = await send({ action: 'dance' });
  // The host answers an oversize length at once and exits unread; Firefox's
  // write of the rest then fails, and it usually reports that failure
  // instead of the reply it may already hold. Try until the reply wins.
  report.oversize = { attempts: 0, errors: [], last: null };
  for (let i = 0; i < 200; i++) {
    const r = await send({ action: 'ping', pad: 'x'.repeat(300 * 1024) });
    report.oversize.attempts++;
    report.oversize.last = r;
    if (r.reply) break;
    if (!report.oversize.errors.includes(r.error)) report.oversize.errors.push(r.error);
  }
  report.download_best = await send({
    action: 'download_best', url: 'https://example.org/firefox?a=1&b=2', extension_id: browser.runtime.id,
  });
  report.edge_presence = await send({ action: 'presence', extension_id: EDGE_COMPANION_ID, browser_family: 'firefox' });
  await send({ action: 'presence', browser_family: 'firefox', extension_id: browser.runtime.id, report });
}

// When the test serves failure cases (control.json, added to the package by
// the test, names its port), it stages each one before answering /next; the
// add-on sends one native message and hands back what Firefox said.
async function control() {
  let config;
  try {
    config = await (await fetch(browser.runtime.getURL('control.json'))).json();
  } catch {
    return;
  }
  const base = `http://127.0.0.1:${config.port}`;
  for (;;) {
    const next = await (await fetch(`${base}/next`)).json();
    if (next.done) return;
    const result = await send({ action: 'ping' });
    await fetch(`${base}/result`, { method: 'POST', body: JSON.stringify({ name: next.name, result }) });
  }
}

run().then(control);
