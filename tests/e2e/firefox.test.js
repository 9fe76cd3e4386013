// The same road in a real Firefox: Firefox ESR starts once in a home of ours
// and makes its own folders, `ravlo-bridge install` finds it there and
// registers the host, then Firefox starts headless on a profile with our
// unsigned probe add-on sideloaded, and the add-on reports what it got.
'use strict';
const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const os = require('node:os');
const { spawn } = require('node:child_process');
const lib = require('./lib');

const FIREFOX = '/usr/bin/firefox-esr';
lib.skipUnless(FIREFOX, 'apt-get install firefox-esr');
const { bridge, recordingHost } = lib.builtPrograms();

const extensionDir = path.join(__dirname, 'firefox-extension');
const GECKO_ID = JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8'))
  .browser_specific_settings.gecko.id;
const EDGE_COMPANION_ID = 'hgmpbocjkaenfidlmhbgpkcoejnadfil';

let firefox;
// Firefox and everything it started (content processes, hosts) share its
// process group: end them all.
function stopFirefox() {
  if (firefox && firefox.exitCode === null && firefox.signalCode === null) {
    try { process.kill(-firefox.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}
process.on('exit', stopFirefox);
lib.watchdog(240, stopFirefox);

describe('Firefox', { timeout: 200000 }, () => {
  const home = new lib.Home('ravlo-e2e-firefox-');
  const profile = home.path('profile');
  let report;
  let record;
  let firefoxOutput = '';
  const manifestFile = home.path('.mozilla/native-messaging-hosts', `${lib.HOST_NAME}.json`);
  const register = () => {
    const r = home.bridge(bridge, ['install', '--host', recordingHost, '--firefox-extension-id', GECKO_ID]);
    assert.equal(r.status, 0, r.out + r.err);
  };

  // The add-on asks for each failure case in turn; staging waits for the test that measures them.
  let openGate;
  const gate = new Promise((resolve) => { openGate = resolve; });
  let measuredAll;
  const measured = new Promise((resolve) => { measuredAll = resolve; });
  const said = {};
  const quoted = {};
  let kinds;
  let current = -1;
  const control = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      try {
        if (req.url === '/next') {
          await gate;
          current++;
          if (current >= kinds.length) {
            register();
            res.end(JSON.stringify({ done: true }));
            measuredAll();
            return;
          }
          fs.rmSync(manifestFile, { force: true, recursive: true });
          register();
          kinds[current].stage();
          res.end(JSON.stringify({ name: kinds[current].name }));
        } else if (req.url === '/result') {
          const { name, result } = JSON.parse(body);
          const kind = kinds.find((k) => k.name === name);
          said[name] = result.error || `reached the host: ${JSON.stringify(result)}`;
          quoted[name] = lib.doctorQuote(home, bridge, ['--firefox-extension-id', GECKO_ID, '--browser', 'firefox'],
            'firefox', kind.check);
          res.end('ok');
        } else {
          res.statusCode = 404;
          res.end();
        }
      } catch (e) {
        quoted[`error at case ${current}`] = String(e.stack || e);
        res.statusCode = 500;
        res.end(JSON.stringify({ done: true }));
        measuredAll();
      }
    });
  });

  // Starts Firefox on no profile of ours, until its profile list is written, then ends it.
  async function firstStart() {
    firefox = spawn(FIREFOX, ['--headless', '--no-remote', 'about:blank'], {
      env: home.env(), detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    });
    firefox.stdout.on('data', (d) => { firefoxOutput += d; });
    firefox.stderr.on('data', (d) => { firefoxOutput += d; });
    const lists = ['.mozilla/firefox/profiles.ini', '.config/mozilla/firefox/profiles.ini'].map((p) => home.path(p));
    try {
      const made = await lib.waitFor('Firefox\'s own profile folder', 60, () => {
        if (firefox.exitCode !== null) throw new Error(`Firefox exited with status ${firefox.exitCode}`);
        return lists.find((p) => fs.existsSync(p));
      });
      console.log(`# Firefox's first start made ${path.relative(home.dir, made)}`);
    } catch (e) {
      e.message += `\nFirefox said:\n${firefoxOutput.slice(-4000)}`;
      throw e;
    } finally {
      const first = firefox;
      stopFirefox();
      if (first.exitCode === null && first.signalCode === null) await new Promise((r) => first.once('exit', r));
      firefoxOutput = '';
    }
  }

  before(async () => {
    // As a new user's: Firefox's first start makes its own folder (~/.mozilla,
    // or ~/.config/mozilla from Firefox 147 on), and nothing else makes one.
    await firstStart();
    const installed = home.bridge(bridge, ['install', '--host', recordingHost, '--firefox-extension-id', GECKO_ID]);
    assert.equal(installed.status, 0, installed.out + installed.err);
    assert.match(installed.out, /^Firefox +written /m);

    kinds = lib.failureKinds(home, manifestFile, 'firefox');
    await new Promise((resolve) => control.listen(0, '127.0.0.1', resolve));
    // The package carries where the test listens; the folder in the repository stays as it is.
    const packaged = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-e2e-addon-'));
    for (const f of fs.readdirSync(extensionDir)) fs.copyFileSync(path.join(extensionDir, f), path.join(packaged, f));
    fs.writeFileSync(path.join(packaged, 'control.json'), JSON.stringify({ port: control.address().port }));

    // ESR lets an unsigned add-on in; a sideloaded one is enabled without asking.
    fs.mkdirSync(path.join(profile, 'extensions'), { recursive: true });
    fs.writeFileSync(path.join(profile, 'extensions', `${GECKO_ID}.xpi`), lib.zipFolder(packaged));
    fs.rmSync(packaged, { recursive: true });
    const prefs = {
      'xpinstall.signatures.required': false,
      'extensions.autoDisableScopes': 0,
      'extensions.enabledScopes': 15,
      'extensions.update.enabled': false,
      'extensions.getAddons.cache.enabled': false,
      'app.update.auto': false,
      'app.normandy.enabled': false,
      'browser.shell.checkDefaultBrowser': false,
      'browser.startup.page': 0,
      'browser.aboutwelcome.enabled': false,
      'datareporting.policy.dataSubmissionEnabled': false,
      'toolkit.telemetry.reportingpolicy.firstRun': false,
      'network.connectivity-service.enabled': false,
      'network.captive-portal-service.enabled': false,
    };
    fs.writeFileSync(path.join(profile, 'user.js'),
      Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));

    firefox = spawn(FIREFOX, ['--headless', '--profile', profile, '--no-remote', 'about:blank'], {
      env: home.env(), detached: true, stdio: ['ignore', 'pipe', 'pipe'],
    });
    firefox.stdout.on('data', (d) => { firefoxOutput += d; });
    firefox.stderr.on('data', (d) => { firefoxOutput += d; });

    const firefoxFile = path.join(home.support, 'companion-presence-firefox.json');
    try {
      report = await lib.waitFor('the add-on\'s report', 120, () => {
        if (firefox.exitCode !== null) throw new Error(`Firefox exited with status ${firefox.exitCode}`);
        if (!fs.existsSync(firefoxFile)) return undefined;
        const recordNow = JSON.parse(fs.readFileSync(firefoxFile, 'utf8'));
        if (!recordNow.message.report) return undefined; // the Edge-id presence also writes it
        record = recordNow;
        return recordNow.message.report;
      });
    } catch (e) {
      e.message += `\nFirefox said:\n${firefoxOutput.slice(-4000)}`;
      throw e;
    }
  });

  after(() => {
    stopFirefox();
    control.close();
    home.remove();
  });

  test('ping and an unknown action get their exact replies', () => {
    assert.equal(JSON.stringify(report.ping.reply), lib.PING_REPLY, JSON.stringify(report.ping));
    assert.deepEqual(report.unknown, { reply: { ok: false, error: 'unsupported_action' } });
  });

  test('a message over 256 KiB is refused as too large', () => {
    const { attempts, errors, last } = report.oversize;
    assert.deepEqual(last, { reply: { ok: false, error: 'message_too_large' } }, JSON.stringify(report.oversize));
    // The only failure allowed is Firefox's own report of the failed write.
    for (const e of errors) assert.equal(e, 'An unexpected error occurred');
    console.log(`# message_too_large reached Firefox on attempt ${attempts}`);
  });

  test('download_best is launched with the message Firefox sent', async () => {
    assert.deepEqual(report.download_best, { reply: { ok: true, launched: true } });
    const argv = await lib.launchRecord(home);
    assert.deepEqual(argv.slice(0, 4), ['open', '-g', '-b', 'com.ravlo.Ravlo']);
    assert.deepEqual(lib.decodeLaunchUrl(argv[4]),
      { action: 'download_best', url: 'https://example.org/firefox?a=1&b=2', extension_id: GECKO_ID });
  });

  test('presence with the Edge companion id writes the edge file', () => {
    assert.deepEqual(report.edge_presence, { reply: { ok: true, presence_recorded: true, bridge: lib.VERSION } });
    const edge = home.presence('edge');
    assert.equal(edge.extension_id, EDGE_COMPANION_ID);
    assert.deepEqual(edge.message, { action: 'presence', extension_id: EDGE_COMPANION_ID, browser_family: 'firefox' });
  });

  test('the add-on id is recorded, in the generic and the firefox file', () => {
    assert.equal(record.extension_id, GECKO_ID);
    assert.equal(record.bridge_version, lib.VERSION);
    const generic = home.presence();
    assert.equal(generic.extension_id, GECKO_ID);
    assert.deepEqual(generic.message, record.message);
    assert.deepEqual(home.leftovers(), []);
  });

  test('for each failure, the doctor quotes exactly what Firefox told the add-on', async () => {
    openGate();
    await measured;
    console.log(`# Firefox's words: ${JSON.stringify(said, null, 1).replace(/\n/g, '\n# ')}`);
    assert.deepEqual(quoted, said);
  });

  test('doctor passes on this registration', () => {
    const r = home.bridge(bridge, ['doctor', '--firefox-extension-id', GECKO_ID]);
    assert.equal(r.status, 0, r.out);
    assert.match(r.out, new RegExp(`\\[ok\\]   allowed extensions include ${GECKO_ID.replace(/\./g, '\\.')}`));
  });
});
