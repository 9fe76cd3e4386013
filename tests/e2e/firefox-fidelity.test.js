// The doctor judged against the real Firefox ESR, case by case. Each row
// stages one situation (a broken per-user manifest, a system-wide one, a
// host that misbehaves, an administrator's policies.json), the probe add-on
// sends pings through native messaging, and `ravlo-bridge doctor --json`
// runs on the same home as the same user. A row passes when the doctor
// judges as Firefox did: it says the host is reached exactly when the ping
// got its reply, and every phrase Firefox gave is among the doctor's.
//
// Run as root, the test moves itself into a private mount namespace with
// scratch folders over /usr/lib/mozilla, Firefox's distribution folder and
// /etc (an overlay, so that /etc/firefox can exist here only), and runs
// Firefox and the doctor as nobody, so that file modes count. Without root
// or mount namespaces, the rows that need system folders skip, saying why.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { spawn, spawnSync } = require('node:child_process');
const lib = require('./lib');

const FIREFOX = '/usr/bin/firefox-esr';
const SYSTEM_HOSTS = '/usr/lib/mozilla';
const DISTRIBUTION = '/usr/lib/firefox-esr/distribution';
lib.skipUnless(FIREFOX, 'apt-get install firefox-esr');
const { bridge, recordingHost } = lib.builtPrograms();
const INSIDE = 'RAVLO_E2E_FIREFOX_NAMESPACE';

// Outside the namespace: enter it when we may, else run the rows that need none.
if (process.env[INSIDE] === undefined) {
  const why = process.getuid() !== 0 ? 'not root: only root may mount scratch folders over the system ones'
    : spawnSync('unshare', ['-m', 'true']).status !== 0 ? '`unshare -m` fails here (no mount namespaces)'
    : '';
  if (why) {
    process.env[INSIDE] = why;
  } else {
    const inside = spawnSync('unshare', ['-m', '--propagation', 'private', process.execPath, __filename,
      ...process.argv.slice(2)], { stdio: 'inherit', env: { ...process.env, [INSIDE]: '' } });
    process.exit(inside.status ?? 1);
  }
}

const { test } = require('node:test');
const assert = require('node:assert/strict');

const GECKO_ID = JSON.parse(fs.readFileSync(path.join(__dirname, 'firefox-extension/manifest.json'), 'utf8'))
  .browser_specific_settings.gecko.id;
const WITNESS_ID = 'fidelity-witness@tests.ravlo.com';
const REACHED = 'reached the host';
// What the row records when Firefox never ran the probe (an administrator disabled it).
const NOT_RUN = 'the probe add-on did not run';

// Root runs the browser and the doctor as nobody; anyone else as themselves.
const AS_ROOT = process.getuid() === 0;
const USER = AS_ROOT ? { uid: 65534, gid: 65534 } : {};

