// The user's road in a real Chromium: `ravlo-bridge install` registers the
// host in a home of ours, Chromium starts on that home with our probe
// extension, and the probe's service worker sends native messages.
'use strict';
const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const lib = require('./lib');

const CHROMIUM = '/usr/bin/chromium';
lib.skipUnless(CHROMIUM, 'apt-get install chromium');
const { bridge, recordingHost } = lib.builtPrograms();
const { chromium } = require('playwright-core');

const extensionDir = path.join(__dirname, 'chromium-extension');
const extensionId = lib.extensionIdFromKey(
  JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8')).key);

let context;
lib.watchdog(240);

describe('Chromium', { timeout: 200000 }, () => {
  const home = new lib.Home('ravlo-e2e-chromium-');
  const manifestFile = home.path('.config/chromium/NativeMessagingHosts', `${lib.HOST_NAME}.json`);
  let worker;
  const send = (message) => worker.evaluate((m) => self.sendToHost(m), message);

  before(async () => {
    fs.mkdirSync(home.path('.config/chromium'), { recursive: true });
    const installed = home.bridge(bridge, ['install', '--host', recordingHost, '--extension-id', extensionId]);
    assert.equal(installed.status, 0, installed.out + installed.err);
    assert.match(installed.out, /^Chromium +written /m);

    // Chromium's own profile folder, as a user's is: it reads per-user host
    // manifests from the NativeMessagingHosts folder of the profile it runs on.
    ({ context, worker } = await lib.launchChromiumProbe(chromium, {
      executablePath: CHROMIUM, userDataDir: home.path('.config/chromium'), env: home.env(), extensionDir, extensionId,
    }));
  });

  after(async () => {
    if (context) await context.close();
    context = undefined;
    home.remove();
  });

  test('ping and an unknown action get their exact replies', async () => {
    const ping = await send({ action: 'ping' });
    assert.equal(JSON.stringify(ping.reply), lib.PING_REPLY, JSON.stringify(ping));
    const unknown = await send({ action: 'dance', extension_id: extensionId });
    assert.deepEqual(unknown, { reply: { ok: false, error: 'unsupported_action' } });
  });

  test('a message over 256 KiB is refused as too large', async () => {
    // The host answers after the length alone and exits without reading the
    // body, so Chromium's write of the rest can fail before it reads the
    // reply; it then reports a communication error instead (about one send
    // in ten here). The reply must get through on some attempt, and a
    // failed attempt may only be that error.
    const attempts = [];
    for (let i = 0; i < 10; i++) {
      const r = await send({ action: 'ping', pad: 'x'.repeat(300 * 1024) });
      attempts.push(r);
      if (r.reply) break;
      assert.deepEqual(r, { error: 'Error when communicating with the native messaging host.' });
    }
    assert.deepEqual(attempts.at(-1), { reply: { ok: false, error: 'message_too_large' } },
      JSON.stringify(attempts));
    if (attempts.length > 1) console.log(`# message_too_large reached Chromium on attempt ${attempts.length}`);
  });

  test('presence writes the generic and the chromium file with what Chromium sent', async () => {
    const message = { action: 'presence', browser_family: 'chromium', extension_id: extensionId,
      version: '1.2.3', note: 'caf\u00e9 \u2603' };
    const r = await send(message);
    assert.deepEqual(r, { reply: { ok: true, presence_recorded: true, bridge: lib.VERSION } });
    for (const family of [undefined, 'chromium']) {
      const record = home.presence(family);
      assert.deepEqual(record.message, message, `file of family ${family}`);
      assert.equal(record.extension_id, extensionId);
      assert.equal(record.bridge_version, lib.VERSION);
    }
    assert.deepEqual(home.leftovers(), []);
  });

  for (const action of ['open', 'download_best']) {
    test(`${action} is launched with the message Chromium sent`, async () => {
      fs.rmSync(home.launchRecord, { force: true });
      const message = { action, url: 'https://example.org/watch?v=1&t=2', title: 'A \u00fcber "title"',
        extension_id: extensionId };
      const r = await send(message);
      assert.deepEqual(r, { reply: { ok: true, launched: true } });
      const argv = await lib.launchRecord(home);
      assert.deepEqual(argv.slice(0, 4), ['open', '-g', '-b', 'com.ravlo.Ravlo']);
      assert.equal(argv.length, 5);
      assert.deepEqual(lib.decodeLaunchUrl(argv[4]), message);
    });
  }

  test('twenty presence messages at once all succeed and leave whole files', async () => {
    const messages = Array.from({ length: 20 }, (_, i) => ({
      action: 'presence', browser_family: 'chromium', extension_id: extensionId, n: i, pad: 'p'.repeat(i * 500),
    }));
    const replies = await Promise.all(messages.map((m) => send(m)));
    replies.forEach((r, i) =>
      assert.deepEqual(r, { reply: { ok: true, presence_recorded: true, bridge: lib.VERSION } }, `message ${i}`));
    for (const family of [undefined, 'chromium']) {
      const record = home.presence(family); // parses: the file is whole
      assert.deepEqual(record.message, messages[record.message.n], `file of family ${family}`);
    }
    assert.deepEqual(home.leftovers(), []);
  });

  test('doctor passes on this registration and names what breaks it', async () => {
    const good = home.bridge(bridge, ['doctor', '--extension-id', extensionId]);
    assert.equal(good.status, 0, good.out);
    assert.match(good.out, /^Chromium +.*\n(  \[ok\] .*\n)+/m);

    // The manifest's path wrong: Chromium cannot start the host, doctor says how to fix it.
    const manifest = JSON.parse(fs.readFileSync(manifestFile, 'utf8'));
    fs.writeFileSync(manifestFile, JSON.stringify({ ...manifest, path: home.path('nowhere/host') }));
    const noHost = await send({ action: 'ping' });
    assert.ok(noHost.error, `Chromium reached a host that is not there: ${JSON.stringify(noHost)}`);
    const wrongPath = home.bridge(bridge, ['doctor', '--extension-id', extensionId]);
    assert.equal(wrongPath.status, 1, wrongPath.out);
    assert.match(wrongPath.out, /\[FAIL\] host present and executable: .*nowhere\/host does not exist\n +fix: .*install-host/);

    // A plain install keeps the probe's id; taken away by name, Chromium forbids
    // the probe, and doctor says which id to add.
    const plain = home.bridge(bridge, ['install', '--host', recordingHost]);
    assert.equal(plain.status, 0, plain.out + plain.err);
    const kept = await send({ action: 'ping' });
    assert.equal(JSON.stringify(kept.reply), lib.PING_REPLY, JSON.stringify(kept));
    const withoutId = home.bridge(bridge, ['install', '--host', recordingHost, '--remove-extension-id', extensionId]);
    assert.equal(withoutId.status, 0, withoutId.out + withoutId.err);
    const forbidden = await send({ action: 'ping' });
    assert.match(String(forbidden.error), /forbidden/i, JSON.stringify(forbidden));
    const missingId = home.bridge(bridge, ['doctor', '--extension-id', extensionId]);
    assert.equal(missingId.status, 1, missingId.out);
    assert.match(missingId.out,
      new RegExp(`\\[FAIL\\] allowed origins include the companion and ${extensionId}: missing: chrome-extension://${extensionId}/\\n +fix: .*forbidden.*ravlo-bridge install --extension-id ${extensionId}`));

    // The fix it names works.
    const fixed = home.bridge(bridge, ['install', '--host', recordingHost, '--extension-id', extensionId]);
    assert.equal(fixed.status, 0, fixed.out + fixed.err);
    const ping = await send({ action: 'ping' });
    assert.equal(JSON.stringify(ping.reply), lib.PING_REPLY, JSON.stringify(ping));
  });

  test('for each failure, the doctor quotes what Chromium told the extension', async () => {
    const register = () => {
      const r = home.bridge(bridge, ['install', '--host', recordingHost, '--extension-id', extensionId]);
      assert.equal(r.status, 0, r.out + r.err);
    };
    // Where the host starts and fails, Chromium's words race (its write to
    // the host against its read of the host's end): each case is pinged
    // more than once, and every phrase it gave must be among the doctor's.
    const said = {};
    const unquoted = {};
    for (const kind of lib.failureKinds(home, manifestFile, 'chromium')) {
      register();
      kind.stage();
      const words = new Set();
      for (let i = 0; i < 3; i++) {
        const got = await send({ action: 'ping' });
        words.add(got.error || `reached the host: ${JSON.stringify(got)}`);
      }
      said[kind.name] = [...words];
      const phrases = lib.doctorPhrases(home, bridge, ['--extension-id', extensionId, '--browser', 'chromium'],
        'chromium', kind.check);
      if (said[kind.name].some((w) => !phrases.includes(w))) unquoted[kind.name] = { chromium: said[kind.name], doctor: phrases };
      fs.rmSync(manifestFile, { force: true, recursive: true });
    }
    register();

    // Chromium reads comments in a manifest: the doctor must neither fail nor advise --force over them.
    const text = fs.readFileSync(manifestFile, 'utf8');
    fs.writeFileSync(manifestFile, `// written by hand\n${text.replace('{', '{ /* ours */')}`);
    const commented = await send({ action: 'ping' });
    assert.equal(JSON.stringify(commented.reply), lib.PING_REPLY, JSON.stringify(commented));
    const doctor = home.bridge(bridge, ['doctor', '--json', '--extension-id', extensionId, '--browser', 'chromium']);
    assert.equal(JSON.parse(doctor.out).sections.find((s) => s.key === 'chromium').ok, true, doctor.out);
    fs.rmSync(manifestFile);
    register();
    console.log(`# Chromium's words: ${JSON.stringify(said, null, 1).replace(/\n/g, '\n# ')}`);
    assert.deepEqual(unquoted, {});
  });
});
