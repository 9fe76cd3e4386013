// Administrators' policies as the real Chromium reads them. Run as root,
// the test moves itself into a private mount namespace, where a folder of
// its own is mounted over /etc/chromium: policy files and system-wide
// manifests are staged there, and nothing reaches the real /etc. For each
// case Chromium starts afresh (it reads its policies as it starts), the
// probe extension sends a native message, and the doctor, run in the same
// namespace, must judge as Chromium did and quote what Chromium said.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const lib = require('./lib');

const CHROMIUM = '/usr/bin/chromium';
const ETC = '/etc/chromium';
lib.skipUnless(CHROMIUM, 'apt-get install chromium');
const { bridge, recordingHost } = lib.builtPrograms();

// Outside the namespace: say why it cannot be made, or run this file again inside it.
if (process.env.RAVLO_E2E_PRIVATE_ETC !== '1') {
  const why = process.getuid() !== 0 ? 'not root: only root may mount a folder over /etc/chromium'
    : !fs.existsSync(ETC) ? `${ETC} does not exist, so there is nothing to mount over`
    : spawnSync('unshare', ['-m', 'true']).status !== 0 ? '`unshare -m` fails here (no mount namespaces)'
    : '';
  if (why) {
    console.log(`SKIP: ${why}`);
    process.exit(77);
  }
  const inside = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath, __filename,
    ...process.argv.slice(2)], { stdio: 'inherit', env: { ...process.env, RAVLO_E2E_PRIVATE_ETC: '1' } });
  process.exit(inside.status ?? 1);
}