let firefox;
function stopFirefox() {
  if (firefox && firefox.exitCode === null && firefox.signalCode === null) {
    try { process.kill(-firefox.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}
process.on('exit', stopFirefox);
lib.watchdog(280, stopFirefox);

// ---------------------------------------------------------------------------
// Scratch system folders (namespace only)

const scratch = [];
const mounted = []; // only what this run mounted is unmounted
// A folder of ours mounted over `target`, holding a copy of what was there.
function bindScratch(target) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-e2e-ff-sys-'));
  fs.chmodSync(dir, 0o755);
  if (fs.existsSync(target)) {
    for (const f of fs.readdirSync(target)) fs.cpSync(path.join(target, f), path.join(dir, f), { recursive: true });
  }
  const r = spawnSync('mount', ['--bind', dir, target], { encoding: 'utf8' });
  scratch.push(dir);
  if (r.status === 0) mounted.unshift(target);
  return r.status === 0 ? '' : `mount --bind over ${target} failed: ${r.stderr.trim()}`;
}
// /etc/firefox does not exist, and must not be made in the real /etc: an overlay takes the writes.
function overlayEtc() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-e2e-ff-etc-'));
  scratch.push(dir);
  fs.mkdirSync(path.join(dir, 'upper'), { mode: 0o755 });
  fs.mkdirSync(path.join(dir, 'work'));
  const r = spawnSync('mount', ['-t', 'overlay', 'overlay', '-o',
    `lowerdir=/etc,upperdir=${dir}/upper,workdir=${dir}/work`, '/etc'], { encoding: 'utf8' });
  if (r.status === 0) mounted.unshift('/etc');
  return r.status === 0 ? '' : `an overlay over /etc failed: ${r.stderr.trim()}`;
}

let noSystem = process.env[INSIDE];
let noEtc = noSystem;
if (!noSystem) {
  noSystem = bindScratch(SYSTEM_HOSTS) || bindScratch(DISTRIBUTION);
  noEtc = noSystem || overlayEtc();
}
const systemManifest = path.join(SYSTEM_HOSTS, 'native-messaging-hosts', `${lib.HOST_NAME}.json`);
const POLICY_FILES = ['/etc/firefox/policies/policies.json', '/etc/firefox-esr/policies/policies.json',
  path.join(DISTRIBUTION, 'policies.json')];

// ---------------------------------------------------------------------------
// The home, and the registration every row starts from

const home = new lib.Home('ravlo-e2e-ff-fidelity-');
// A profile as first made (add-ons and prefs); each Firefox start gets a
// fresh copy, since Firefox remembers in the profile an add-on that a
// policy once disabled.
const template = home.path('profile-template');
let profiles = 0;
const hostsDir = home.path('hosts');
fs.chmodSync(home.dir, 0o755);
function chownTree(p) {
  if (!AS_ROOT) return;
  fs.lchownSync(p, USER.uid, USER.gid);
  const st = fs.lstatSync(p);
  if (st.isDirectory()) for (const f of fs.readdirSync(p)) chownTree(path.join(p, f));
}
function asUser(cmd, args, timeout = 60000) {
  const r = spawnSync(cmd, args, { env: home.env(), encoding: 'utf8', timeout, ...USER });
  if (r.error) throw r.error;
  return r;
}

// Where the doctor looks; the per-user folder as install wrote it.
let manifestFile;
let goodManifest;
const readManifest = () => JSON.parse(goodManifest);
// The folder Firefox 147 and later make on first start, beside ~/.mozilla.
const xdgManifest = home.path('.config/mozilla/native-messaging-hosts', `${lib.HOST_NAME}.json`);
const writeText = (file, text, mode = 0o644) => {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o755 });
  fs.writeFileSync(file, text, { mode });
  fs.chmodSync(file, mode);
};
const writeJson = (file, m) => writeText(file, JSON.stringify(m, null, 2));
const edit = (change) => { const m = readManifest(); change(m); writeJson(manifestFile, m); };
// A host of the row's own: a shell script, or bytes written by printf.
const script = (name, body, mode = 0o755) => {
  const file = path.join(hostsDir, name);
  writeText(file, body, mode);
  return file;
};
const hostThat = (name, body) => edit((m) => { m.path = script(name, `#!/bin/sh\nhead -c 4 >/dev/null\n${body}`); });
// A reply frame: a little-endian length, then the bytes, as printf octal escapes.
const frame = (bytes, declared = bytes.length) => {
  const len = Buffer.alloc(4);
  len.writeUInt32LE(declared);
  return [...Buffer.concat([len, Buffer.from(bytes)])].map((b) => `\\${b.toString(8).padStart(3, '0')}`).join('');
};
const blocksNative = (who) => JSON.stringify({ policies: { ExtensionSettings: { [who]: {
  blocked_permissions: ['nativeMessaging'] } } } });

// ---------------------------------------------------------------------------
// The rows. `pings`: how often the probe asks (3 where the host starts and
// the words may race). `system`: the system-wide manifest staged beside.
// `policies`: files to stage before Firefox starts afresh.

const rows = [
  { name: 'good registration', stage: () => {} },
  // Reading the per-user manifest
  { name: 'manifest missing', stage: () => fs.rmSync(manifestFile) },
  { name: 'not JSON', stage: () => writeText(manifestFile, '{"name":') },
  { name: 'a BOM before the JSON', stage: () => writeText(manifestFile, `\ufeff${goodManifest}`) },
  { name: 'a comment line', stage: () => writeText(manifestFile, `// by hand\n${goodManifest}`) },
  { name: 'a raw line break in a string',
    stage: () => writeText(manifestFile, goodManifest.replace(/"description": "([^"]*)"/, '"description": "$1\nsecond line"')) },
  { name: 'a raw tab in a string',
    stage: () => writeText(manifestFile, goodManifest.replace(/"description": "([^"]*)"/, '"description": "$1\tand more"')) },
  { name: 'a trailing comma', stage: () => writeText(manifestFile, goodManifest.replace(/\]\s*\}\s*$/, '],\n}\n')) },
  { name: 'duplicate name, the last right',
    stage: () => writeText(manifestFile, goodManifest.replace('{', '{\n  "name": "com.ravlo.other",')) },
  { name: 'no description', stage: () => edit((m) => { delete m.description; }) },
  { name: 'description not a string', stage: () => edit((m) => { m.description = 7; }) },
  { name: 'an unknown key "note"', stage: () => edit((m) => { m.note = 'added by hand'; }) },
  { name: 'wrong name', stage: () => edit((m) => { m.name = 'com.ravlo.other'; }) },
  { name: 'type not stdio', stage: () => edit((m) => { m.type = 'pipe'; }) },
  { name: 'type pkcs11', stage: () => edit((m) => { m.type = 'pkcs11'; }) },
  { name: 'relative path', stage: () => edit((m) => { m.path = 'ravlo-native-messaging'; }) },
  { name: 'no path', stage: () => edit((m) => { delete m.path; }) },
  { name: 'allowed_extensions without ours', stage: () => edit((m) => { m.allowed_extensions = ['companion@ravlo.com']; }) },
  { name: 'empty allowed_extensions', stage: () => edit((m) => { m.allowed_extensions = []; }) },
  { name: 'no allowed_extensions', stage: () => edit((m) => { delete m.allowed_extensions; }) },
  { name: 'an entry that is not an add-on id, beside ours',
    stage: () => edit((m) => { m.allowed_extensions.push('not an id'); }) },
  { name: 'a GUID id beside ours',
    stage: () => edit((m) => { m.allowed_extensions.push('{12345678-abcd-4def-8123-1234567890ab}'); }) },
  { name: 'our id in upper case', stage: () => edit((m) => { m.allowed_extensions = [GECKO_ID.toUpperCase()]; }) },
  { name: 'a 2 MiB manifest', stage: () => edit((m) => { m.description = 'x'.repeat(2 * 1024 * 1024); }) },
  { name: 'mode 000', stage: () => fs.chmodSync(manifestFile, 0) },
  { name: 'a dangling link', stage: () => { fs.rmSync(manifestFile); fs.symlinkSync(home.path('nowhere.json'), manifestFile); } },
  { name: 'a link to a good manifest',
    stage: () => {
      writeText(home.path('elsewhere.json'), goodManifest);
      fs.rmSync(manifestFile);
      fs.symlinkSync(home.path('elsewhere.json'), manifestFile);
    } },
  { name: 'the manifest belongs to root, readable by all', owner: 0, stage: () => {} },
  { name: 'the manifest only in ~/.config/mozilla',
    stage: () => { writeText(xdgManifest, goodManifest); fs.rmSync(manifestFile); } },
  { name: 'the manifest is a folder', stage: () => { fs.rmSync(manifestFile); fs.mkdirSync(manifestFile); } },
  // Starting the host and reading its reply
  { name: 'host missing', pings: 3, stage: () => edit((m) => { m.path = home.path('nowhere/ravlo-native-messaging'); }) },
  { name: 'host path names a folder', pings: 3, stage: () => edit((m) => { fs.mkdirSync(hostsDir, { recursive: true }); m.path = hostsDir; }) },
  { name: 'host at mode 644', pings: 3,
    stage: () => edit((m) => { m.path = script('not-executable', fs.readFileSync(recordingHost), 0o644); }) },
  { name: 'a script without #!', pings: 3,
    stage: () => edit((m) => { m.path = script('no-shebang', `exec ${m.path} "$@"\n`); }) },
  { name: 'host through a link', pings: 3,
    stage: () => edit((m) => {
      fs.mkdirSync(hostsDir, { recursive: true, mode: 0o755 });
      fs.symlinkSync(m.path, path.join(hostsDir, 'linked'));
      m.path = path.join(hostsDir, 'linked');
    }) },
  { name: 'host writes to stderr, then replies', pings: 3,
    stage: () => edit((m) => { m.path = script('stderr', `#!/bin/sh\necho "debug: starting" >&2\nexec ${m.path} "$@"\n`); }) },
  // Firefox waits for a reply without a bound of its own; the doctor's is 3 s.
  { name: 'host replies after 4 s',
    stage: () => edit((m) => { m.path = script('slow', `#!/bin/sh\nsleep 4\nexec ${m.path} "$@"\n`); }) },
  { name: 'host exits at once', pings: 3, stage: () => hostThat('exits', 'exit 0\n') },
  { name: 'host crashes', pings: 3, stage: () => hostThat('crashes', 'kill -SEGV $$\n') },
  { name: 'stray output', pings: 3, stage: () => hostThat('stray', 'echo "debug: starting"\nsleep 1\n') },
  { name: 'a reply that is not JSON', pings: 3, stage: () => hostThat('not-json', `printf '${frame('not json')}'\nsleep 1\n`) },
  { name: 'a zero-length frame', pings: 3, stage: () => hostThat('zero', `printf '${frame('')}'\nsleep 1\n`) },
  { name: 'a reply cut short, then exit', pings: 3,
    stage: () => hostThat('short', `printf '${frame('{"ok":tr', 27)}'\nexit 0\n`) },
  { name: 'a reply over 1 MiB', pings: 3,
    stage: () => hostThat('big', "printf '\\001\\000\\020\\000'\nhead -c 1048577 /dev/zero | tr '\\0' ' '\nsleep 1\n") },
  // Where Firefox looks: per user, then system-wide
  { name: 'system only: per-user missing, good system-wide', system: 'good', stage: () => fs.rmSync(manifestFile) },
  { name: 'per-user not JSON, good system-wide', system: 'good', stage: () => writeText(manifestFile, '{"name":') },
  { name: 'per-user without description, good system-wide', system: 'good', stage: () => edit((m) => { delete m.description; }) },
  { name: 'per-user with an unknown key, good system-wide', system: 'good', stage: () => edit((m) => { m.note = 'by hand'; }) },
  { name: 'per-user without our id, good system-wide', system: 'good',
    stage: () => edit((m) => { m.allowed_extensions = ['companion@ravlo.com']; }) },
  { name: 'per-user at mode 000, good system-wide', system: 'good',
    stage: () => fs.chmodSync(manifestFile, 0) },
  { name: 'per-user valid with its host missing, good system-wide', system: 'good', pings: 3,
    stage: () => edit((m) => { m.path = home.path('nowhere/ravlo-native-messaging'); }) },
  { name: 'per-user missing, system-wide without description', system: 'no-description', stage: () => fs.rmSync(manifestFile) },
  { name: 'per-user missing, system-wide without our id', system: 'not-ours', stage: () => fs.rmSync(manifestFile) },
  // Administrators' policies: Firefox reads them as it starts
  { name: 'policy blocks nativeMessaging for every add-on in /etc/firefox', etc: true,
    policies: { [POLICY_FILES[0]]: blocksNative('*') } },
  { name: 'policy blocks nativeMessaging for the probe in /etc/firefox', etc: true,
    policies: { [POLICY_FILES[0]]: blocksNative(GECKO_ID) } },
  { name: 'policy blocks nativeMessaging for every add-on in /etc/firefox-esr', etc: true,
    policies: { [POLICY_FILES[1]]: blocksNative('*') } },
  { name: 'policy blocks nativeMessaging for every add-on in the distribution folder',
    policies: { [POLICY_FILES[2]]: blocksNative('*') } },
  { name: 'distribution folder blocks, /etc/firefox allows', etc: true,
    policies: { [POLICY_FILES[0]]: '{"policies": {}}', [POLICY_FILES[2]]: blocksNative('*') } },
  { name: '/etc/firefox policies not JSON, the distribution folder blocks', etc: true,
    policies: { [POLICY_FILES[0]]: '{"policies": {,}', [POLICY_FILES[2]]: blocksNative('*') } },
  { name: 'blocked for every add-on, the probe has an entry of its own', etc: true,
    policies: { [POLICY_FILES[0]]: JSON.stringify({ policies: { ExtensionSettings: {
      '*': { blocked_permissions: ['nativeMessaging'] }, [GECKO_ID]: {} } } }) } },
];