const { describe, before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const extensionDir = path.join(__dirname, 'chromium-extension');
const extensionId = lib.extensionIdFromKey(
  JSON.parse(fs.readFileSync(path.join(extensionDir, 'manifest.json'), 'utf8')).key);
const REACHED = 'reached the host';

lib.watchdog(240);

// A folder of ours in place of /etc/chromium, with what Debian put there.
const etc = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-e2e-etc-chromium-'));
for (const f of fs.readdirSync(ETC)) fs.cpSync(path.join(ETC, f), path.join(etc, f), { recursive: true });
const mounted = spawnSync('mount', ['--bind', etc, ETC], { encoding: 'utf8' });
if (mounted.status !== 0) {
  console.log(`SKIP: mount --bind over ${ETC} failed: ${mounted.stderr}`);
  process.exit(77);
}
const managed = path.join(ETC, 'policies/managed');
const systemManifest = path.join(ETC, 'native-messaging-hosts', `${lib.HOST_NAME}.json`);

// Each case: the policy files it stages, by name, and, when set, a system-wide registration beside them.
const blocksAll = '{"NativeMessagingBlocklist": ["*"]}';
const cases = [
  { name: 'blocklist *', files: { 'policy.json': blocksAll } },
  { name: 'blocklist * with a comment and a trailing comma',
    files: { 'policy.json': '{\n  // by hand\n  "NativeMessagingBlocklist": ["*",],\n}\n' } },
  { name: 'blocklist * in a hidden file', files: { '.h.json': blocksAll } },
  { name: 'blocklist * in a.json, [] in z.json',
    files: { 'a.json': blocksAll, 'z.json': '{"NativeMessagingBlocklist": []}' } },
  { name: 'blocklist * in B.json, [] in a.json', // byte order: "B" before "a"
    files: { 'B.json': blocksAll, 'a.json': '{"NativeMessagingBlocklist": []}' } },
  { name: 'blocklist * in a.json, a string in z.json',
    files: { 'a.json': blocksAll, 'z.json': '{"NativeMessagingBlocklist": "*"}' } },
  { name: 'blocklist * in a.json, [] in z.json that is not JSON',
    files: { 'a.json': blocksAll, 'z.json': '{"NativeMessagingBlocklist": [],,}' } },
  { name: 'user-level hosts off, only a per-user manifest',
    files: { 'policy.json': '{"NativeMessagingUserLevelHosts": false}' } },
  // Chromium reads manifests at each connection: the same browser, with the registration added.
  { name: 'user-level hosts off, a good system-wide manifest', sameBrowser: true, system: true },
];

describe('Chromium under policies', { timeout: 220000 }, () => {
  const home = new lib.Home('ravlo-e2e-chromium-policy-');
  const env = home.env();
  delete env.RAVLO_POLICY_ROOT;

  before(() => {
    fs.mkdirSync(home.path('.config/chromium'), { recursive: true });
    const installed = home.bridge(bridge, ['install', '--host', recordingHost, '--extension-id', extensionId]);
    assert.equal(installed.status, 0, installed.out + installed.err);
  });

  after(() => {
    home.remove();
    spawnSync('umount', [ETC]);
    fs.rmSync(etc, { recursive: true, force: true });
  });

  // Chromium started on the staged policies; send() is what it tells the probe for one ping.
  async function startChromium() {
    const { context, worker } = await lib.launchChromiumProbe(chromium, {
      executablePath: CHROMIUM, userDataDir: home.path('.config/chromium'), env, extensionDir, extensionId,
    });
    const send = async () => {
      const got = await worker.evaluate((m) => self.sendToHost(m), { action: 'ping' });
      if (got.reply && JSON.stringify(got.reply) === lib.PING_REPLY) return REACHED;
      return got.error || `an unexpected answer: ${JSON.stringify(got)}`;
    };
    return { context, send };
  }

  // The doctor's verdict on the same machine: the words it quotes for its first failure, or that it passes.
  function doctorSays() {
    const r = spawnSync(bridge, ['doctor', '--json', '--browser', 'chromium', '--extension-id', extensionId],
      { env, encoding: 'utf8', timeout: 60000 });
    const doc = JSON.parse(r.stdout);
    const section = doc.sections.find((s) => s.key === 'chromium');
    assert.ok(section, r.stdout);
    const failure = section.checks.find((c) => c.ok === false && c.problem);
    return { says: failure ? failure.problem.says : REACHED, policy: section.checks.find((c) => c.id === 'policy') };
  }

  test('for each policy case, the doctor judges as Chromium did and quotes what it said', async () => {
    const said = {};
    const quoted = {};
    const policyPassed = {};
    let browser;
    try {
      for (const c of cases) {
        if (!c.sameBrowser) {
          if (browser) await browser.context.close();
          browser = undefined;
          fs.rmSync(path.join(ETC, 'policies'), { recursive: true, force: true });
          fs.rmSync(path.dirname(systemManifest), { recursive: true, force: true });
          fs.mkdirSync(managed, { recursive: true });
          for (const [name, text] of Object.entries(c.files)) fs.writeFileSync(path.join(managed, name), text);
        }
        if (c.system) {
          const r = spawnSync(bridge, ['install', '--system', '--browser', 'chromium', '--host', recordingHost,
            '--extension-id', extensionId], { env, encoding: 'utf8', timeout: 60000 });
          assert.equal(r.status, 0, r.stdout + r.stderr);
          assert.ok(fs.existsSync(systemManifest), r.stdout);
        }
        browser = browser || await startChromium();
        said[c.name] = await browser.send();
        const doctor = doctorSays();
        quoted[c.name] = doctor.says;
        policyPassed[c.name] = doctor.policy.ok;
      }
    } finally {
      if (browser) await browser.context.close();
    }
    console.log(`# Chromium's words: ${JSON.stringify(said, null, 1).replace(/\n/g, '\n# ')}`);
    assert.equal(said['blocklist *'], 'Access to the native messaging host was disabled by the system administrator.');
    assert.equal(said['user-level hosts off, only a per-user manifest'], 'Specified native messaging host not found.');
    assert.deepEqual(quoted, said);
    // The policy check passes exactly where Chromium reached the host.
    assert.deepEqual(policyPassed, Object.fromEntries(Object.entries(said).map(([k, v]) => [k, v === REACHED])));
  });
});