// ---------------------------------------------------------------------------
// The add-ons: the probe pings when the test asks; the witness says Firefox
// is up and what it made of the probe, so that a disabled probe is seen.

const probeScript = `'use strict';
const HOST = ${JSON.stringify(lib.HOST_NAME)};
async function ping() {
  try {
    return { reply: await browser.runtime.sendNativeMessage(HOST, { action: 'ping' }) };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}
(async () => {
  const { port } = await (await fetch(browser.runtime.getURL('control.json'))).json();
  for (;;) {
    const next = await (await fetch('http://127.0.0.1:' + port + '/next')).json();
    const results = [];
    for (let i = 0; i < next.pings; i++) results.push(await ping());
    await fetch('http://127.0.0.1:' + port + '/result', { method: 'POST', body: JSON.stringify({ name: next.name, results }) });
  }
})();
`;
const witnessScript = `'use strict';
(async () => {
  const { port } = await (await fetch(browser.runtime.getURL('control.json'))).json();
  let probe;
  try { probe = await browser.management.get(${JSON.stringify(GECKO_ID)}); } catch (e) { probe = { error: String(e) }; }
  await fetch('http://127.0.0.1:' + port + '/witness', { method: 'POST', body: JSON.stringify(probe) });
})();
`;
function addon(id, name, permissions, background, port) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ravlo-e2e-ff-addon-'));
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({
    manifest_version: 2, name, version: '1.0.0',
    browser_specific_settings: { gecko: { id } },
    permissions, background: { scripts: ['background.js'] },
  }));
  fs.writeFileSync(path.join(dir, 'background.js'), background);
  fs.writeFileSync(path.join(dir, 'control.json'), JSON.stringify({ port }));
  const xpi = lib.zipFolder(dir);
  fs.rmSync(dir, { recursive: true });
  return xpi;
}

// The control server: the probe long-polls /next for the row to ping.
let asked = null;       // { name, pings, resolve } for the row being measured
let waitingProbe = null; // the probe's pending /next response
let probeSeen = false;   // whether the probe has asked since Firefox started
let onWitness = null;
const control = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    if (req.url === '/next') {
      probeSeen = true;
      waitingProbe = res;
      if (asked) serve();
    } else if (req.url === '/result') {
      const { name, results } = JSON.parse(body);
      res.end('ok');
      if (asked && asked.name === name) { const done = asked.resolve; asked = null; done(results); }
    } else if (req.url === '/witness') {
      res.end('ok');
      if (onWitness) onWitness(JSON.parse(body));
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
});
function serve() {
  const res = waitingProbe;
  waitingProbe = null;
  res.end(JSON.stringify({ name: asked.name, pings: asked.pings }));
}

// Firefox on the profile, as the user; resolves with the witness's view of the probe.
let firefoxOutput = '';
function startFirefox(args) {
  firefoxOutput = '';
  firefox = spawn(FIREFOX, ['--headless', '--no-remote', ...args], {
    env: home.env(), detached: true, stdio: ['ignore', 'pipe', 'pipe'], ...USER,
  });
  firefox.stdout.on('data', (d) => { firefoxOutput += d; });
  firefox.stderr.on('data', (d) => { firefoxOutput = (firefoxOutput + d).slice(-20000); });
}
async function restartFirefox() {
  await quitFirefox();
  const profile = home.path(`profile-${++profiles}`);
  fs.cpSync(template, profile, { recursive: true });
  chownTree(profile);
  const seen = new Promise((resolve) => { onWitness = resolve; });
  startFirefox(['--profile', profile, 'about:blank']);
  const exited = new Promise((_, reject) => firefox.once('exit', (code) =>
    reject(new Error(`Firefox exited with status ${code}:\n${firefoxOutput.slice(-4000)}`))));
  const late = new Promise((_, reject) => setTimeout(() =>
    reject(new Error(`the witness add-on did not report within 90 s:\n${firefoxOutput.slice(-4000)}`)), 90000).unref());
  return Promise.race([seen, exited, late]);
}
async function quitFirefox() {
  const running = firefox;
  stopFirefox();
  if (running && running.exitCode === null && running.signalCode === null) await new Promise((r) => running.once('exit', r));
  waitingProbe = null;
  probeSeen = false;
}

// The probe's pings for one row: the set of what Firefox said.
async function measure(name, pings, probeState) {
  // The witness has seen Firefox disable the probe: it will never ask.
  if (!probeSeen && probeState && probeState.enabled === false) return [NOT_RUN];
  const results = new Promise((resolve) => { asked = { name, pings, resolve }; });
  if (waitingProbe) serve();
  const got = await Promise.race([results,
    new Promise((resolve) => setTimeout(() => resolve(null), 60000).unref())]);
  if (!got) {
    asked = null;
    throw new Error(`the probe did not finish its pings for "${name}" within 60 s (witness: ${JSON.stringify(probeState)})`);
  }
  return [...new Set(got.map((r) => (r.reply && JSON.stringify(r.reply) === lib.PING_REPLY ? REACHED
    : r.error || `an unexpected answer: ${JSON.stringify(r)}`)))].sort();
}

// The doctor's verdict: its first failed check that quotes Firefox, else reached.
function doctorVerdict() {
  const r = asUser(bridge, ['doctor', '--json', '--browser', 'firefox', '--firefox-extension-id', GECKO_ID]);
  let doc;
  try { doc = JSON.parse(r.stdout); } catch { throw new Error(`doctor --json printed no JSON (status ${r.status}): ${r.stdout}${r.stderr}`); }
  const section = doc.sections.find((s) => s.key === 'firefox');
  if (!section) throw new Error(`no firefox section in ${r.stdout}`);
  const failed = section.checks.filter((c) => (c.state ? c.state === 'failed' : c.ok === false) && c.problem);
  const quoting = failed.find((c) => c.problem.says);
  if (quoting) {
    return { reaches: false, check: quoting.id, phrases: quoting.problem.may_say || [quoting.problem.says], failed };
  }
  return { reaches: true, check: failed.length ? `${failed[0].id} (quotes nothing)` : '', phrases: [], failed };
}

// Back to the good registration, with nothing of the last row's left.
function reset() {
  fs.rmSync(manifestFile, { recursive: true, force: true });
  fs.rmSync(hostsDir, { recursive: true, force: true });
  fs.rmSync(home.path('elsewhere.json'), { force: true });
  fs.rmSync(xdgManifest, { force: true });
  writeText(manifestFile, goodManifest);
  if (!noSystem) fs.rmSync(path.dirname(systemManifest), { recursive: true, force: true });
}
function stageSystem(kind) {
  const m = readManifest();
  if (kind === 'no-description') delete m.description;
  if (kind === 'not-ours') m.allowed_extensions = ['companion@ravlo.com'];
  writeJson(systemManifest, m);
  fs.chownSync(systemManifest, 0, 0); // an administrator's file
}
function stagePolicies(files) {
  // Never touch the real /etc: only the overlay's.
  for (const f of POLICY_FILES) if (!noEtc || !f.startsWith('/etc/')) fs.rmSync(f, { force: true });
  for (const [file, text] of Object.entries(files || {})) {
    writeText(file, text);
    fs.chownSync(file, 0, 0);
  }
}

function skipReason(row) {
  if (row.owner !== undefined && !AS_ROOT) return 'only root may give the manifest to another user';
  if (row.etc && noEtc) return noEtc;
  if ((row.system || row.policies) && noSystem) return noSystem;
  return '';
}

async function run() {
  const started = Date.now();
  await new Promise((resolve) => control.listen(0, '127.0.0.1', resolve));
  chownTree(home.dir);
  // As a new user's: Firefox's first start makes its own folders.
  startFirefox(['about:blank']);
  const lists = ['.mozilla/firefox/profiles.ini', '.config/mozilla/firefox/profiles.ini'].map((p) => home.path(p));
  const made = await lib.waitFor('Firefox\'s own profile folder', 60, () => {
    if (firefox.exitCode !== null) throw new Error(`Firefox exited with status ${firefox.exitCode}:\n${firefoxOutput}`);
    return lists.find((p) => fs.existsSync(p));
  });
  await quitFirefox();
  console.log(`# Firefox's first start made ${path.relative(home.dir, made)}`);

  const installed = asUser(bridge, ['install', '--browser', 'firefox', '--host', recordingHost,
    '--firefox-extension-id', GECKO_ID]);
  assert.equal(installed.status, 0, installed.stdout + installed.stderr);
  manifestFile = installed.stdout.match(/^Firefox +written +(\S+)$/m)?.[1];
  assert.ok(manifestFile, installed.stdout);
  goodManifest = fs.readFileSync(manifestFile, 'utf8');
  console.log(`# install wrote ${path.relative(home.dir, manifestFile)}`);

  const port = control.address().port;
  fs.mkdirSync(path.join(template, 'extensions'), { recursive: true });
  fs.writeFileSync(path.join(template, 'extensions', `${GECKO_ID}.xpi`),
    addon(GECKO_ID, 'Ravlo fidelity probe', ['nativeMessaging', 'http://127.0.0.1/*'], probeScript, port));
  fs.writeFileSync(path.join(template, 'extensions', `${WITNESS_ID}.xpi`),
    addon(WITNESS_ID, 'Ravlo fidelity witness', ['management', 'http://127.0.0.1/*'], witnessScript, port));
  const prefs = {
    'xpinstall.signatures.required': false, 'extensions.autoDisableScopes': 0, 'extensions.enabledScopes': 15,
    'extensions.update.enabled': false, 'extensions.getAddons.cache.enabled': false, 'app.update.auto': false,
    'app.normandy.enabled': false, 'browser.shell.checkDefaultBrowser': false, 'browser.startup.page': 0,
    'browser.aboutwelcome.enabled': false, 'datareporting.policy.dataSubmissionEnabled': false,
    'toolkit.telemetry.reportingpolicy.firstRun': false, 'network.connectivity-service.enabled': false,
    'network.captive-portal-service.enabled': false,
  };
  fs.writeFileSync(path.join(template, 'user.js'),
    Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
  if (!noSystem) stagePolicies({});
  chownTree(home.dir);

  const table = [];
  let probeState;
  // Rows without policies first, in one browser; then each policy row in a fresh one.
  // RAVLO_E2E_ROWS, a pattern, picks rows when measuring by hand.
  const picked = process.env.RAVLO_E2E_ROWS ? rows.filter((r) => new RegExp(process.env.RAVLO_E2E_ROWS).test(r.name)) : rows;
  const ordered = [...picked.filter((r) => !r.policies), ...picked.filter((r) => r.policies)];
  try {
    for (const row of ordered) {
      const skip = skipReason(row);
      if (skip) {
        table.push({ name: row.name, skip });
        continue;
      }
      reset();
      if (row.policies) {
        stagePolicies(row.policies);
        probeState = await restartFirefox();
      } else if (!probeState) {
        probeState = await restartFirefox();
      }
      if (row.system) stageSystem(row.system);
      if (row.stage) row.stage();
      // What the row staged is the user's; Firefox's running profile is left alone.
      for (const p of [path.dirname(manifestFile), hostsDir, home.path('elsewhere.json'), path.dirname(xdgManifest)]) {
        if (fs.lstatSync(p, { throwIfNoEntry: false })) chownTree(p);
      }
      if (row.owner !== undefined) fs.chownSync(manifestFile, row.owner, row.owner);
      const said = await measure(row.name, row.pings || 1, probeState);
      const doctor = doctorVerdict();
      const browserReaches = said.length === 1 && said[0] === REACHED;
      const words = said.filter((w) => w !== REACHED && w !== NOT_RUN);
      // A disabled add-on hears no words at all: any failed check of the doctor's is its verdict then.
      const doctorReaches = said[0] === NOT_RUN ? doctor.reaches && !doctor.failed.length : doctor.reaches;
      const sameVerdict = browserReaches === doctorReaches && !(said.includes(REACHED) && said.length > 1);
      const sameWords = browserReaches || words.every((w) => doctor.phrases.includes(w));
      table.push({ name: row.name, said, doctor, probe: probeState, pass: sameVerdict && sameWords });
    }
  } finally {
    await quitFirefox();
  }

  const failed = table.filter((r) => r.pass === false);
  console.log(`# Firefox fidelity: ${table.length} rows, ${failed.length} failed, ` +
    `${table.filter((r) => r.skip).length} skipped, ${((Date.now() - started) / 1000).toFixed(0)} s`);
  for (const r of table) {
    if (r.skip) {
      console.log(`# SKIP  ${r.name}: ${r.skip}`);
      continue;
    }
    const doctorSays = r.doctor.reaches ? `reaches${r.doctor.check ? `; failed ${r.doctor.check}` : ''}`
      : `fails at ${r.doctor.check} ${JSON.stringify(r.doctor.phrases)}`;
    const witness = r.said.includes(NOT_RUN) ? ` (its state in Firefox: ${JSON.stringify(r.probe)})` : '';
    console.log(`# ${r.pass ? 'PASS' : 'FAIL'}  ${r.name}\n#         Firefox: ${JSON.stringify(r.said)}${witness}\n#         doctor:  ${doctorSays}`);
  }
  // Sentinels: words the issue quotes, to notice a Firefox that changed them.
  const said = Object.fromEntries(table.filter((r) => r.said).map((r) => [r.name, r.said]));
  if (said['good registration']) assert.deepEqual(said['good registration'], [REACHED]);
  if (said['no description']) assert.deepEqual(said['no description'], [`No such native application ${lib.HOST_NAME}`]);
  assert.deepEqual(failed.map((r) => r.name), [], 'rows where the doctor and Firefox disagree');
}

test('Firefox and the doctor give the same verdict, in the same words, row by row', { timeout: 260000 }, async () => {
  try {
    await run();
  } finally {
    await quitFirefox();
    control.close();
  }
});

process.on('exit', () => {
  control.close();
  home.remove();
  for (const t of mounted) spawnSync('umount', [t]);
  for (const d of scratch) fs.rmSync(d, { recursive: true, force: true });
});
